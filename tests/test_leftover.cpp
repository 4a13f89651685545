// The rules of common/leftover.h, which the library and the tool's plan
// both compile: the names of removal directories and of first-release
// hidden names, the start time read from /proc, the identity of the
// removing process, and the names a give-back composes; and of
// common/examine.h, how both examine an entry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "examine.h"
#include "fixtures.h"
#include "leftover.h"

using namespace qelm_test;

namespace {

std::string directory_name(const LeftoverOwner &o) {
  char out[LEFTOVER_NAME_BYTES];
  const size_t len = leftover_directory_name(out, &o);
  EXPECT_EQ(len, strlen(out));
  return out;
}

// A removal directory's name holds the pid, the process's start time, the
// thread and the time, and reads back as the same; the largest values of
// each fit the room given for it.
TEST(LeftoverNames, ARemovalDirectoryNameReadsBackAsItWasMade) {
  const LeftoverOwner owners[] = {
      {1, 0, 1, 0},
      {4242, 123456, 4243, 1767225600123456789u},
      {2147483647, 9999999999999999999u, 4294967295u, 9999999999999999999u},
  };
  const char *const names[] = {
      ".qelm-1-0-1-0",
      ".qelm-4242-123456-4243-1767225600123456789",
      ".qelm-2147483647-9999999999999999999-4294967295-9999999999999999999",
  };
  for (size_t i = 0; i < sizeof owners / sizeof owners[0]; i++) {
    const std::string name = directory_name(owners[i]);
    EXPECT_EQ(name, names[i]);
    EXPECT_LT(name.size(), size_t{LEFTOVER_NAME_BYTES});
    Leftover l = {};
    ASSERT_EQ(leftover_parse(name.c_str(), &l), LEFTOVER_DIRECTORY) << name;
    EXPECT_EQ(l.pid, owners[i].pid);
    EXPECT_EQ(l.start, owners[i].start);
    EXPECT_EQ(l.tid, owners[i].tid);
    EXPECT_EQ(l.t_ns, owners[i].t_ns);
    EXPECT_EQ(l.name, nullptr);
    EXPECT_EQ(std::string(l.tag, l.tag_len), name.substr(1));
  }
}

// Which hidden names are leftovers, and of which kind. A safe file name
// never begins with the prefix, so none of these is a download's.
TEST(LeftoverNames, ParsedExactly) {
  struct Case {
    const char *name;
    enum leftover_kind kind;
    const char *carried;  // an entry's name to come back under
  };
  const Case cases[] = {
      {".qelm-1-2-3-4", LEFTOVER_DIRECTORY, nullptr},
      {".qelm-1-2-3-4-song.m4a", LEFTOVER_ENTRY, "song.m4a"},
      {".qelm-1-2-3-4-5-6.m4a", LEFTOVER_ENTRY, "5-6.m4a"},
      {".qelm-1-2-3-4-", LEFTOVER_NONE, nullptr},         // an empty name
      {".qelm-1-2-3-4-.hidden", LEFTOVER_NONE, nullptr},  // a hidden name
      {".qelm-1-2-3-4/", LEFTOVER_NONE, nullptr},
      {".qelm-1-2-3-4x", LEFTOVER_NONE, nullptr},
      {".qelm-1-2-3", LEFTOVER_NONE, nullptr},  // a number missing
      {".qelm-1-2-3-", LEFTOVER_NONE, nullptr},
      {".qelm-0-2-3-4", LEFTOVER_NONE, nullptr},                     // no process
      {".qelm-2147483648-2-3-4", LEFTOVER_NONE, nullptr},            // above 2^31 - 1
      {".qelm-1-2-3-12345678901234567890", LEFTOVER_NONE, nullptr},  // 20 digits
      {".qelm-1--3-4", LEFTOVER_NONE, nullptr},
      {".qelm-+1-2-3-4", LEFTOVER_NONE, nullptr},
      {"_qelm-1-2-3-4", LEFTOVER_NONE, nullptr},  // what a safe file name makes of it
      {".QELM-1-2-3-4", LEFTOVER_NONE, nullptr},
      {".qelm1-2-3-4", LEFTOVER_NONE, nullptr},
  };
  for (const Case &c : cases) {
    Leftover l = {};
    EXPECT_EQ(leftover_parse(c.name, &l), c.kind) << c.name;
    if (c.kind == LEFTOVER_ENTRY) {
      EXPECT_STREQ(l.name, c.carried) << c.name;
      EXPECT_EQ(l.start, 0u) << c.name;
    }
  }
}

// The start time is field 22 of /proc/<pid>/stat, counted after the last
// ')', since a command name may hold spaces and parentheses.
TEST(LeftoverIdentity, StartTimeReadFromTheStatText) {
  const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 ";
  struct Case {
    std::string text;
    uint64_t start;
  };
  const Case cases[] = {
      {"4242 (app)" + tail + "987654 123 456\n", 987654},
      {"4242 (a b) c) (d)" + tail + "42 1 2\n", 42},
      {"4242 (app)" + tail + "987654", 987654},  // no field after it
      {"4242 (app)" + tail + "987654\n", 987654},
      {"4242 (app)" + tail, 0},                  // cut before the field
      {"4242 (app)" + tail + "98x7654 1\n", 0},  // not a number
      {"4242 (app) S 1 1", 0},
      {"4242 app" + tail + "987654 1\n", 0},  // no command name
      {"", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(leftover_stat_start_time(c.text.data(), c.text.size()), c.start) << c.text;
}

// A process is named by its pid and its start time: a pid whose process
// ended, or that now belongs to a process started at another time, is
// gone; one that answers with its own start time, or whose start time is
// not known, is alive.
TEST(LeftoverIdentity, AProcessIsItsPidAndItsStartTime) {
  const uint64_t self = static_cast<uint64_t>(getpid());
  const uint64_t start = leftover_process_start(self);
  ASSERT_NE(start, 0u) << "no /proc here";
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const uint64_t child_start = leftover_process_start(static_cast<uint64_t>(child));
  EXPECT_GE(child_start, start);
  struct Case {
    const char *what;
    uint64_t pid, start;
    int ended;
  };
  const Case cases[] = {
      {"this process", self, start, 0},
      {"this pid, an earlier process", self, start - 1, 1},
      {"this pid, start time unknown", self, 0, 0},
      {"a live child", static_cast<uint64_t>(child), child_start, 0},
      {"the child's pid, another start", static_cast<uint64_t>(child), child_start + 1, 1},
      {"an ended process", static_cast<uint64_t>(ended_process()), start, 1},
      {"an ended process, start time unknown", static_cast<uint64_t>(ended_process()), 0, 1},
  };
  for (const Case &c : cases) {
    Leftover l = {};
    l.pid = c.pid;
    l.start = c.start;
    EXPECT_EQ(leftover_owner_ended(&l), c.ended) << c.what;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(leftover_process_start(static_cast<uint64_t>(child)), 0u) << "a process that is gone";
}

// The names a give-back composes: the numbered sibling and the fallback,
// the infix before a final extension (a '.' within the last 16 bytes, not
// the first byte), the part before it shortened to fit 255 bytes without
// splitting a UTF-8 sequence.
TEST(LeftoverNames, GiveBackNames) {
  std::string cjk;
  while (cjk.size() + 3 <= 249) cjk += "\xE6\x9B\xB2";
  struct Case {
    std::string name;
    unsigned n;  // the sibling's number; 0: the fallback after tag "qelm-1-2-3-4", number 5
    std::string want;
  };
  const Case cases[] = {
      {"song.m4a", 1, "song (1).m4a"},
      {"song.m4a", 99, "song (99).m4a"},
      {"album", 2, "album (2)"},
      {"a.b.c.ogg", 1, "a.b.c (1).ogg"},
      {".m4a", 1, ".m4a (1)"},  // the first byte is never an extension's dot
      {"x.extension-too-long", 1, "x.extension-too-long (1)"},
      {std::string(251, 's') + ".m4a", 1, std::string(247, 's') + " (1).m4a"},
      {cjk + ".m4a", 1, cjk.substr(0, 246) + " (1).m4a"},  // 247 bytes would split a character
      {"song.m4a", 0, "song (qelm-1-2-3-4-5).m4a"},
      {std::string(251, 's') + ".m4a", 0, std::string(234, 's') + " (qelm-1-2-3-4-5).m4a"},
  };
  for (const Case &c : cases) {
    char out[QELM_NAME_BYTES_MAX + 1];
    const size_t len = c.n != 0 ? leftover_sibling_name(out, c.name.c_str(), c.n)
                                : leftover_fallback_name(out, c.name.c_str(), "qelm-1-2-3-4", 12, 5);
    EXPECT_EQ(std::string(out), c.want) << c.name;
    EXPECT_EQ(len, c.want.size()) << c.name;
    EXPECT_LE(len, size_t{QELM_NAME_BYTES_MAX});
  }
  char out[QELM_NAME_BYTES_MAX + 1];
  leftover_fallback_name(out, "song.m4a", "qelm-1-2-3-4-5", 14, 0);
  EXPECT_STREQ(out, "song (qelm-1-2-3-4-5).m4a") << "a first-release tag, unnumbered";
}

// A status query of a link that leads to no file fails in one of three
// ways, each "leads nowhere"; a failure of the query itself is not.
TEST(Examine, ALinkThatLeadsNowhereIsToldFromAQueryThatFailed) {
  TempDir d;
  write_file(d / "file", bytes_of("x"), 1);
  const struct {
    const char *name, *target;
    int err;
  } links[] = {
      {"dangling", "nowhere", ENOENT},
      {"loop", "loop", ELOOP},
      {"through a file", "file/x", ENOTDIR},
  };
  for (const auto &l : links) {
    ASSERT_EQ(symlink(l.target, (d / l.name).c_str()), 0);
    struct stat st;
    errno = 0;
    EXPECT_NE(stat((d / l.name).c_str(), &st), 0) << l.name;
    EXPECT_EQ(errno, l.err) << l.name;
    EXPECT_TRUE(examine_leads_nowhere(errno)) << l.name;
  }
  for (const int err : {EACCES, EIO, ENOMEM, EINTR, EOVERFLOW, ENAMETOOLONG, 0})
    EXPECT_FALSE(examine_leads_nowhere(err)) << err;
}

}  // namespace
