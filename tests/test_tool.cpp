// Runs the built qelm-cache on fixture directories and checks its output,
// its messages and its exit status.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>


#include "fixtures.h"

using namespace qelm_test;

namespace {

struct ToolRun {
  int status;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the tool with stdin from /dev/null (no terminal).
ToolRun run(const std::vector<std::string> &args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char *> argv{const_cast<char *>(QELM_TOOL_PATH)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(QELM_TOOL_PATH, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  int status;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs the tool on a terminal and types `answer` at its prompt.
ToolRun run_on_terminal(const std::vector<std::string> &args, const std::string &answer) {
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>(QELM_TOOL_PATH)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(QELM_TOOL_PATH, argv.data());
    _exit(127);
  }
  std::string seen;
  char buf[1024];
  while (seen.find("[y/N]") == std::string::npos) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  if (write(master, answer.data(), answer.size()) < 0) abort();
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  close(master);
  int status;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen, ""};
}

void make_cache(const TempDir &d) {
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "b.flac", header_for(QELM_FORMAT_FLAC), 15369751);
  write_file(d / "junk.bin", bytes_of("junk"), 500);
  write_file(d / ".hidden", bytes_of("junk"), 10);
  mkdir((d / "sub").c_str(), 0755);
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Tool, ScanTableAndTotals) {
  TempDir d;
  make_cache(d);
  ToolRun r = run({"scan", d.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "2.0 KB")) << r.out;
  EXPECT_TRUE(has(r.out, "m4a     a.m4a")) << r.out;
  EXPECT_TRUE(has(r.out, "14.7 MB     flac    b.flac")) << r.out;
  EXPECT_TRUE(has(r.out, "2 valid files, 14.7 MB in all, 0 purged")) << r.out;
  EXPECT_FALSE(has(r.out, "junk.bin"));
  EXPECT_EQ(r.err, "");
}

TEST(Tool, ScanJsonIsTheLibraryReport) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  ToolRun r = run({"scan", d.path(), "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"validCount\":1,\"purgedCount\":0,\"totalBytes\":2048,\"files\":[{\"name\":\"a.m4a\",\"bytes\":2048,"
            "\"format\":\"m4a\"}]}\n");
}

TEST(Tool, PurgeNeedsConfirmation) {
  TempDir d;
  make_cache(d);
  ToolRun refused = run({"scan", d.path(), "--purge"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(has(refused.err, "qelm-cache: refusing to purge")) << refused.err;
  EXPECT_TRUE(exists_nofollow(d / "junk.bin"));

  ToolRun declined = run_on_terminal({"scan", d.path(), "--purge"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(exists_nofollow(d / "junk.bin"));

  ToolRun accepted = run_on_terminal({"scan", d.path(), "--purge"}, "y\n");
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_TRUE(has(accepted.out, "2 valid files, 14.7 MB in all, 1 purged")) << accepted.out;
  EXPECT_FALSE(exists_nofollow(d / "junk.bin"));

  write_file(d / "junk2", bytes_of("junk"), 5);
  ToolRun yes = run({"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(yes.status, 0);
  EXPECT_TRUE(has(yes.out, "1 purged"));
  EXPECT_FALSE(exists_nofollow(d / "junk2"));
  EXPECT_TRUE(exists_nofollow(d / ".hidden"));
}

TEST(Tool, ScanErrors) {
  TempDir d;
  write_file(d / "file", bytes_of("x"), 1);
  ToolRun missing = run({"scan", d / "missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.err, "qelm-cache: ")) << missing.err;
  EXPECT_TRUE(has(missing.err, "No such file or directory")) << missing.err;
  ToolRun file = run({"scan", d / "file"});
  EXPECT_EQ(file.status, 1);
  EXPECT_TRUE(has(file.err, "not a directory")) << file.err;
  write_file(d / "caf\xE9.m4a", header_for(QELM_FORMAT_M4A), 2048);
  ToolRun bad_name = run({"scan", d.path()});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_TRUE(has(bad_name.err, "not UTF-8")) << bad_name.err;
}

TEST(Tool, CheckFilesAndDirectories) {
  TempDir d;
  make_cache(d);
  ToolRun all = run({"check", d.path()});
  EXPECT_EQ(all.status, 1);
  EXPECT_TRUE(has(all.out, "/a.m4a: m4a\n")) << all.out;
  EXPECT_TRUE(has(all.out, "/b.flac: flac\n"));
  EXPECT_TRUE(has(all.out, "/junk.bin: invalid: file below minimum size\n"));
  EXPECT_FALSE(has(all.out, ".hidden"));
  EXPECT_FALSE(has(all.out, "sub"));

  ToolRun valid = run({"check", d / "a.m4a", d / "b.flac"});
  EXPECT_EQ(valid.status, 0);
  ToolRun small = run({"check", d / "junk.bin", "--min-bytes", "100"});
  EXPECT_EQ(small.status, 1);
  EXPECT_TRUE(has(small.out, "invalid: unrecognized audio header")) << small.out;
  ToolRun missing = run({"check", d / "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.out, "invalid: stat failed"));
}

TEST(Tool, NamesSizesSelftestVersion) {
  ToolRun names = run({"name", "https://h.example/music/Song%20%232.m4a?v=1", "", "a%FF"});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.out, "Song #2.m4a\ntrack.m4a\na\\xFF\n");
  ToolRun sizes = run({"size", "0", "1536", "15369751", "-5"});
  EXPECT_EQ(sizes.status, 0);
  EXPECT_EQ(sizes.out, "0 B\n1.5 KB\n14.7 MB\n0 B\n");
  ToolRun selftest = run({"selftest"});
  EXPECT_EQ(selftest.status, 0);
  EXPECT_EQ(selftest.out, "self-test passed\n");
  ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qelm-cache: library 1.0.0, ABI 1, libvantrel-dulmora-offline-cache-model.so\n");
}

// Names that could disturb a terminal are shown escaped.
TEST(Tool, UnsafeNamesAreShownEscaped) {
  TempDir d;
  write_file(d / "esc\x1B[31m.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "caf\xC3\xA9.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "raw\xE9", bytes_of("x"), 3);
  ToolRun scan = run({"scan", d.path()});
  EXPECT_TRUE(has(scan.out, "esc\\x1B[31m.m4a")) << scan.out;
  EXPECT_TRUE(has(scan.out, "caf\xC3\xA9.m4a")) << scan.out;
  EXPECT_FALSE(has(scan.out, "\x1B"));
  ToolRun check = run({"check", d.path()});
  EXPECT_TRUE(has(check.out, "raw\\xE9: invalid")) << check.out;
}

TEST(Tool, UsageErrorsAndHelp) {
  for (const auto &args : {std::vector<std::string>{}, {"frobnicate"}, {"scan"}, {"scan", "a", "b"},
                           {"scan", "--bogus"}, {"scan", "d", "--yes"}, {"check"}, {"check", "--min-bytes"},
                           {"check", "x", "--min-bytes", "ten"}, {"name"}, {"size"}, {"size", "12kb"},
                           {"selftest", "extra"}}) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << " " << r.err;
    EXPECT_TRUE(has(r.err, "usage: qelm-cache")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const char *cmd : {"scan", "check", "name", "size", "selftest"}) {
    ToolRun help = run({cmd, "--help"});
    EXPECT_EQ(help.status, 0) << cmd;
    EXPECT_TRUE(has(help.out, std::string("usage: qelm-cache ") + cmd)) << help.out;
  }
  ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "commands:"));
}
