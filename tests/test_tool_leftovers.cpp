// Leftovers of interrupted removals as the tool shows and purges them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "sys_hook.h"
#include "tool_caches.h"
#include "tool_run.h"
#include "tool_tables.h"
#include "utf8.h"

using namespace qelm_test;

// ---- Leftovers of interrupted removals ----------------------------------

namespace {

std::string padded(const std::string &text, size_t width) { return text + std::string(width - text.size(), ' '); }

}  // namespace

// Each leftover is shown as a purge treats it: by the dry run under what it
// removes, puts back (with the name it comes back under) and leaves, by
// check, by a plain scan on its "also here" line, and by the purge itself;
// hidden names that are not a removal's are never shown, and every name is
// escaped.
TEST(ToolLeftovers, ShownAsThePurgeTreatsThem) {
  TempDir d;
  const RemovalTimes t;
  const int64_t gone = ended_process();
  write_file(d / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  const std::string invalid = leftover_name(gone, t.now, 1, "page.mp3");
  const std::string valid = leftover_name(gone, t.now, 2, "back.m4a");
  const std::string taken = leftover_name(kLivePid, t.future, 3, "good.m4a");
  const std::string album = leftover_name(kLivePid, t.old, 4, "album");
  const std::string young = leftover_name(kLivePid, t.now, 5, "young.m4a");
  const std::string hostile = leftover_name(gone, t.now, 6, "x\x1B[2J\xE2\x80\xAE.m4a");
  const std::string hostile_shown = leftover_name(gone, t.now, 6, "x\\x1B[2J\\u{202E}.m4a");
  const std::string malformed = QELM_HIDDEN_PREFIX + std::to_string(gone) + "-7-1-1-";
  write_file(d / invalid, header_for(0), 5000);
  write_file(d / valid, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / taken, header_for(QELM_FORMAT_MP3), 4096);
  ASSERT_EQ(mkdir((d / album).c_str(), 0755), 0);
  write_file(d / album / "x.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / young, header_for(0), 4096);
  write_file(d / hostile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / malformed, header_for(0), 4096);

  const ToolRun scan = run({"scan", d.path()});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "  SIZE  FORMAT  NAME\n"
            "2.0 KB  m4a     good.m4a\n"
            "1 valid file (1 m4a), 2.0 KB; 0 invalid files\n"
            "also here: 1 leftover of a removal in progress, 5 leftovers of interrupted removals, which a purge "
            "finishes\n");

  const std::string put_back_table = padded("WHAT", 30) + "  NAME\n" + "not regular file (a directory)  " + album +
                                     "  as album\n" + padded("mp3", 30) + "  " + taken + "  as good (1).m4a\n" +
                                     padded("m4a", 30) + "  " + valid + "  as back.m4a\n" + padded("m4a", 30) + "  " +
                                     hostile_shown + "  as x\\x1B[2J\\u{202E}.m4a\n";
  const std::string removal_table =
      "  SIZE  " + padded("REASON", 25) + "  NAME\n" + "4.9 KB  unrecognized audio header  " + invalid + "\n";
  const ToolRun dry = run({"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "a purge removes:\n" + removal_table + "a purge puts back:\n" + put_back_table +
                         "a purge leaves:\n" + padded("WHY", 33) + "  NAME\n" + "leftover of a removal in progress  " +
                         young + "\n" +
                         "a purge would remove 1 file, 4.9 KB, and put back 4 leftovers; nothing was removed\n");

  struct Case {
    std::string name, line;
    int status;
  };
  const Case cases[] = {
      {invalid, invalid + ": invalid: " QELM_ERR_UNRECOGNIZED "; a purge removes it\n", 1},
      {valid, valid + ": m4a, left by an interrupted removal; a purge puts it back as back.m4a\n", 0},
      {taken, taken + ": mp3, left by an interrupted removal; a purge puts it back as good (1).m4a\n", 0},
      {young, young + ": leftover of a removal in progress; a purge leaves it\n", 1},
      {hostile,
       hostile_shown + ": m4a, left by an interrupted removal; a purge puts it back as x\\x1B[2J\\u{202E}.m4a\n", 0},
      {malformed, malformed + ": hidden: a scan never examines it\n", 1},
  };
  for (const Case &c : cases) {
    const ToolRun check = run({"check", "--", c.name}, {d.path(), "", {}});
    EXPECT_EQ(check.out, c.line);
    EXPECT_EQ(check.status, c.status) << c.line;
  }
  const ToolRun check_dir = run({"check", "."}, {d.path(), "", {}});
  EXPECT_EQ(check_dir.status, 1);
  EXPECT_EQ(check_dir.out,
            "./" + album +
                ": not regular file (a directory), left by an interrupted removal; a purge puts it back as album\n" +
                "./" + young + ": leftover of a removal in progress; a purge leaves it\n" + "./" + taken +
                ": mp3, left by an interrupted removal; a purge puts it back as good (1).m4a\n" + "./" + invalid +
                ": invalid: " QELM_ERR_UNRECOGNIZED "; a purge removes it\n" + "./" + valid +
                ": m4a, left by an interrupted removal; a purge puts it back as back.m4a\n" + "./" + hostile_shown +
                ": m4a, left by an interrupted removal; a purge puts it back as x\\x1B[2J\\u{202E}.m4a\n" +
                "./good.m4a: m4a\n");

  const std::map<std::string, Identity> before = identities(d.path());
  const ToolRun purge = run({"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_EQ(purge.err, "");
  EXPECT_TRUE(has(purge.out, "removed 1 file:\n" + removal_table)) << purge.out;
  EXPECT_TRUE(has(purge.out, "put back 4 leftovers:\n" + put_back_table)) << purge.out;
  EXPECT_TRUE(has(purge.out, "; 1 purged\nalso here: 1 leftover of a removal in progress\n")) << purge.out;
  const std::map<std::string, Identity> after = identities(d.path());
  const std::pair<std::string, std::string> moves[] = {
      {valid, "back.m4a"}, {taken, "good (1).m4a"}, {album, "album"},        {hostile, "x\x1B[2J\xE2\x80\xAE.m4a"},
      {young, young},      {malformed, malformed},  {"good.m4a", "good.m4a"}};
  for (const auto &[from, to] : moves) EXPECT_TRUE(after.count(to) == 1 && after.at(to) == before.at(from)) << to;
  EXPECT_EQ(after.size(), std::size(moves));
  EXPECT_TRUE(exists_nofollow(d / "album/x.m4a"));

  // With only a leftover to put back, a purge still has something to do, and asks.
  TempDir only;
  write_file(only / valid, header_for(QELM_FORMAT_M4A), 4096);
  const ToolRun asked = run_on_terminal({"scan", only.path(), "--purge"}, "y\n");
  EXPECT_EQ(asked.status, 0) << asked.out;
  EXPECT_TRUE(has(asked.out, "a purge of " + only.path() + " puts back 1 leftover of an interrupted removal:\r\n"))
      << asked.out;
  EXPECT_TRUE(has(asked.out, "\r\nPut back this 1 leftover? [y/N] ")) << asked.out;
  EXPECT_FALSE(has(asked.out, "Unreadable")) << asked.out;
  EXPECT_TRUE(exists_nofollow(only / "back.m4a"));

  const ToolRun again = run({"scan", d.path()});
  EXPECT_TRUE(has(again.out, "\nalso here: 1 subdirectory, 1 leftover of a removal in progress\n")) << again.out;
  for (const ToolRun *r : {&scan, &dry, &check_dir, &purge, &again})
    EXPECT_EQ(first_unseen(r->out + r->err), "") << r->out << r->err;
}

// The name a leftover comes back under is the one the library gives it:
// its own name when free, or when it already is that very entry; else the
// first free numbered sibling, the number before the final extension (one
// within the name's last 16 bytes); else a sibling after the leftover's own
// tag, its name shortened to fit 255 bytes without splitting a character.
TEST(ToolLeftovers, ComeBackUnderTheNameTheLibraryGives) {
  TempDir d;
  const RemovalTimes t;
  const int64_t gone = ended_process();
  const Bytes m4a = header_for(QELM_FORMAT_M4A);
  // 217 bytes, then a two-byte character: the name of a leftover as long
  // as one can be, with the tag of removal 1 of pid 1.
  const std::string long_stem = std::string(217, 'L') + "\xC3\xA9";
  const std::string long_name = long_stem + ".m4a";
  const std::string long_hidden = leftover_name(kLivePid, t.old, 1, long_name);
  ASSERT_EQ(long_hidden.size(), 255u);
  struct Case {
    std::string hidden, back_as;
    std::vector<std::string> taken;  // valid files already there
  };
  std::vector<Case> cases = {
      {leftover_name(gone, t.now, 1, "free.m4a"), "free.m4a", {}},
      {leftover_name(gone, t.now, 2, "song.m4a"), "song (1).m4a", {"song.m4a"}},
      {leftover_name(gone, t.now, 3, "album"), "album (2)", {"album", "album (1)"}},
      {leftover_name(gone, t.now, 4, "a.b.c.ogg"), "a.b.c (1).ogg", {"a.b.c.ogg"}},
      {leftover_name(gone, t.now, 5, "x.extension-too-long"), "x.extension-too-long (1)", {"x.extension-too-long"}},
      {leftover_name(gone, t.now, 6, "full.m4a"),
       "full (qelm-" + std::to_string(gone) + "-7-" + std::to_string(t.now) + "123456789-6).m4a",
       {"full.m4a"}},
      {long_hidden, std::string(217, 'L') + " (qelm-1-7-" + std::to_string(t.old) + "123456789-1).m4a", {long_name}},
  };
  for (int n = 1; n <= 99; n++) {
    cases[5].taken.push_back("full (" + std::to_string(n) + ").m4a");
    cases[6].taken.push_back(long_stem + " (" + std::to_string(n) + ").m4a");
  }
  for (const Case &c : cases) {
    write_file(d / c.hidden, m4a, 4096);
    for (const auto &name : c.taken) write_file(d / name, m4a, 2048);
  }
  // A leftover that is a hard link of the file under its name: the hidden
  // name goes, the name stays.
  write_file(d / "same.m4a", m4a, 4096);
  const std::string same = leftover_name(gone, t.now, 7, "same.m4a");
  ASSERT_EQ(link((d / "same.m4a").c_str(), (d / same).c_str()), 0);
  cases.push_back({same, "same.m4a", {}});

  const ToolRun dry = run({"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const std::map<std::string, std::string> back = put_back_under(dry.out, "a purge puts back:");
  const std::map<std::string, Identity> before = identities(d.path());
  char *report = qelm_scan_dir_json(d.path().c_str(), 1);
  ASSERT_NE(report, nullptr);
  qelm_free(report);
  const std::map<std::string, Identity> after = identities(d.path());
  for (const Case &c : cases) {
    EXPECT_EQ(back.count(c.hidden) ? back.at(c.hidden) : "", c.back_as) << c.hidden;
    EXPECT_TRUE(after.count(c.back_as) == 1 && after.at(c.back_as) == before.at(c.hidden)) << c.back_as;
    EXPECT_EQ(after.count(c.hidden), 0u) << c.hidden;
  }
  EXPECT_EQ(back.size(), cases.size()) << dry.out;
}

// After a purge, a leftover that did not go or come back as the plan said
// is named, and the exit status is 1: in a directory that cannot be
// written, and on a file system without hard links or renameat2's flags
// (exFAT through FUSE), where a file comes back under its tag instead.
TEST(ToolLeftovers, APurgeThatDidOtherwiseIsSaid) {
  const RemovalTimes t;
  const int64_t gone = ended_process();
  const std::string valid = leftover_name(gone, t.now, 1, "back.m4a");
  const std::string invalid = leftover_name(gone, t.now, 2, "page.mp3");

  TempDir top;
  const std::string cache = top / "cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  write_file(cache / valid, header_for(QELM_FORMAT_M4A), 4096);
  write_file(cache / invalid, header_for(0), 4096);
  ASSERT_EQ(chmod(cache.c_str(), 0555), 0);
  const ToolRun locked = run_unprivileged(top, {"scan", cache, "--purge", "--yes"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(has(locked.err, "qelm-cache: " + cache / valid +
                                  ": left by an interrupted removal, and still there after the purge (can the "
                                  "directory be written?)\n"))
      << locked.err;
  EXPECT_TRUE(has(locked.err, "qelm-cache: " + cache / invalid +
                                  ": invalid, and still there after the purge (can the directory be written?)\n"))
      << locked.err;
  EXPECT_TRUE(exists_nofollow(cache / valid));
  EXPECT_TRUE(exists_nofollow(cache / invalid));

  TempDir fat;
  write_file(fat / valid, header_for(QELM_FORMAT_M4A), 4096);
  const ToolRun no_links =
      run({"scan", fat.path(), "--purge", "--yes"}, {"", "", faults_env({}, {"QELM_TOOL_NO_LINKS=1"})});
  const std::string tagged = "back (qelm-" + std::to_string(gone) + "-7-" + std::to_string(t.now) + "123456789-1).m4a";
  EXPECT_EQ(no_links.status, 1);
  EXPECT_EQ(no_links.err,
            "qelm-cache: " + fat / valid + ": put back as " + tagged + ", where the plan said back.m4a\n");
  EXPECT_TRUE(exists_nofollow(fat / tagged));
}
