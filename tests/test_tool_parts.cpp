// The parts of qelm-cache in this process: the escaper, the tables and
// totals, the verdict table, the judgement of one file, with faults on
// named files through the interposer, and the rule for leftovers of
// interrupted removals.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "fixtures.h"
#include "sys_hook.h"

extern "C" {
#include "judge.h"
#include "output.h"
#include "table.h"
}

using namespace qelm_test;

namespace {

// What `write` wrote into a stream.
std::string written(const std::function<void(FILE *)> &write) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (f == nullptr) abort();
  write(f);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  return text;
}

}  // namespace

// ---- The escaper ----------------------------------------------------------

TEST(ToolParts, EscaperShowsWhatATerminalWouldHide) {
  struct Case {
    const char *raw, *shown;
  };
  const Case cases[] = {
      {"", ""},
      {"plain name.m4a", "plain name.m4a"},
      {"\x01\x1F\x7F", "\\x01\\x1F\\x7F"},
      {"\xC2\x80\xC2\x9F", "\\u{0080}\\u{009F}"},          // C1, first and last
      {"\xC2\xA0\xC2\xAC", "\\u{00A0}\xC2\xAC"},           // NBSP looks like a space; NOT SIGN shows as itself
      {"\xC2\xAD", "\\u{00AD}"},                           // soft hyphen
      {"\xE2\x80\x89\xE2\x80\x8B", "\\u{2009}\\u{200B}"},  // a thin space and a zero-width one: neither shows as itself
      {"\xE2\x80\x90", "\xE2\x80\x90"},                    // the hyphen after the spaces shows
      {"\xE2\x80\xAE", "\\u{202E}"},
      {"\xE2\x81\xA9\xE2\x81\xAA", "\\u{2069}\\u{206A}"},
      {"\xEF\xB8\x8F", "\\u{FE0F}"},  // a variation selector: two names that differ by one look alike
      {"\xE2\xA0\x80\xE2\xA0\x81", "\\u{2800}\xE2\xA0\x81"},  // the blank braille pattern, and one with a dot
      {"\xEF\xBB\xBF", "\\u{FEFF}"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // the replacement character is visible
      {"\xEF\xBF\xBE", "\\u{FFFE}"},
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},      // a four-byte sequence, shown
      {"\xF3\xA0\x80\x81", "\\u{E0001}"},            // a tag character, hidden
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},           // overlong
      {"\xC3", "\\xC3"},                             // cut short at the end
      {"\xC3(", "\\xC3("},                           // cut short by ASCII
      {"a\\b", "a\\\\b"},
      {"\\x41", "\\\\x41"},  // a name that looks like an escape cannot pass for one
  };
  for (const Case &c : cases) EXPECT_EQ(written([&](FILE *f) { put_escaped(f, c.raw); }), c.shown) << c.raw;
}

// The tool's one rule for memory: a failed allocation says so and ends
// the tool with status 1. (AddressSanitizer's allocator reports a size it
// cannot serve instead of returning NULL.)
TEST(ToolParts, AllocationThatFailsEndsTheTool) {
#ifdef QELM_TESTS_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator does not return NULL";
#else
  // More than any address space holds: on 64-bit targets PTRDIFF_MAX (a
  // size past it is one that valgrind calls a fault of the caller); on
  // 32-bit ones, where half the address space may well be had, one byte
  // more, which every malloc refuses.
  const size_t too_much = sizeof(size_t) >= 8 ? SIZE_MAX / 2 : SIZE_MAX / 2 + 1;
  EXPECT_EXIT(xmalloc(too_much), testing::ExitedWithCode(1), "^qelm-cache: out of memory\n$");
  EXPECT_EXIT(xcalloc(too_much, 4), testing::ExitedWithCode(1), "^qelm-cache: out of memory\n$");
  EXPECT_EXIT(xrealloc(nullptr, too_much), testing::ExitedWithCode(1), "^qelm-cache: out of memory\n$");
  void *one = xmalloc(0);  // a size of 0 is one byte, never NULL
  EXPECT_NE(one, nullptr);
  free(one);
#endif
}

TEST(ToolParts, SayEscapesOnlyWhatComesFromOutside) {
  EXPECT_EQ(written([](FILE *f) { say(f, "%s: %d %zu %lld %%\n", "x\x1B[2J", -3, size_t{7}, -9000000000LL); }),
            "x\\x1B[2J: -3 7 -9000000000 %\n");
  EXPECT_EQ(written([](FILE *f) { put_text(f, "own\ttext\n"); }), "own\ttext\n");
}

TEST(ToolParts, ReportOnATerminalIsTheSameJsonValue) {
  const char report[] = "{\"files\":[{\"name\":\"r\xE2\x80\xAEx\xF3\xA0\x81\x81\\\\\"}]}";
  EXPECT_EQ(written([&](FILE *f) { put_report(f, report, 0); }), std::string(report) + "\n");
  // U+202E as \u202e; U+E0041, beyond the BMP, as its surrogate pair.
  EXPECT_EQ(written([&](FILE *f) { put_report(f, report, 1); }),
            "{\"files\":[{\"name\":\"r\\u202ex\\udb40\\udc41\\\\\"}]}\n");
}

// ---- Tables and totals ------------------------------------------------------

TEST(ToolParts, TableColumns) {
  const Row rows[] = {
      {"", "a.m4a", 2048, "m4a", nullptr},
      {"sub", "b.flac", 15369751, "flac", nullptr},
      {"", "caf\xE9.m4a", -1, "m4a", "<- mark"},
  };
  struct Case {
    TableStyle style;
    std::string expected;
  };
  const Case cases[] = {
      {{"", "FORMAT", 0, 0},
       "   SIZE  FORMAT  NAME\n"
       " 2.0 KB  m4a     a.m4a\n"
       "14.7 MB  flac    sub/b.flac\n"
       "      ?  m4a     caf\\xE9.m4a  <- mark\n"},
      {{"  ", "F", 0, 1},
       "      SIZE  F     NAME\n"
       "      2048  m4a   a.m4a\n"
       "  15369751  flac  sub/b.flac\n"
       "         ?  m4a   caf\\xE9.m4a  <- mark\n"},
      {{"", "WHY", 1, 0},
       "WHY   NAME\n"
       "m4a   a.m4a\n"
       "flac  sub/b.flac\n"
       "m4a   caf\\xE9.m4a  <- mark\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(written([&](FILE *f) { print_table(f, &c.style, rows, 3); }), c.expected);
  const TableStyle style = {"", "FORMAT", 0, 0};
  EXPECT_EQ(written([&](FILE *f) { print_table(f, &style, rows, 0); }), "") << "an empty table has no header";
}

TEST(ToolParts, SortOrders) {
  auto names = [](std::vector<Row> rows, enum sort_key key) {
    sort_rows(rows.data(), rows.size(), key);
    std::string out;
    for (const Row &r : rows) out += std::string(r.prefix) + "/" + r.name + " ";
    return out;
  };
  const std::vector<Row> rows = {
      {"", "b", 10, "", nullptr}, {"", "B", 30, "", nullptr}, {"sub", "a", 30, "", nullptr},
      {"", "_", 10, "", nullptr}, {"", "a", -1, "", nullptr},
  };
  EXPECT_EQ(names(rows, SORT_NAME), "/B /_ /a /b sub/a ");  // byte order, the top directory first
  EXPECT_EQ(names(rows, SORT_SIZE), "/B sub/a /_ /b /a ");  // largest first, ties by name, unknown last
  EXPECT_EQ(names(rows, SORT_NONE), "/b /B sub/a /_ /a ");
}

TEST(ToolParts, TotalsAndWhatElseIsHere) {
  Totals t = {};
  EXPECT_EQ(written([&](FILE *f) { print_totals(f, "", &t, 0, 0); }), "0 valid files; 0 invalid files\n");
  EXPECT_EQ(written([&](FILE *f) { print_also_here(f, &t); }), "");
  t.valid = 3;
  t.per_format[QELM_FORMAT_FLAC] = 1;
  t.per_format[QELM_FORMAT_M4A] = 2;
  t.valid_bytes = 15371799;
  t.invalid = 1;
  t.invalid_bytes = 500;
  t.purged = 1;
  EXPECT_EQ(written([&](FILE *f) { print_totals(f, "in all: ", &t, 0, 0); }),
            "in all: 3 valid files (2 m4a, 1 flac), 14.7 MB; 1 invalid file, 500 B\n");
  EXPECT_EQ(written([&](FILE *f) { print_totals(f, "", &t, 1, 1); }),
            "3 valid files (2 m4a, 1 flac), 15371799 bytes; 1 purged\n");
  t.left[VERDICT_DANGLING] = 1;
  t.left[VERDICT_DIRECTORY] = 3;
  t.left[VERDICT_FIFO] = 1;
  t.left[VERDICT_UNREAD] = 2;
  EXPECT_EQ(written([&](FILE *f) { print_also_here(f, &t); }),
            "also here: 2 files that could not be read now, 3 subdirectories, 1 FIFO, 1 dangling link\n");
  // Leftovers a purge finishes, removed or put back, come last: their words hold a comma.
  t.left[VERDICT_IN_PROGRESS] = 1;
  t.leftovers_removed = 1;
  t.leftovers_removed_bytes = 4096;
  t.put_back = 2;
  EXPECT_EQ(written([&](FILE *f) { print_also_here(f, &t); }),
            "also here: 2 files that could not be read now, 3 subdirectories, 1 FIFO, 1 dangling link, "
            "1 leftover of a removal in progress, 3 leftovers of interrupted removals, which a purge finishes\n");
  EXPECT_EQ(planned_removals(&t), 2u);
  EXPECT_EQ(planned_removal_bytes(&t), 4596);
  EXPECT_EQ(written([&](FILE *f) { print_totals(f, "", &t, 0, 1); }),
            "3 valid files (2 m4a, 1 flac), 15371799 bytes; 1 invalid file, 500 bytes\n")
      << "a listing's invalid files are the visible ones";
  Totals sum = {};
  add_totals(&sum, &t);
  add_totals(&sum, &t);
  EXPECT_EQ(sum.left[VERDICT_DIRECTORY], 6u);
  EXPECT_EQ(sum.per_format[QELM_FORMAT_M4A], 4u);
  t.invalid_bytes = INT64_MAX;
  add_totals(&sum, &t);
  EXPECT_EQ(sum.invalid_bytes, INT64_MAX) << "byte counts saturate";
}

// ---- The verdict table ------------------------------------------------------

// The rules every other part relies on: each row carries its verdict; what
// a purge removes is invalid and shown in the library's phrase; whatever a
// scan leaves has a name for the "also here" line.
TEST(ToolParts, VerdictTableKeepsItsRules) {
  const std::vector<std::string> phrases = {QELM_ERR_STAT_FAILED, QELM_ERR_NOT_REGULAR, QELM_ERR_TOO_SMALL,
                                            QELM_ERR_OPEN_FAILED, QELM_ERR_UNRECOGNIZED};
  for (int v = 0; v < VERDICT_COUNT; v++) {
    const VerdictRow *row = verdict_row(static_cast<enum verdict>(v));
    ASSERT_EQ(row->verdict, v);
    const std::string words = row->words;
    if (row->phrase != nullptr && row->verdict != VERDICT_VALID) {
      EXPECT_NE(std::find(phrases.begin(), phrases.end(), row->phrase), phrases.end()) << words;
    }
    EXPECT_FALSE(row->purge_removes && row->puts_back_leftover) << words;
    if (row->purge_removes) {
      EXPECT_EQ(row->standing, STANDING_INVALID) << words;
      EXPECT_EQ(words.rfind(row->phrase, 0), 0u) << words;
    } else if (row->verdict != VERDICT_VALID) {
      EXPECT_NE(row->standing, STANDING_INVALID) << words;
      EXPECT_NE(row->noun_one, nullptr) << words;
      EXPECT_NE(row->noun_many, nullptr) << words;
    }
  }
}

// ---- One file judged --------------------------------------------------------

TEST(ToolParts, JudgementTellsApartWhatValidationDoesNot) {
  TempDir d;
  write_file(d / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "short", header_for(QELM_FORMAT_M4A), 100);
  write_file(d / "page.mp3", header_for(0), 4096);
  write_file(d / "bad-disk.m4a", header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / "refused.m4a", header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / "scanner.m4a", header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / "crowded.m4a", header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / "short-scanner", header_for(QELM_FORMAT_M4A), 100);
  write_file(d / "short-refused", header_for(QELM_FORMAT_M4A), 100);
  mkdir((d / "sub").c_str(), 0755);
  mkfifo((d / "fifo").c_str(), 0600);
  make_socket(d / "sock");
  ASSERT_EQ(symlink("none", (d / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (d / "device").c_str()), 0);
  ASSERT_EQ(symlink("short", (d / "link-short").c_str()), 0);
  ASSERT_EQ(symlink("loop", (d / "loop").c_str()), 0);

  using qelm_sys::Call;
  using qelm_sys::Fault;
  struct Case {
    const char *name;
    enum verdict verdict;
    int err;
    int is_link;
    int64_t bytes;
  };
  const Case cases[] = {
      {"good.m4a", VERDICT_VALID, 0, 0, 2048},
      {"short", VERDICT_TOO_SMALL, 0, 0, 100},
      {"link-short", VERDICT_TOO_SMALL, 0, 1, 100},
      {"page.mp3", VERDICT_UNRECOGNIZED, 0, 0, 4096},
      {"bad-disk.m4a", VERDICT_UNREAD, EIO, 0, 4096},        // validation: "unrecognized audio header"
      {"refused.m4a", VERDICT_UNREADABLE, EACCES, 0, 4096},  // validation: "fopen failed"
      {"scanner.m4a", VERDICT_UNOPENED, EPERM, 0, 4096},     // an on-access scanner's refusal leaves it
      {"crowded.m4a", VERDICT_UNOPENED, EMFILE, 0, 4096},
      // A purge opens a short file to hold it: one that will not open stays, unless for lack of permission.
      {"short-scanner", VERDICT_UNOPENED, EPERM, 0, 100},
      {"short-refused", VERDICT_TOO_SMALL, 0, 0, 100},
      {"sub", VERDICT_DIRECTORY, 0, 0, -1},
      {"fifo", VERDICT_FIFO, 0, 0, -1},
      {"sock", VERDICT_SOCKET, 0, 0, -1},
      {"device", VERDICT_DEVICE, 0, 1, -1},
      {"dangling", VERDICT_DANGLING, ENOENT, 1, -1},
      {"loop", VERDICT_NO_STATUS, ELOOP, 1, -1},
      {"missing", VERDICT_NO_STATUS, ENOENT, 0, -1},
  };
  qelm_sys::arm({
      Fault{Call::kRead, 1, EIO, qelm_sys::kForever, "bad-disk.m4a"},
      Fault{Call::kOpenat, 1, EACCES, qelm_sys::kForever, "refused.m4a"},
      Fault{Call::kOpenat, 1, EPERM, qelm_sys::kForever, "scanner.m4a"},
      Fault{Call::kOpenat, 1, EMFILE, qelm_sys::kForever, "crowded.m4a"},
      Fault{Call::kOpenat, 1, EPERM, qelm_sys::kForever, "short-scanner"},
      Fault{Call::kOpenat, 1, EACCES, qelm_sys::kForever, "short-refused"},
  });
  for (const Case &c : cases) {
    const Judgement j = judge((d / c.name).c_str(), 0);
    EXPECT_EQ(j.verdict, c.verdict) << c.name;
    EXPECT_EQ(j.err, c.err) << c.name;
    EXPECT_EQ(j.is_link, c.is_link) << c.name;
    EXPECT_EQ(j.bytes, c.bytes) << c.name;
  }
  qelm_sys::disarm();

  // The words: the library's phrase, then the file's detail.
  const Judgement short_file = judge((d / "short").c_str(), 0);
  char text[DESCRIBE_MAX];
  describe(text, sizeof text, short_file.verdict, &short_file, 0, 1);
  EXPECT_STREQ(text, "invalid: " QELM_ERR_TOO_SMALL " (100 bytes; at least 1024)");
  describe(text, sizeof text, short_file.verdict, &short_file, 4096, 0);
  EXPECT_STREQ(text, QELM_ERR_TOO_SMALL " (100 bytes; at least 4096)");
  const Judgement crowded = {VERDICT_UNOPENED, 0, EMFILE, 0, 4096};
  describe(text, sizeof text, crowded.verdict, &crowded, 0, 1);
  EXPECT_STREQ(text, "not judged: " QELM_ERR_OPEN_FAILED " (Too many open files)");
}

// ---- Leftovers of interrupted removals --------------------------------------

TEST(ToolParts, LeftoverNamesAreParsedExactly) {
  struct Case {
    std::string name;
    bool leftover;
    // What a leftover's name says; initialised, so that a row of another name may leave them out.
    uint64_t pid = 0, tid = 0, start_ns = 0, removal = 0;
    std::string carried{}, tag{};
  };
  const std::string nineteen(19, '9');
  const Case cases[] = {
      {".qelm-123-45-1700000000123456789-6-song.m4a", true, 123, 45, 1700000000123456789u, 6, "song.m4a",
       "qelm-123-45-1700000000123456789-6"},
      {".qelm-1-2-3-4-5-6.m4a", true, 1, 2, 3, 4, "5-6.m4a", "qelm-1-2-3-4"},  // the name may hold dashes
      {".qelm-2147483647-0-0-0-x", true, 2147483647, 0, 0, 0, "x", "qelm-2147483647-0-0-0"},
      {".qelm-1-" + nineteen + "-" + nineteen + "-" + nineteen + "-a b", true, 1, 9999999999999999999u,
       9999999999999999999u, 9999999999999999999u, "a b", "qelm-1-" + nineteen + "-" + nineteen + "-" + nineteen},
      {".qelm-2147483648-1-1-1-song.m4a", false},               // a pid above 2^31 - 1
      {".qelm-0-1-1-1-song.m4a", false},                        // no process
      {".qelm-1-2-3-4", true, 1, 3, 4, 0, "", "qelm-1-2-3-4"},  // a removal directory: pid, start, tid, time
      {".qelm-1-1-1-1-", false},                                // an empty one
      {".qelm-1-1-1-1-.hidden", false},                         // a hidden one
      {".qelm-1-x-1-1-song.m4a", false},                        // not a number
      {".qelm-1--1-1-song.m4a", false},                         // no digits
      {".qelm-1-1-1-song.m4a", false},                          // a field missing
      {".qelm-1-1-" + nineteen + "0-1-song.m4a", false},        // 20 digits
      {".qelm1-1-1-1-song.m4a", false},                         // another prefix
      {"qelm-1-1-1-1-song.m4a", false},
      {".QELM-1-1-1-1-song.m4a", false},
      {"song.m4a", false},
  };
  for (const Case &c : cases) {
    Leftover l = {};
    ASSERT_EQ(parse_leftover(c.name.c_str(), &l), c.leftover ? 1 : 0) << c.name;
    // Visible names are examined by every scan, a removal's hidden name by a purging one only, other hidden names
    // never.
    EXPECT_EQ(scan_examines(c.name.c_str(), 1), c.leftover || c.name[0] != '.') << c.name;
    EXPECT_EQ(scan_examines(c.name.c_str(), 0), c.name[0] != '.') << c.name;
    if (!c.leftover) continue;
    EXPECT_EQ(l.pid, c.pid) << c.name;
    EXPECT_EQ(l.tid, c.tid) << c.name;
    EXPECT_EQ(l.t_ns, c.start_ns) << c.name;
    EXPECT_EQ(l.removal, c.removal) << c.name;
    EXPECT_EQ(std::string(l.name != nullptr ? l.name : ""), c.carried) << c.name;
    EXPECT_EQ(std::string(l.tag, l.tag_len), c.tag) << c.name;
  }
}

// A purge takes a leftover when no removal in progress can own it: its
// process is gone, or its removal began more than the age away from the
// clock, either way (a clock set back since counts too).
TEST(ToolParts, LeftoverStalenessByProcessAndAge) {
  const int64_t now = 1700000000;
  const uint64_t second = 1000000000u;
  struct Case {
    const char *what;
    uint64_t start_ns;
    int process_gone;
    int stale;
  };
  const uint64_t age = QELM_LEFTOVER_AGE_SECONDS;
  const Case cases[] = {
      {"its process gone, now", now * second, 1, 1},
      {"alive, now", now * second, 0, 0},
      {"alive, exactly the age ago", (now - age) * second, 0, 0},
      {"alive, the age ago and a fraction", (now - age) * second - 1, 0, 1},
      {"alive, a second more than the age ago", (now - age - 1) * second, 0, 1},
      {"alive, the age ahead, to the last nanosecond", (now + age) * second + second - 1, 0, 0},
      {"alive, a second more than the age ahead", (now + age + 1) * second, 0, 1},
      {"alive, at the epoch", 0, 0, 1},
      {"alive, far in the future", 9999999999999999999u, 0, 1},
  };
  for (const Case &c : cases) {
    Leftover l = {};
    l.pid = 1;
    l.t_ns = c.start_ns;
    EXPECT_EQ(c.process_gone || leftover_is_aged(&l, now), c.stale) << c.what;
  }

  // Gone means kill answers ESRCH: a process that answers at all is alive.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const auto process_gone = [](uint64_t pid) {
    Leftover l = {};
    l.pid = pid;  // no start time: the pid alone
    return leftover_owner_ended(&l);
  };
  EXPECT_EQ(process_gone(static_cast<uint64_t>(ended_process())), 1);
  EXPECT_EQ(process_gone(static_cast<uint64_t>(child)), 0) << "a live process";
  EXPECT_EQ(process_gone(1), 0) << "init, which answers (another user with EPERM)";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A stale leftover is judged by its own type, as the purge judges it, and
// its judgement says whether the purge removes it, puts it back or leaves
// it; a young one is not judged at all.
TEST(ToolParts, LeftoverJudgedAsThePurgeJudgesIt) {
  TempDir d;
  const int64_t now = realtime_seconds();
  const std::string gone = std::to_string(ended_process());
  const auto hidden = [&](const std::string &pid, const char *name) {
    return ".qelm-" + pid + "-7-" + std::to_string(now) + "000000000-1-" + name;
  };
  struct Case {
    std::string name;
    std::function<void(const std::string &path)> make;
    enum verdict verdict, planned;
  };
  const Case cases[] = {
      {hidden(gone, "valid.m4a"), [](const std::string &p) { write_file(p, header_for(QELM_FORMAT_M4A), 4096); },
       VERDICT_VALID, VERDICT_PUT_BACK},
      {hidden(gone, "page.mp3"), [](const std::string &p) { write_file(p, header_for(0), 4096); }, VERDICT_UNRECOGNIZED,
       VERDICT_UNRECOGNIZED},
      {hidden(gone, "short.m4a"), [](const std::string &p) { write_file(p, header_for(QELM_FORMAT_M4A), 10); },
       VERDICT_TOO_SMALL, VERDICT_TOO_SMALL},
      {hidden(gone, "bad-disk.m4a"), [](const std::string &p) { write_file(p, header_for(QELM_FORMAT_M4A), 4096); },
       VERDICT_UNREAD, VERDICT_UNREAD},
      {hidden(gone, "scanner.m4a"), [](const std::string &p) { write_file(p, header_for(QELM_FORMAT_M4A), 4096); },
       VERDICT_UNOPENED, VERDICT_UNOPENED},
      {hidden(gone, "album"), [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, VERDICT_DIRECTORY,
       VERDICT_PUT_BACK},
      {hidden(gone, "fifo"), [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, VERDICT_FIFO,
       VERDICT_PUT_BACK},
      {hidden(gone, "dangling"), [](const std::string &p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); },
       VERDICT_DANGLING, VERDICT_PUT_BACK},
      {hidden(gone, "loop"), [](const std::string &p) { ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0); },
       VERDICT_DANGLING, VERDICT_PUT_BACK},  // a link that leads nowhere, as the purge sees it
      {hidden("1", "young.m4a"), [](const std::string &p) { write_file(p, header_for(0), 4096); }, VERDICT_IN_PROGRESS,
       VERDICT_IN_PROGRESS},
  };
  for (const Case &c : cases) c.make(d / c.name);
  qelm_sys::arm({
      qelm_sys::Fault{qelm_sys::Call::kRead, 1, EIO, qelm_sys::kForever, cases[3].name},
      qelm_sys::Fault{qelm_sys::Call::kOpenat, 1, EPERM, qelm_sys::kForever, cases[4].name},
  });
  for (const Case &c : cases) {
    Leftover l = {};
    ASSERT_TRUE(parse_leftover(c.name.c_str(), &l)) << c.name;
    const Judgement j = judge_leftover((d / c.name).c_str(), &l, now);
    EXPECT_EQ(j.verdict, c.verdict) << c.name;
    EXPECT_EQ(leftover_plan(j.verdict), c.planned) << c.name;
  }
  qelm_sys::disarm();
}
