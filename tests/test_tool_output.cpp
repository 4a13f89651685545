// qelm-cache's output into a full device and a closed pipe.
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

// ---- Output that cannot lie -------------------------------------------

TEST(ToolOutput, WriteErrorsAreReported) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "junk", bytes_of("junk"), 10);
  const std::vector<std::vector<std::string>> cases = {
      {"scan", d.path()},
      {"scan", d.path(), "--json"},
      {"scan", d.path(), "--dry-run"},
      {"scan", d.path(), "--recursive"},
      {"check", d / "a.m4a"},
      {"name", "https://h/x.m4a"},
      {"size", "1536"},
      {"selftest"},
      {"--version"},
      {"--help"},
      {"scan", "--help"},
  };
  for (const auto &args : cases) {
    ToolRun r = run(args, {"", "/dev/full", {}});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "qelm-cache: cannot write the output: No space left on device\n") << args[0];
  }
  // A purge into a full device still happens; its status says the report was lost.
  ToolRun purge = run({"scan", d.path(), "--purge", "--yes"}, {"", "/dev/full", {}});
  EXPECT_EQ(purge.status, 1);
  EXPECT_TRUE(has(purge.err, "cannot write the output")) << purge.err;
  EXPECT_FALSE(exists_nofollow(d / "junk"));
}

// As `qelm-cache ... | head -1` does: the reader takes one line and goes.
TEST(ToolOutput, ClosedPipeEndsQuietly) {
  std::vector<std::string> args{"size"};
  for (int i = 0; i < 30000; i++) args.push_back("1536");  // far more than a pipe holds
  for (bool ignore_sigpipe : {false, true}) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      execv(g_tool.c_str(), argv_of(args).data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string first;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
    close(out[0]);
    ToolRun r;
    drain(-1, err[0], r);
    finish(pid, r);
    EXPECT_EQ(first, "1.5 KB");
    EXPECT_EQ(r.err, "") << "SIGPIPE ignored: " << ignore_sigpipe;
    if (ignore_sigpipe)
      EXPECT_EQ(r.status, 1);
    else
      EXPECT_EQ(r.signal, SIGPIPE);
  }
}
