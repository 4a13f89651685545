// The tool's table, its sort orders, --json, and the command line.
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

// ---- The table ---------------------------------------------------------

TEST(ToolTable, SortedRightAlignedWithTotals) {
  TempDir d;
  make_cache(d);
  struct Case {
    std::vector<std::string> options;
    std::string expected;
  };
  const Case cases[] = {
      {{},
       "   SIZE  FORMAT  NAME\n"
       " 2.0 KB  m4a     a.m4a\n"
       "14.7 MB  flac    b.flac\n"
       "2 valid files (1 m4a, 1 flac), 14.7 MB; 1 invalid file, 500 B\n"
       "also here: 1 subdirectory\n"},
      {{"--bytes"},
       "    SIZE  FORMAT  NAME\n"
       "    2048  m4a     a.m4a\n"
       "15369751  flac    b.flac\n"
       "2 valid files (1 m4a, 1 flac), 15371799 bytes; 1 invalid file, 500 bytes\n"
       "also here: 1 subdirectory\n"},
      {{"--sort=size"},
       "   SIZE  FORMAT  NAME\n"
       "14.7 MB  flac    b.flac\n"
       " 2.0 KB  m4a     a.m4a\n"
       "2 valid files (1 m4a, 1 flac), 14.7 MB; 1 invalid file, 500 B\n"
       "also here: 1 subdirectory\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"scan", d.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
  // An empty table is no table: the totals alone.
  ToolRun empty = run({"scan", d / "sub"});
  EXPECT_EQ(empty.out, "0 valid files; 0 invalid files\n");
  ToolRun nothing_to_purge = run({"scan", d / "sub", "--dry-run"});
  EXPECT_EQ(nothing_to_purge.out, "a purge would remove 0 files, 0 B; nothing was removed\n");
}

TEST(ToolTable, SortOrders) {
  TempDir d;
  // Byte order puts capitals and '_' before small letters, as LC_ALL=C ls does.
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"b.m4a", 4096}, {"B.m4a", 2048}, {"_x.m4a", 8192}, {"a.m4a", 2048}, {"Z.m4a", 3000}};
  for (const auto &f : files) write_file(d / f.first, header_for(QELM_FORMAT_M4A), f.second);
  auto names = [](const std::string &out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (has(line, "  m4a  ")) v.push_back(line.substr(line.rfind(' ') + 1));
    return v;
  };
  EXPECT_EQ(names(run({"scan", d.path()}).out),
            (std::vector<std::string>{"B.m4a", "Z.m4a", "_x.m4a", "a.m4a", "b.m4a"}));
  EXPECT_EQ(names(run({"scan", d.path(), "--sort", "name"}).out),
            (std::vector<std::string>{"B.m4a", "Z.m4a", "_x.m4a", "a.m4a", "b.m4a"}));
  EXPECT_EQ(names(run({"scan", d.path(), "--sort=size"}).out),
            (std::vector<std::string>{"_x.m4a", "b.m4a", "Z.m4a", "B.m4a", "a.m4a"}));
  // none: the library's order, which is the report's.
  std::vector<std::string> report_order;
  char *report = qelm_scan_dir_json(d.path().c_str(), 0);
  ASSERT_NE(report, nullptr);
  for (const char *p = report; (p = strstr(p, "\"name\":\"")) != nullptr;) {
    p += 8;
    report_order.emplace_back(p, strchr(p, '"'));
  }
  qelm_free(report);
  EXPECT_EQ(names(run({"scan", d.path(), "--sort=none"}).out), report_order);
}

TEST(ToolTable, JsonIsTheLibraryReport) {
  TempDir d;
  make_cache(d);
  write_file(d / "rlo\xE2\x80\xAEgnp.m4a", header_for(QELM_FORMAT_MP3), 4096);
  char *report = qelm_scan_dir_json(d.path().c_str(), 0);
  ASSERT_NE(report, nullptr);
  const std::string expected = std::string(report) + "\n";
  qelm_free(report);
  ToolRun r = run({"scan", "--json", d.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);  // byte for byte, the override included

  // On a terminal the same JSON value, with the override as a JSON escape.
  ToolRun tty = run_on_terminal({"scan", "--json", d.path()}, "");
  EXPECT_EQ(first_unseen(tty.out), "") << tty.out;
  EXPECT_TRUE(has(tty.out, "rlo\\u202egnp.m4a")) << tty.out;
  yyjson_doc *doc = yyjson_read(tty.out.data(), tty.out.size(), 0);
  ASSERT_NE(doc, nullptr) << tty.out;
  bool found = false;
  yyjson_val *f;
  size_t idx, max;
  yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), "files"), idx, max, f) {
    found = found || strcmp(yyjson_get_str(yyjson_obj_get(f, "name")), "rlo\xE2\x80\xAEgnp.m4a") == 0;
  }
  yyjson_doc_free(doc);
  EXPECT_TRUE(found);
}

// ---- Arguments ---------------------------------------------------------

TEST(ToolArguments, OptionsOperandsAndDoubleDash) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "-h", bytes_of("junk"), 500);
  write_file(d / "--help", bytes_of("junk"), 500);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // all of stdout, or a part of it when it ends in "..."
  };
  const std::string short_h = "-h: invalid: file below minimum size (500 bytes; at least 1024); a purge removes it\n";
  // Judged by another minimum than the scan's, a file's fate in a purge goes unsaid.
  const std::string unrecognized_h = "-h: invalid: unrecognized audio header\n";
  const Case cases[] = {
      // Among operands, -h and --help are names: `check *` checks every file.
      {{"check", "-h", "a.m4a"}, 1, short_h + "a.m4a: m4a\n"},
      {{"check", "a.m4a", "-h"}, 1, "a.m4a: m4a\n" + short_h},
      {{"check", "--help", "a.m4a"},
       1,
       "--help: invalid: file below minimum size (500 bytes; at least 1024); a purge removes it\n"
       "a.m4a: m4a\n"},
      {{"check", "--", "-h"}, 1, short_h},
      {{"check", "a.m4a", "--"}, 0, "a.m4a: m4a\n"},
      // Alone, or with options only, they ask for help.
      {{"check", "-h"}, 0, "usage: qelm-cache check..."},
      {{"check", "--recursive", "--help"}, 0, "usage: qelm-cache check..."},
      {{"scan", "--json", "-h"}, 0, "usage: qelm-cache scan..."},
      {{"-h"}, 0, "usage: qelm-cache COMMAND..."},
      // --opt=value and --opt value, before or after the operands.
      {{"check", "--min-bytes=100", "--", "-h"}, 1, unrecognized_h},
      {{"check", "--min-bytes", "100", "--", "-h"}, 1, unrecognized_h},
      {{"check", "--", "-h", "--min-bytes=100"}, 1, short_h},  // and "--min-bytes=100" is missing
      {{"check", "a.m4a", "--min-bytes=4096"},
       1,
       "a.m4a: invalid: file below minimum size (2048 bytes; at least 4096)\n"},
      {{"check", "a.m4a", "--min-bytes=1024"}, 0, "a.m4a: m4a\n"},
      {{"check", "--min-bytes=0", "a.m4a"}, 0, "a.m4a: m4a\n"},
      {{"name", "--", "-x"}, 0, "-x\n"},
      {{"size", "--", "0", "1536"}, 0, "0 B\n1.5 KB\n"},
      {{"scan", "--sort", "size", "--", "."}, 0, "  SIZE  FORMAT  NAME\n2.0 KB  m4a     a.m4a\n..."},
  };
  for (const Case &c : cases) {
    ToolRun r = run(c.args, {d.path(), "", {}});
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    EXPECT_EQ(r.status, c.status) << label << r.err;
    if (c.out.size() >= 3 && c.out.compare(c.out.size() - 3, 3, "...") == 0)
      EXPECT_EQ(r.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << label << "\n" << r.out;
    else
      EXPECT_EQ(r.out, c.out) << label;
  }
}

TEST(ToolArguments, UsageErrors) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  const std::string &dir = d.path();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--version", "extra"},
      {"-h", "scan"},
      {"scan"},
      {"scan", dir, dir},
      {"scan", "--bogus", dir},
      {"scan", "-x", dir},
      {"scan", dir, "--yes"},
      {"scan", dir, "--json=yes"},
      {"scan", dir, "--sort"},
      {"scan", dir, "--sort=date"},
      {"scan", dir, "--json", "--recursive"},
      {"scan", dir, "--json", "--dry-run"},
      {"scan", dir, "--json", "--sort=size"},  // --json is the report as it is: no table to shape
      {"scan", dir, "--json", "--sort", "name"},
      {"scan", dir, "--bytes", "--json"},
      {"scan", dir, "--dry-run", "--purge"},  // which of the two was meant?
      {"scan", dir, "--purge", "--dry-run", "--yes"},
      {"check"},
      {"check", "--min-bytes"},
      {"check", "a", "--min-bytes", "ten"},
      {"check", "a", "--min-bytes="},
      {"check", "a", "--min-bytes=-1"},
      {"check", "a", "--min-bytes", "-1"},
      {"check", "a", "--min-bytes=+5"},
      {"check", "a", "--recursive=1"},
      {"name"},
      {"size"},
      {"size", "12kb"},
      {"size", ""},
      {"size", "-5"},
      {"size", "-1"},
      {"size", "--", "-5"},
      {"size", "99999999999999999999"},
      {"selftest", "extra"},
  };
  for (const auto &args : cases) {
    ToolRun r = run(args);
    std::string label;
    for (const auto &a : args) label += a + " ";
    EXPECT_EQ(r.status, 2) << label << r.err;
    EXPECT_TRUE(has(r.err, "\nusage: qelm-cache ")) << label << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
  EXPECT_TRUE(exists_nofollow(d / "a.m4a"));

  // A negative number is a number the command refuses, not an option.
  for (const char *n : {"-1", "-5"}) {
    const ToolRun r = run({"size", n});
    EXPECT_TRUE(has(r.err, std::string("not a byte count (0 or more): '") + n + "'")) << r.err;
    EXPECT_FALSE(has(r.err, "unknown option")) << r.err;
  }
}
