// One escaper for every channel, and errors in one voice.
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

// ---- One escaper ------------------------------------------------------

TEST(ToolEscaping, HostileNames) {
  struct Case {
    std::string raw, shown;
  };
  const Case cases[] = {
      {"-\x1B]0;owned\x07\x1B[2J", "-\\x1B]0;owned\\x07\\x1B[2J"},  // retitles and clears a terminal
      {"tab\there", "tab\\x09here"},
      {"line\nbreak", "line\\x0Abreak"},
      {"del\x7F", "del\\x7F"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\u{009B}31m"},  // C1 CSI, well-formed UTF-8
      {"nel\xC2\x85", "nel\\u{0085}"},
      {"rlo\xE2\x80\xAEgnp.m4a", "rlo\\u{202E}gnp.m4a"},  // shows as "rloa4m.png"
      {"lre\xE2\x80\xAA", "lre\\u{202A}"},
      {"lri\xE2\x81\xA6", "lri\\u{2066}"},
      {"pdi\xE2\x81\xA9", "pdi\\u{2069}"},
      {"rlm\xE2\x80\x8F", "rlm\\u{200F}"},
      {"alm\xD8\x9C", "alm\\u{061C}"},
      {"zwsp\xE2\x80\x8B", "zwsp\\u{200B}"},
      {"zwj\xE2\x80\x8D", "zwj\\u{200D}"},
      {"wj\xE2\x81\xA0", "wj\\u{2060}"},
      {"invisible+\xE2\x81\xA4", "invisible+\\u{2064}"},
      {"bom\xEF\xBB\xBF", "bom\\u{FEFF}"},
      {"shy\xC2\xAD", "shy\\u{00AD}"},
      {"ls\xE2\x80\xA8", "ls\\u{2028}"},
      {"filler\xE3\x85\xA4", "filler\\u{3164}"},
      {"tag\xF3\xA0\x81\x81", "tag\\u{E0041}"},
      {"latin1 caf\xE9", "latin1 caf\\xE9"},
      {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"cut \xE2\x80", "cut \\xE2\\x80"},
      {"stray \x80", "stray \\x80"},
      {"back\\slash", "back\\\\slash"},
      // Printable text passes as it is.
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      // Blanks and selectors that make one name look like another.
      {"nbsp\xC2\xA0x", "nbsp\\u{00A0}x"},
      {"narrow\xE2\x80\xAFnbsp", "narrow\\u{202F}nbsp"},
      {"em\xE2\x80\x83space", "em\\u{2003}space"},
      {"math\xE2\x81\x9Fspace", "math\\u{205F}space"},
      {"ideographic\xE3\x80\x80space", "ideographic\\u{3000}space"},
      {"braille\xE2\xA0\x80"
       "blank",
       "braille\\u{2800}blank"},
      {"heart\xE2\x9D\xA4\xEF\xB8\x8F", "heart\xE2\x9D\xA4\\u{FE0F}"},
      {"vs17\xF3\xA0\x84\x80", "vs17\\u{E0100}"},
  };
  TempDir d;
  std::vector<std::string> args{"check", "--"};
  for (const Case &c : cases) {
    write_file(d / c.raw, bytes_of("junk"), 10);
    args.push_back(c.raw);
  }
  ToolRun r = run(args, {d.path(), "", {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(first_unseen(r.out), "") << r.out;
  std::istringstream lines(r.out);
  for (const Case &c : cases) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, c.shown + ": invalid: file below minimum size (10 bytes; at least 1024); a purge removes it");
  }
}

// Every way a name reaches the screen goes through the escaper.
TEST(ToolEscaping, EveryChannel) {
  const std::string hostile = "x\x1B]0;owned\x07\xE2\x80\xAE\xC2\x9B";
  const std::string shown = "x\\x1B]0;owned\\x07\\u{202E}\\u{009B}";
  TempDir d;
  write_file(d / (hostile + ".m4a"), header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / (hostile + ".bin"), bytes_of("junk"), 10);
  mkdir((d / hostile).c_str(), 0755);
  write_file(d / hostile / "inner.bin", bytes_of("junk"), 10);
  TempDir bad;
  write_file(bad / (hostile + "\xE9.m4a"), header_for(QELM_FORMAT_M4A), 2048);

  struct Case {
    const char *channel;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"usage error", {"check", "-" + hostile}, 2},
      {"usage error, option value", {"scan", "--sort=" + hostile, d.path()}, 2},
      {"usage error, extra operand", {"scan", d.path(), hostile}, 2},
      {"unknown command", {hostile}, 2},
      {"path problem", {"check", "--", d / hostile / "missing"}, 1},
      {"path problem, scan", {"scan", d / (hostile + ".bin")}, 1},
      {"scan table", {"scan", d.path()}, 0},
      {"dry run", {"scan", d.path(), "--dry-run"}, 0},
      {"recursive headers", {"scan", d.path(), "--recursive"}, 0},
      {"check verdicts", {"check", "--recursive", d.path()}, 1},
      {"name not UTF-8", {"scan", bad.path()}, 1},
  };
  for (const Case &c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.channel << ": " << r.err;
    EXPECT_EQ(first_unseen(r.out + r.err), "") << c.channel << ":\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, shown)) << c.channel << ":\n" << r.out << r.err;
  }
  ToolRun question = run_on_terminal({"scan", d.path(), "--purge", "--recursive"}, "y\n");
  EXPECT_EQ(question.status, 0) << question.out;
  EXPECT_EQ(first_unseen(question.out), "") << question.out;
  EXPECT_TRUE(has(question.out, shown + ".bin")) << question.out;  // the question
  EXPECT_TRUE(has(question.out, shown + "/inner.bin")) << question.out;
  EXPECT_EQ(count_of(question.out, "  " + shown + ".bin\r\n"), 2u) << question.out;  // and what went
}

// ---- Errors in one voice ----------------------------------------------

TEST(ToolErrors, PathProblems) {
  TempDir d;
  write_file(d / "file", bytes_of("x"), 1);
  mkdir((d / "locked").c_str(), 0755);
  write_file(d / "locked/a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  chmod((d / "locked").c_str(), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string missing = d / "missing";
  const std::string locked = d / "locked";
  const Case cases[] = {
      {{"scan", missing}, "qelm-cache: " + missing + ": No such file or directory\n"},
      {{"scan", missing, "--dry-run"}, "qelm-cache: " + missing + ": No such file or directory\n"},
      {{"scan", missing, "--json"}, "qelm-cache: " + missing + ": No such file or directory\n"},
      {{"check", missing}, "qelm-cache: " + missing + ": No such file or directory\n"},
      {{"check", ""}, "qelm-cache: '': No such file or directory\n"},
      {{"scan", ""}, "qelm-cache: '': No such file or directory\n"},
      {{"scan", d / "file"}, "qelm-cache: " + d / "file" + ": Not a directory\n"},
      {{"check", d / "file/x"}, "qelm-cache: " + d / "file/x" + ": Not a directory\n"},
      {{"scan", locked}, "qelm-cache: " + locked + ": Permission denied\n"},
      {{"check", locked}, "qelm-cache: " + locked + ": Permission denied\n"},
  };
  for (const Case &c : cases) {
    ToolRun r = run_unprivileged(d, c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // In a tree, the directory that cannot be read is named; the others are reported.
  ToolRun tree = run_unprivileged(d, {"scan", "--recursive", d.path()});
  EXPECT_EQ(tree.status, 1);
  EXPECT_EQ(tree.err, "qelm-cache: " + locked + ": Permission denied\n");
  EXPECT_TRUE(has(tree.out, "in all, 1 directory: 0 valid files; 1 invalid file, 1 B\n")) << tree.out;
}

// In the library's own words, which the app logs, with the tool's detail
// and what a purge does.
TEST(ToolErrors, VerdictsInWords) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "short", header_for(QELM_FORMAT_M4A), 100);
  write_file(d / "page.mp3", header_for(0), 4096);
  write_file(d / "locked.mp3", header_for(QELM_FORMAT_MP3), 4096);
  chmod((d / "locked.mp3").c_str(), 0);
  write_file(d / kFailingFile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / kRefusedFile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / kRefusedShortFile, bytes_of("junk"), 500);
  write_file(d / ".pending.m4a", header_for(QELM_FORMAT_M4A), 4096);
  mkfifo((d / "fifo").c_str(), 0600);
  ASSERT_EQ(symlink("none", (d / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (d / "device").c_str()), 0);
  struct Case {
    std::string name, line;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"a.m4a", "a.m4a: m4a\n", {}},
      {"short", "short: invalid: " QELM_ERR_TOO_SMALL " (100 bytes; at least 1024); a purge removes it\n", {}},
      {"page.mp3", "page.mp3: invalid: " QELM_ERR_UNRECOGNIZED "; a purge removes it\n", {}},
      {"locked.mp3", "locked.mp3: invalid: " QELM_ERR_OPEN_FAILED " (permission denied); a purge removes it\n", {}},
      // Validation says "unrecognized audio header" when the read fails; a purge leaves such a file.
      {kFailingFile,
       std::string(kFailingFile) + ": not judged: could not be read now (Input/output error); a purge leaves it\n",
       reads_failing_for(kFailingFile)},
      // An on-access scanner's refusal leaves a file, even a short one, which a purge opens to hold it.
      {kRefusedFile,
       std::string(kRefusedFile) + ": not judged: " QELM_ERR_OPEN_FAILED
                                   " (Operation not permitted); a purge leaves it\n",
       faults_env({{}, {kRefusedFile}})},
      {kRefusedShortFile,
       std::string(kRefusedShortFile) + ": not judged: " QELM_ERR_OPEN_FAILED
                                        " (Operation not permitted); a purge leaves it\n",
       faults_env({{}, {kRefusedShortFile}})},
      {"fifo", "fifo: " QELM_ERR_NOT_REGULAR " (a FIFO); a purge leaves it\n", {}},
      {"device", "device: " QELM_ERR_NOT_REGULAR " (a device); a purge leaves it\n", {}},
      {"dangling", "dangling: " QELM_ERR_STAT_FAILED " (a dangling link); a purge leaves it\n", {}},
      {".pending.m4a", ".pending.m4a: hidden: a scan never examines it\n", {}},
  };
  for (const Case &c : cases) {
    ToolRun r = run_unprivileged(d, {"check", c.name}, {d.path(), "", c.env});
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.status, c.name == "a.m4a" ? 0 : 1) << c.name;
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolErrors, ValidNamesThatAreNotUtf8AreNamed) {
  TempDir d;
  write_file(d / "ok.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "caf\xE9.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "na\xEFve.flac", header_for(QELM_FORMAT_FLAC), 2048);
  write_file(d / "bad\xFF", bytes_of("junk"), 10);  // invalid: never listed, never in the way
  // The library gives no report; the listing comes from its validation of
  // each file, the names it could not report marked.
  ToolRun r = run({"scan", d.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "  SIZE  FORMAT  NAME\n"
            "2.0 KB  m4a     caf\\xE9.m4a  <- name not UTF-8\n"
            "2.0 KB  flac    na\\xEFve.flac  <- name not UTF-8\n"
            "2.0 KB  m4a     ok.m4a\n"
            "3 valid files (2 m4a, 1 flac), 6.0 KB; 1 invalid file, 10 B\n");
  EXPECT_TRUE(has(r.err, "qelm-cache: " + d / "caf\\xE9.m4a" + ": valid, but its name is not UTF-8")) << r.err;
  EXPECT_TRUE(has(r.err, "qelm-cache: " + d / "na\\xEFve.flac" + ": valid, but its name is not UTF-8")) << r.err;
  EXPECT_TRUE(has(r.err, "rename those files to UTF-8 names and scan again")) << r.err;
  EXPECT_FALSE(has(r.err, "bad")) << r.err;
  EXPECT_FALSE(has(r.err, "ok.m4a")) << r.err;

  // The dry run says so too: the app gets no report from such a scan.
  ToolRun dry = run({"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.status, 1) << dry.err;
  EXPECT_TRUE(has(dry.err, "qelm-cache: " + d / "caf\\xE9.m4a" + ": valid, but its name is not UTF-8")) << dry.err;
  EXPECT_TRUE(has(dry.err, "no report (nor does the app get one)")) << dry.err;
  EXPECT_TRUE(has(dry.out, "a purge would remove 1 file")) << dry.out;

  // The purge still happens in the library; what went is shown.
  ToolRun purge = run({"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(purge.status, 1);
  EXPECT_TRUE(has(purge.out, "removed 1 file:\n")) << purge.out;
  EXPECT_TRUE(has(purge.out, "  bad\\xFF\n")) << purge.out;
  EXPECT_TRUE(has(purge.out, "  ok.m4a\n")) << purge.out;
  EXPECT_TRUE(has(purge.out, "\n3 valid files (2 m4a, 1 flac), 6.0 KB; 1 purged\n")) << purge.out;
  EXPECT_FALSE(exists_nofollow(d / "bad\xFF"));
}
