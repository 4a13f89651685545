// --recursive, the version, the other commands and the help.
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

// ---- --recursive -----------------------------------------------------

TEST(ToolRecursive, EachDirectoryAndAGrandTotal) {
  TempDir d, outside;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "junk", bytes_of("junk"), 10);
  mkdir((d / "sub").c_str(), 0755);
  write_file(d / "sub/c.ogg", header_for(QELM_FORMAT_OGG), 4096);
  write_file(d / "sub/bad", bytes_of("junk"), 20);
  mkdir((d / "sub/deeper").c_str(), 0755);
  write_file(d / "sub/deeper/d.flac", header_for(QELM_FORMAT_FLAC), 2048);
  mkdir((d / ".hidden").c_str(), 0755);
  write_file(d / ".hidden/e.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / ".hidden/junk", bytes_of("junk"), 10);
  write_file(outside / "f.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(outside / "junk", bytes_of("junk"), 10);
  ASSERT_EQ(symlink(outside.path().c_str(), (d / "link-to-dir").c_str()), 0);

  ToolRun scan = run({"scan", "--recursive", d.path()});
  EXPECT_EQ(scan.status, 0) << scan.err;
  const std::string top = d.path() + ":\n", sub = "\n" + d / "sub" + ":\n", deeper = "\n" + d / "sub/deeper" + ":\n";
  EXPECT_EQ(scan.out.find(top), 0u) << scan.out;
  EXPECT_LT(scan.out.find(top), scan.out.find(sub)) << scan.out;
  EXPECT_LT(scan.out.find(sub), scan.out.find(deeper)) << scan.out;
  EXPECT_TRUE(has(scan.out, sub + "  SIZE  FORMAT  NAME\n"
                                  "4.0 KB  ogg     c.ogg\n"
                                  "1 valid file (1 ogg), 4.0 KB; 1 invalid file, 20 B\n"))
      << scan.out;
  EXPECT_FALSE(has(scan.out, "hidden")) << scan.out;
  EXPECT_FALSE(has(scan.out, "link-to-dir:")) << scan.out;
  EXPECT_FALSE(has(scan.out, "f.m4a")) << scan.out;
  EXPECT_TRUE(has(scan.out,
                  "\nin all, 3 directories: 3 valid files (1 m4a, 1 flac, 1 ogg), 8.0 KB; "
                  "2 invalid files, 30 B\n"))
      << scan.out;

  ToolRun check = run({"check", d.path(), "--recursive"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out,
            d / "a.m4a: m4a\n" +
                d / "junk: invalid: file below minimum size (10 bytes; at least 1024); a purge removes it\n" +
                d / "link-to-dir: not regular file (a directory); a purge leaves it\n" +
                d / "sub/bad: invalid: file below minimum size (20 bytes; at least 1024); a purge removes it\n" +
                d / "sub/c.ogg: ogg\n" + d / "sub/deeper/d.flac: flac\n");
  ToolRun flat = run({"check", d.path()});
  EXPECT_FALSE(has(flat.out, "sub/")) << flat.out;

  ToolRun dry = run({"scan", "--recursive", "--dry-run", d.path()});
  EXPECT_TRUE(has(dry.out, "\nin all, 3 directories: a purge would remove 2 files, 30 B; nothing was removed\n"))
      << dry.out;

  ToolRun purge = run_on_terminal({"scan", "--recursive", "--purge", d.path()}, "y\n");
  EXPECT_EQ(purge.status, 0) << purge.out;
  EXPECT_EQ(count_of(purge.out, "[y/N]"), 1u) << purge.out;
  EXPECT_TRUE(has(purge.out, " removes 2 files, 30 B in all:")) << purge.out;
  EXPECT_TRUE(has(purge.out, "  sub/bad\r\n")) << purge.out;
  EXPECT_FALSE(exists_nofollow(d / "junk"));
  EXPECT_FALSE(exists_nofollow(d / "sub/bad"));
  EXPECT_TRUE(exists_nofollow(d / ".hidden/junk"));
  EXPECT_TRUE(exists_nofollow(outside / "junk"));
  EXPECT_TRUE(has(purge.out, "in all, 3 directories: 3 valid files (1 m4a, 1 flac, 1 ogg), 8.0 KB; 2 purged"))
      << purge.out;
}

// ---- Version, the other commands, help ----------------------------------

TEST(ToolFrame, VersionAndAbiCheck) {
  ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qelm-cache 1.0.0\nlibrary 1.0.0, ABI 1, libvantrel-dulmora-offline-cache-model.so\n");

  TempDir d;
  write_file(d / "junk", bytes_of("junk"), 10);
  const RunOptions other_abi{"", "", {"LD_PRELOAD=" QELM_ABI_SHIM_PATH, asan_after_preload()}};
  for (const auto &args : {std::vector<std::string>{"--version"}, {"scan", d.path(), "--purge", "--yes"}}) {
    ToolRun r = run(args, other_abi);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "qelm-cache: the loaded libvantrel-dulmora-offline-cache-model.so has ABI 2, but this tool was built "
              "for ABI 1; use the tool and the library of one build\n");
  }
  EXPECT_TRUE(exists_nofollow(d / "junk"));
}

TEST(ToolFrame, NamesSizesSelftest) {
  ToolRun names = run({"name", "https://h.example/music/Song%20%232.m4a?v=1", "", "a%FF", "b%E2%80%AEc"});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.out, "Song #2.m4a\ntrack.m4a\na\\xFF\nb\\u{202E}c\n");
  ToolRun sizes = run({"size", "0", "1536", "15369751", "9223372036854775807"});
  EXPECT_EQ(sizes.status, 0);
  EXPECT_EQ(sizes.out, "0 B\n1.5 KB\n14.7 MB\n8589934592.00 GB\n");
  ToolRun selftest = run({"selftest"});
  EXPECT_EQ(selftest.status, 0);
  EXPECT_EQ(selftest.out, "self-test passed\n");
}

TEST(ToolFrame, HelpCoversEveryOptionAndMatchesTheReadme) {
  ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
      {"scan", {"--json", "--bytes", "--sort=", "--recursive", "--dry-run", "--purge", "--yes"}},
      {"check", {"--min-bytes=", "--recursive"}},
      {"name", {}},
      {"size", {}},
      {"selftest", {}},
  };
  for (const auto &cmd : options) {
    ToolRun own = run({cmd.first, "--help"});
    EXPECT_EQ(own.status, 0) << cmd.first;
    EXPECT_EQ(own.out.rfind("usage: qelm-cache " + cmd.first, 0), 0u) << own.out;
    EXPECT_TRUE(has(help.out, "\nqelm-cache " + cmd.first)) << cmd.first;
    for (const auto &opt : cmd.second) {
      EXPECT_TRUE(has(own.out, "  " + opt)) << cmd.first << " " << opt;
      EXPECT_TRUE(has(help.out, "  " + opt)) << opt;
    }
    EXPECT_TRUE(has(own.out, "Exit status: 0 done; 1 ")) << cmd.first;
  }
  EXPECT_TRUE(has(help.out, "qelm_validate_file"));
  EXPECT_TRUE(has(help.out, "qelm_scan_dir_json"));

  // The tool's page in docs/ shows exactly this text, as its first block.
  std::ifstream in(QELM_TOOL_DOC_PATH);
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const size_t open = doc.find("\n```\n");
  const size_t close = doc.find("\n```\n", open + 1);
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(doc.substr(open + 5, close + 1 - (open + 5)), help.out);
}
