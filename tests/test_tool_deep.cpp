// qelm-cache's deep check run as a program: check --deep and scan --deep
// on a small cache of crafted files (one of each verdict), their exit
// status, their JSON, the options they refuse, and the examples of
// docs/tool.md held against what the tool prints.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <fstream>
#include <map>
#include <sstream>

#include "fixtures.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The tool run in `cwd` with `args` (each quoted), its output in files.
ToolRun run_tool(const std::string &cwd, const std::vector<std::string> &args) {
  TempDir out;
  std::string cmd = "cd " + quoted(cwd) + " && " + quoted(QELM_TOOL_PATH);
  for (const auto &a : args) cmd += " " + quoted(a);
  cmd += " >" + quoted(out / "out") + " 2>" + quoted(out / "err") + " </dev/null";
  ToolRun r;
  const int raw = system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_all(out / "out");
  r.err = read_all(out / "err");
  return r;
}

void put_le32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void put_be32(Bytes &b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A WAV of `data` bytes of silence.
Bytes wav(uint32_t data) {
  Bytes b(44 + data, 0);
  memcpy(b.data(), "RIFF\0\0\0\0WAVEfmt ", 16);
  put_le32(b, 4, 36 + data);
  const uint8_t fmt[] = {16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
  memcpy(b.data() + 16, fmt, sizeof fmt);
  memcpy(b.data() + 36, "data", 4);
  put_le32(b, 40, data);
  return b;
}

void box(Bytes &b, const char *type, uint32_t size, uint32_t body) {
  put_be32(b, size);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body, 0);
}

// ftyp, moov, and an mdat whose size says `mdat_size` over a body of
// `body` bytes.
Bytes m4a(uint32_t mdat_size, uint32_t body) {
  Bytes b;
  box(b, "ftyp", 24, 16);
  box(b, "moov", 108, 100);
  box(b, "mdat", mdat_size, body);
  return b;
}

struct CacheFile {
  const char *name;
  Bytes bytes;
};

// One file of each verdict, and one the library finds invalid.
std::vector<CacheFile> cache_files() {
  Bytes broken = m4a(8 + 4000, 4000);
  broken[24 + 3] = 7;  // moov's size below its own header
  Bytes live = wav(20000);
  put_le32(live, 4, 0xFFFFFFFF);
  put_le32(live, 40, 0xFFFFFFFF);
  return {
      {"01-intro.wav", wav(40000)}, {"02-cut.m4a", m4a(8 + 200000, 60000)}, {"03-broken.m4a", broken},
      {"04-live.wav", live},        {"05-page.html", Bytes(2000, '<')},
  };
}

void make_cache(const std::string &dir) {
  mkdir(dir.c_str(), 0755);
  for (const auto &f : cache_files()) write_file(dir + "/" + f.name, f.bytes, static_cast<int64_t>(f.bytes.size()));
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct Case {
  const char *name;
  std::vector<std::string> args;  // run in a directory that holds cache/
  int status;
  std::vector<std::string> out;  // parts of stdout, in this order
  const char *err;               // a part of stderr, or ""
};
// By name: gtest would otherwise print the bytes of the row, padding too.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const std::vector<Case> kCases = {
    {"check without deep lets the cut file through", {"check", "cache/02-cut.m4a"}, 0, {"cache/02-cut.m4a: m4a\n"}, ""},
    {"check deep complete", {"check", "--deep", "cache/01-intro.wav"}, 0, {"cache/01-intro.wav: wav, complete\n"}, ""},
    {"check deep truncated",
     {"check", "--deep", "cache/02-cut.m4a"},
     1,
     {"cache/02-cut.m4a: m4a, truncated: 58.7 KB of at least 195.4 KB (the mdat box runs past the end)\n"},
     ""},
    {"check deep damaged",
     {"check", "--deep", "cache/03-broken.m4a"},
     1,
     {"cache/03-broken.m4a: m4a, damaged: box size below its header at 24\n"},
     ""},
    {"check deep not checked",
     {"check", "--deep", "cache/04-live.wav"},
     0,
     {"cache/04-live.wav: wav, not checked: its sizes were never written"},
     ""},
    {"check deep on an invalid file says what it says without",
     {"check", "--deep", "cache/05-page.html"},
     1,
     {"cache/05-page.html: invalid: unrecognized audio header; a purge removes it\n"},
     ""},
    {"check deep, options after the operand", {"check", "cache/01-intro.wav", "--deep"}, 0, {", complete\n"}, ""},
    {"check deep json", {"check", "--deep", "--json", "cache/02-cut.m4a"}, 1, {"{\"path\":\"cache/02-cut.m4a\""}, ""},
    {"check json without deep", {"check", "--json", "cache/01-intro.wav"}, 2, {}, "--json goes with --deep"},
    {"scan deep",
     {"scan", "--deep", "cache"},
     1,
     {"FORMAT  DEEP CHECK", "deep check: 1 of 4 valid files is truncated; 1 is damaged; 1 was not checked\n"},
     ""},
    {"scan deep refuses dry run", {"scan", "--deep", "--dry-run", "cache"}, 2, {}, "--deep checks the valid files"},
    {"scan deep refuses purge",
     {"scan", "--deep", "--purge", "--yes", "cache"},
     2,
     {},
     "--deep checks the valid files"},
    {"scan without deep has no column", {"scan", "cache"}, 0, {"FORMAT  NAME"}, ""},
};

class DeepRuns : public ::testing::TestWithParam<Case> {};

TEST_P(DeepRuns, StatusAndOutput) {
  TempDir d;
  make_cache(d / "cache");
  const ToolRun r = run_tool(d.path(), GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
  size_t from = 0;
  for (const auto &part : GetParam().out) {
    const size_t at = r.out.find(part, from);
    EXPECT_NE(at, std::string::npos) << "no '" << part << "' in:\n" << r.out.substr(from);
    if (at != std::string::npos) from = at + part.size();
  }
  EXPECT_TRUE(has(r.err, GetParam().err)) << r.err;
  // Nothing was removed, whatever the verdicts.
  for (const auto &f : cache_files()) EXPECT_EQ(access((d / "cache/" + f.name).c_str(), F_OK), 0) << f.name;
}

INSTANTIATE_TEST_SUITE_P(Tool, DeepRuns, ::testing::ValuesIn(kCases),
                         row_names(kCases, [](const Case &c) { return std::string(c.name); }));

yyjson_doc *json_of(const std::string &line) { return yyjson_read(line.data(), line.size(), 0); }

TEST(DeepJson, CheckGivesAnObjectPerFile) {
  TempDir d;
  make_cache(d / "cache");
  const ToolRun r = run_tool(d.path(), {"check", "--deep", "--json", "cache"});
  EXPECT_EQ(r.status, 1);
  std::istringstream lines(r.out);
  std::string line;
  std::map<std::string, std::string> verdicts;
  while (std::getline(lines, line)) {
    yyjson_doc *doc = json_of(line);
    ASSERT_NE(doc, nullptr) << line;
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *path = yyjson_get_str(yyjson_obj_get(root, "path"));
    const char *deep = yyjson_get_str(yyjson_obj_get(root, "deep"));
    ASSERT_NE(path, nullptr);
    verdicts[path] = deep != nullptr ? deep : "(null)";
    if (std::string(path) == "cache/02-cut.m4a") {
      EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "heldBytes")), 60000 + 140);
      EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "promisedBytes")), 140 + 200000);
      EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "promise")), "at least");
      EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "text")),
                   "truncated: 58.7 KB of at least 195.4 KB (the mdat box runs past the end)");
      // The box headers only: the first and the mdat's.
      EXPECT_GT(yyjson_get_uint(yyjson_obj_get(root, "bytesRead")), 0u);
      EXPECT_LE(yyjson_get_uint(yyjson_obj_get(root, "bytesRead")), 2048u);
    }
    if (std::string(path) == "cache/03-broken.m4a") {
      EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(root, "at")), 24);
    }
    yyjson_doc_free(doc);
  }
  const std::map<std::string, std::string> expected = {{"cache/01-intro.wav", "complete"},
                                                       {"cache/02-cut.m4a", "truncated"},
                                                       {"cache/03-broken.m4a", "damaged"},
                                                       {"cache/04-live.wav", "not checked"},
                                                       {"cache/05-page.html", "(null)"}};
  EXPECT_EQ(verdicts, expected);
}

TEST(DeepJson, ScanAddsALineAfterTheLibrarysReport) {
  TempDir d;
  make_cache(d / "cache");
  const ToolRun plain = run_tool(d.path(), {"scan", "--json", "cache"});
  const ToolRun r = run_tool(d.path(), {"scan", "--deep", "--json", "cache"});
  EXPECT_EQ(r.status, 1);
  const size_t first_end = r.out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  // The report is the library's, as without --deep.
  EXPECT_EQ(r.out.substr(0, first_end + 1), plain.out);
  const std::string second = r.out.substr(first_end + 1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.find('\n'), second.size() - 1);
  yyjson_doc *doc = json_of(second);
  ASSERT_NE(doc, nullptr) << second;
  yyjson_val *root = yyjson_doc_get_root(doc);
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(root, "deep")), 4u);
  EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "truncatedCount")), 1u);
  EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "damagedCount")), 1u);
  EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "notCheckedCount")), 1u);
  yyjson_doc_free(doc);
}

TEST(DeepCheck, RecursiveReachesSubdirectories) {
  TempDir d;
  make_cache(d / "cache");
  make_cache(d / "cache/more");
  const ToolRun flat = run_tool(d.path(), {"check", "--deep", "cache"});
  const ToolRun deep = run_tool(d.path(), {"check", "--deep", "--recursive", "cache"});
  EXPECT_FALSE(has(flat.out, "cache/more/02-cut.m4a: m4a, truncated"));
  EXPECT_TRUE(has(deep.out, "cache/more/02-cut.m4a: m4a, truncated")) << deep.out;
  EXPECT_EQ(deep.status, 1);
}

// docs/tool.md shows the deep check on this very cache: each "$ qelm-cache
// ..." line of its example is run, and what follows it, up to the next
// command or the block's end, is what it prints.
TEST(DeepDocs, ExamplesAreTheToolsOutput) {
  std::ifstream in(QELM_TOOL_DOC_PATH);
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const std::string mark =
      "<!-- the deep check's example, held against the tool by tests/test_tool_deep.cpp -->\n```\n";
  const size_t open = doc.find(mark);
  ASSERT_NE(open, std::string::npos);
  const size_t start = open + mark.size();
  const size_t close = doc.find("```\n", start);
  ASSERT_NE(close, std::string::npos);
  std::istringstream block(doc.substr(start, close - start));
  TempDir d;
  make_cache(d / "cache");
  std::vector<std::pair<std::string, std::string>> commands;
  std::string line;
  while (std::getline(block, line)) {
    if (line.rfind("$ qelm-cache ", 0) == 0)
      commands.emplace_back(line.substr(13), "");
    else if (!commands.empty())
      commands.back().second += line + "\n";
  }
  ASSERT_GE(commands.size(), 2u);
  for (const auto &c : commands) {
    std::vector<std::string> args;
    std::istringstream words(c.first);
    std::string w;
    while (words >> w) args.push_back(w);
    const ToolRun r = run_tool(d.path(), args);
    EXPECT_EQ(r.out, c.second) << "qelm-cache " << c.first;
  }
}

}  // namespace
