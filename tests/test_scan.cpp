// The cache directory scan: what it lists, skips and removes, the report's
// exact text and its failure rows.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <limits.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include "fixtures.h"
#include "report.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

struct ScanResult {
  bool null;
  std::string text;
  std::string error;
};

ScanResult scan(const std::string &dir, int purge) {
  prime_last_error(QELM_ERR_STAT_FAILED);  // every path of a scan overwrites it
  char *out = qelm_scan_dir_json(dir.c_str(), purge);
  ScanResult r{out == nullptr, out != nullptr ? out : "", last_error()};
  qelm_free(out);
  return r;
}

// Entry names in the order in which the directory enumerates them.
std::vector<std::string> enumeration_order(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) names.push_back(e->d_name);
  if (d != nullptr) closedir(d);
  return names;
}

std::string report_text(uint64_t valid, uint64_t purged, int64_t total, const std::string &files) {
  return "{\"validCount\":" + std::to_string(valid) + ",\"purgedCount\":" + std::to_string(purged) +
         ",\"totalBytes\":" + std::to_string(total) + ",\"files\":[" + files + "]}";
}

const std::string kEmptyReport = "{\"validCount\":0,\"purgedCount\":0,\"totalBytes\":0,\"files\":[]}";

const Bytes kM4a = header_for(QELM_FORMAT_M4A);
const Bytes kMp3 = header_for(QELM_FORMAT_MP3);
const Bytes kHtml = bytes_of("<!DOCTYPE html>");

std::vector<ReportFile> sorted(std::vector<ReportFile> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The worked example: two valid files, one short file, a hidden file and a
// subdirectory.
void make_worked_example(const TempDir &d) {
  write_file(d / "a.m4a", kM4a, 2048);
  write_file(d / "junk.bin", Bytes(16, 'j'), 500);
  write_file(d / "b.mp3", kMp3, 4096);
  write_file(d / ".hidden", kHtml, 10);
  ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
}

std::string worked_example_files(const TempDir &d) {
  std::string files;
  for (const auto &name : enumeration_order(d.path())) {
    std::string obj;
    if (name == "a.m4a") obj = "{\"name\":\"a.m4a\",\"bytes\":2048,\"format\":\"m4a\"}";
    if (name == "b.mp3") obj = "{\"name\":\"b.mp3\",\"bytes\":4096,\"format\":\"mp3\"}";
    if (obj.empty()) continue;
    files += (files.empty() ? "" : ",") + obj;
  }
  return files;
}

}  // namespace

TEST(Scan, FailureRows) {
  struct Row {
    const char *what;
    const char *dir;
    const char *error;
  };
  TempDir d;
  write_file(d / "file", kM4a, 2048);
  std::string file = d / "file", missing = d / "missing";
  const Row rows[] = {{"empty", "", QELM_ERR_EMPTY_DIR_PATH},
                      {"missing", missing.c_str(), QELM_ERR_OPENDIR_FAILED},
                      {"regular file", file.c_str(), QELM_ERR_OPENDIR_FAILED}};
  for (const auto &row : rows) {
    for (int purge : {0, 1}) {
      ScanResult r = scan(row.dir, purge);
      EXPECT_TRUE(r.null) << row.what;
      EXPECT_EQ(r.error, row.error) << row.what;
    }
  }
  prime_last_error(QELM_ERR_STAT_FAILED);
  EXPECT_EQ(qelm_scan_dir_json(nullptr, 1), nullptr);
  EXPECT_EQ(last_error(), QELM_ERR_EMPTY_DIR_PATH);
  EXPECT_TRUE(exists_nofollow(file));
}

TEST(Scan, EmptyDirectoryGivesTheEmptyReport) {
  TempDir empty;
  for (int purge : {0, 1}) {
    ScanResult r = scan(empty.path(), purge);
    EXPECT_EQ(r.text, kEmptyReport);
    EXPECT_EQ(r.error, "");
  }
}

TEST(Scan, WorkedExampleByteForByte) {
  for (int purge : {1, 0}) {
    TempDir d;
    make_worked_example(d);
    std::string files = worked_example_files(d);
    ScanResult r = scan(d.path(), purge);
    EXPECT_EQ(r.text, report_text(2, purge ? 1 : 0, 6144, files)) << "purge " << purge;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(exists_nofollow(d / "junk.bin"), purge == 0);
    EXPECT_TRUE(exists_nofollow(d / ".hidden"));
    EXPECT_TRUE(exists_nofollow(d / "sub"));
    EXPECT_TRUE(parse_report(r.text.c_str()).ok);
  }
}

TEST(Scan, PurgeFlagValues) {
  for (int purge : {0, 1, 2, -1, INT32_MIN}) {
    TempDir d;
    make_worked_example(d);
    Report r = parse_report(scan(d.path(), purge).text.c_str());
    EXPECT_EQ(r.purged_count, purge != 0 ? 1u : 0u) << purge;
    EXPECT_EQ(exists_nofollow(d / "junk.bin"), purge == 0) << purge;
  }
}

// What a scan lists and what a purge removes, directory by directory.

namespace {

std::string fingerprint(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "absent";
  std::string fp = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size);
  if (S_ISREG(st.st_mode)) fp += ":" + read_all(path);
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    fp += ":" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return fp;
}

// Every entry below `dir` (links not followed), by its path relative to
// `dir`, with its fingerprint.
std::map<std::string, std::string> tree_of(const std::string &dir, const std::string &prefix = "") {
  std::map<std::string, std::string> out;
  for (const auto &name : enumeration_order(dir)) {
    if (name == "." || name == "..") continue;
    const std::string path = dir / name;
    out[prefix + name] = fingerprint(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const auto below = tree_of(path, prefix + name + "/");
      out.insert(below.begin(), below.end());
    }
  }
  return out;
}

void make_link(const TempDir &d, const char *target, const char *name) {
  ASSERT_EQ(symlink(target, (d / name).c_str()), 0) << name;
}

void make_dir(const TempDir &d, const char *name) { ASSERT_EQ(mkdir((d / name).c_str(), 0755), 0) << name; }

struct DirCase {
  const char *what;
  std::function<void(const TempDir &)> make;
  std::vector<ReportFile> listed;    // in any order
  std::vector<std::string> removed;  // by a purge; everything else stays as it was
};

const DirCase kDirCases[] = {
    {"sizes around the threshold",
     [](const TempDir &d) {
       write_file(d / "short.m4a", kM4a, 1023);
       write_file(d / "exact.m4a", kM4a, 1024);
       write_file(d / "empty.m4a", {}, 0);
       write_file(d / "head-only.m4a", kM4a, 12);
     },
     {{"exact.m4a", 1024, "m4a"}},
     {"short.m4a", "empty.m4a", "head-only.m4a"}},
    {"every format, with its name",
     [](const TempDir &d) {
       for (int fmt = 1; fmt <= QELM_FORMAT_LAST; fmt++)
         write_file(d / (std::string("t.") + qelm_format_name(fmt)), header_for(fmt), 1024 + fmt);
     },
     {{"t.m4a", 1025, "m4a"},
      {"t.mp3", 1026, "mp3"},
      {"t.aac", 1027, "aac"},
      {"t.flac", 1028, "flac"},
      {"t.ogg", 1029, "ogg"},
      {"t.wav", 1030, "wav"}},
     {}},
    {"hidden entries are never examined",
     [](const TempDir &d) {
       write_file(d / ".valid.m4a", kM4a, 4096);
       write_file(d / ".broken", kHtml, 4096);
       write_file(d / "..double", kHtml, 10);
       write_file(d / "seen.m4a", kM4a, 4096);
     },
     {{"seen.m4a", 4096, "m4a"}},
     {}},
    {"nothing but hidden entries and a subdirectory",
     [](const TempDir &d) {
       write_file(d / ".a.m4a", kM4a, 4096);
       write_file(d / ".junk", kHtml, 10);
       make_dir(d, "sub");
       write_file(d / "sub" / "inner.m4a", kM4a, 4096);
       write_file(d / "sub" / "junk", kHtml, 10);
     },
     {},
     {}},
    {"directories, FIFOs and sockets are never touched",
     [](const TempDir &d) {
       make_dir(d, "album");
       write_file(d / "album" / "x.m4a", kM4a, 4096);
       make_dir(d, "empty");
       ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
       make_socket(d / "sock");
     },
     {},
     {}},
    {"links are judged by their targets and removed, never their targets",
     [](const TempDir &d) {
       make_dir(d, "store");
       write_file(d / "store" / "good", kM4a, 3000);
       write_file(d / "store" / "bad", kHtml, 3000);
       write_file(d / "store" / "short", kM4a, 100);
       make_link(d, "store/good", "to-good");
       make_link(d, "to-good", "to-to-good");
       make_link(d, "store/bad", "to-bad");
       make_link(d, "store/short", "to-short");
       make_link(d, "store/none", "dangling");
       make_link(d, "store", "to-dir");
       make_link(d, "/dev/null", "to-device");
     },
     {{"to-good", 3000, "m4a"}, {"to-to-good", 3000, "m4a"}},
     {"to-bad", "to-short"}},
    {"every name of a file is judged",
     [](const TempDir &d) {
       write_file(d / "a.m4a", kM4a, 2048);
       ASSERT_EQ(link((d / "a.m4a").c_str(), (d / "a-again.m4a").c_str()), 0);
       write_file(d / "b.bin", kHtml, 2048);
       ASSERT_EQ(link((d / "b.bin").c_str(), (d / "b-again.bin").c_str()), 0);
     },
     {{"a.m4a", 2048, "m4a"}, {"a-again.m4a", 2048, "m4a"}},
     {"b.bin", "b-again.bin"}},
    {"an invalid file's name need not be UTF-8",
     [](const TempDir &d) {
       write_file(d / "caf\xE9.bin", kHtml, 2048);
       write_file(d / "ok.m4a", kM4a, 2048);
     },
     {{"ok.m4a", 2048, "m4a"}},
     {"caf\xE9.bin"}},
};

void PrintTo(const DirCase &c, std::ostream *os) { *os << c.what; }

class Directory : public ::testing::TestWithParam<DirCase> {};

}  // namespace

TEST_P(Directory, WhatIsListedAndWhatAPurgeRemoves) {
  const DirCase &c = GetParam();
  for (int purge : {0, 1}) {
    SCOPED_TRACE("purge " + std::to_string(purge));
    TempDir d;
    c.make(d);
    std::map<std::string, std::string> want = tree_of(d.path());
    ScanResult r = scan(d.path(), purge);
    EXPECT_EQ(r.error, "");
    Report rep = parse_report(r.text.c_str());
    EXPECT_EQ(sorted(rep.files), sorted(c.listed));
    int64_t total = 0;
    for (const auto &f : c.listed) total += f.bytes;
    EXPECT_EQ(rep.valid_count, c.listed.size());
    EXPECT_EQ(rep.total_bytes, total);
    EXPECT_EQ(rep.purged_count, purge ? c.removed.size() : 0u);
    if (purge)
      for (const auto &name : c.removed) want.erase(name);
    EXPECT_EQ(tree_of(d.path()), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Scan, Directory, ::testing::ValuesIn(kDirCases),
                         row_names(kDirCases, [](const DirCase &c) { return c.what; }));

TEST(Scan, TrailingSlashGivesTheSameReport) {
  TempDir d;
  make_worked_example(d);
  ScanResult plain = scan(d.path(), 0);
  ScanResult slash = scan(d.path() + "/", 0);
  ScanResult slashes = scan(d.path() + "//", 0);
  EXPECT_EQ(slash.text, plain.text);
  EXPECT_EQ(slashes.text, plain.text);
}

TEST(Scan, RelativeDirectoryPath) {
  TempDir d;
  write_file(d / "a.m4a", kM4a, 2048);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  ScanResult r = scan(".", 0);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(parse_report(r.text.c_str()).files, (std::vector<ReportFile>{{"a.m4a", 2048, "m4a"}}));
}

TEST(Scan, NamesAreEscapedAsJson) {
  struct Case {
    std::string name;
    std::string json;
  };
  const Case cases[] = {
      {"q\"uote", "q\\\"uote"},
      {"back\\slash", "back\\\\slash"},
      {"ctl\x01", "ctl\\u0001"},
      {"vt\x0B", "vt\\u000B"},
      {"us\x1F", "us\\u001F"},
      {"bs\x08 tab\t nl\n ff\x0C cr\r", "bs\\b tab\\t nl\\n ff\\f cr\\r"},
      {"del\x7F", "del\x7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\xB5 note", "\xF0\x9F\x8E\xB5 note"},
  };
  for (const auto &c : cases) {
    TempDir d;
    write_file(d / c.name, kM4a, 2048);
    ScanResult r = scan(d.path(), 0);
    EXPECT_EQ(r.text, report_text(1, 0, 2048, "{\"name\":\"" + c.json + "\",\"bytes\":2048,\"format\":\"m4a\"}"));
    Report parsed = parse_report(r.text.c_str());
    ASSERT_EQ(parsed.files.size(), 1u);
    EXPECT_EQ(parsed.files[0].name, c.name);
  }
}

// A listed name that is not UTF-8 leaves no report, after the walk and its
// removals. (The same byte in an invalid file's name does no harm: see
// WhatIsListedAndWhatAPurgeRemoves.)
TEST(Scan, NonUtf8ListedNameLeavesNoReport) {
  TempDir listed;
  write_file(listed / "caf\xE9.m4a", kM4a, 2048);
  write_file(listed / "junk", kHtml, 10);
  ScanResult r = scan(listed.path(), 1);
  EXPECT_TRUE(r.null);
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(exists_nofollow(listed / "junk"));
  EXPECT_TRUE(exists_nofollow(listed / "caf\xE9.m4a"));
}

TEST(Scan, LargeSizesAreWrittenInFull) {
  TempDir d;
  write_file(d / "big.m4a", kM4a, 5368709120);
  write_file(d / "small.mp3", kMp3, 2048);
  ScanResult r = scan(d.path(), 0);
  EXPECT_NE(r.text.find("\"bytes\":5368709120,"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\"totalBytes\":5368711168,"), std::string::npos) << r.text;
  EXPECT_EQ(parse_report(r.text.c_str()).total_bytes, 5368711168);
}

// Sparse files of the largest size exist on tmpfs; their sum saturates.
TEST(Scan, TotalBytesSaturates) {
  const char *shm = "/dev/shm";
  struct stat st;
  if (stat(shm, &st) != 0) GTEST_SKIP() << "no /dev/shm";
  std::unique_ptr<TempDir> on_shm;
  {
    const TmpdirFor tmpdir(shm);
    on_shm = std::make_unique<TempDir>();
  }
  const TempDir &d = *on_shm;
  int fd = open((d / "huge1.m4a").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  bool sparse_ok = write(fd, kM4a.data(), kM4a.size()) == 12 && ftruncate(fd, INT64_MAX) == 0;
  close(fd);
  if (!sparse_ok) GTEST_SKIP() << "file system refuses a file of INT64_MAX bytes";
  ASSERT_EQ(link((d / "huge1.m4a").c_str(), (d / "huge2.m4a").c_str()), 0);
  Report r = parse_report(scan(d.path(), 0).text.c_str());
  EXPECT_EQ(r.valid_count, 2u);
  EXPECT_EQ(r.total_bytes, INT64_MAX);
  EXPECT_EQ(r.files.size(), 2u);
}

// Entries whose full path exceeds the system's path limit are judged like
// any other: nothing builds that path.
TEST(Scan, EntriesBeyondThePathLimit) {
  TempDir d;
  std::string dir = d.path();
  const std::string part(200, 'd');
  while (dir.size() < 4000) {
    int parent = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    ASSERT_EQ(mkdirat(parent, part.c_str(), 0755), 0);
    close(parent);
    dir += "/" + part;
  }
  const std::string name = std::string(240, 'n') + ".m4a";
  const std::string junk = std::string(240, 'j') + ".bin";
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (const auto &[n, head, size] : {std::tuple{name, kM4a, int64_t{2048}}, std::tuple{junk, kHtml, int64_t{2048}}}) {
    int f = openat(fd, n.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(ftruncate(f, size), 0);
    close(f);
  }
  ASSERT_GT(dir.size() + 1 + name.size(), size_t{PATH_MAX});
  Report r = parse_report(scan(dir, 1).text.c_str());
  EXPECT_EQ(r.files, (std::vector<ReportFile>{{name, 2048, "m4a"}}));
  EXPECT_EQ(r.purged_count, 1u);
  EXPECT_NE(faccessat(fd, junk.c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0);
  close(fd);
}

// A file that could not be examined (no descriptor left) is neither listed
// nor removed, not even one whose size alone would judge it: a purge
// removes only a file it holds open.
TEST(Scan, PurgeRemovesOnlyWhatItJudged) {
  TempDir d;
  write_file(d / "good.m4a", kM4a, 4096);
  write_file(d / "html.bin", kHtml, 4096);
  write_file(d / "short.m4a", kM4a, 100);
  prime_last_error(QELM_ERR_STAT_FAILED);
  char *out = nullptr;
  std::string error;
  with_descriptors_left(1, [&] {  // room for the directory only
    out = qelm_scan_dir_json(d.path().c_str(), 1);
    error = last_error();
  });
  Report r = parse_report(out);
  qelm_free(out);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.valid_count, 0u);
  EXPECT_EQ(r.purged_count, 0u);
  EXPECT_TRUE(exists_nofollow(d / "good.m4a"));
  EXPECT_TRUE(exists_nofollow(d / "html.bin"));
  EXPECT_TRUE(exists_nofollow(d / "short.m4a"));
}

// A file that may not be read is invalid and is removed by a purge. Root
// reads every file, so as root the scan runs in a child without privileges.
TEST(Scan, UnreadableFileIsPurged) {
  TempDir d;
  write_file(d / "locked.m4a", kM4a, 4096);
  write_file(d / "open.m4a", kM4a, 4096);
  ASSERT_EQ(chmod((d / "locked.m4a").c_str(), 0), 0);
  const std::string text = as_unprivileged(d.path(), [&] {
    char *out = qelm_scan_dir_json(d.path().c_str(), 1);
    std::string report = out != nullptr ? out : "NULL";
    qelm_free(out);
    return report;
  });
  Report r = parse_report(text.c_str());
  EXPECT_EQ(r.files, (std::vector<ReportFile>{{"open.m4a", 4096, "m4a"}}));
  EXPECT_EQ(r.purged_count, 1u);
  EXPECT_FALSE(exists_nofollow(d / "locked.m4a"));
}

TEST(Scan, LeavesNoDescriptorOpen) {
  TempDir d;
  make_worked_example(d);
  write_file(d / "caf\xE9.m4a", kM4a, 2048);  // no report: the failure path
  TempDir clean;
  make_worked_example(clean);
  std::set<int> before = open_fds();
  for (const std::string &dir : {d.path(), clean.path(), d / "missing", std::string()})
    for (int purge : {0, 1}) qelm_free(qelm_scan_dir_json(dir.c_str(), purge));
  EXPECT_EQ(open_fds(), before);
}

// ---- Data safety over random cache directories --------------------------

namespace {

enum class Kind {
  kValid,
  kShort,
  kUnrecognized,
  kHidden,
  kSubdir,
  kFifo,
  kLinkValid,
  kLinkInvalid,
  kLinkDangling,
  kLinkDir
};

struct Entry {
  std::string name;
  Kind kind;
  int64_t size;
  int fmt;
};

}  // namespace

TEST(ScanProperty, PurgeRemovesExactlyTheVisibleInvalidFiles) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 60; round++) {
    TempDir d;
    ASSERT_EQ(mkdir((d / ".store").c_str(), 0755), 0);
    write_file(d / ".store" / "valid", header_for(1 + static_cast<int>(rng() % 6)), 2048);
    write_file(d / ".store" / "invalid", kHtml, 2048);
    std::vector<Entry> entries;
    const int count = 1 + static_cast<int>(rng() % 25);
    for (int i = 0; i < count; i++) {
      Kind kind = static_cast<Kind>(rng() % 10);
      std::string name = (kind == Kind::kHidden ? "." : "") + std::string("e") + std::to_string(i) +
                         (rng() % 2 ? " with space" : "") + (rng() % 3 == 0 ? "\xC3\xA9" : "");
      std::string path = d / name;
      int fmt = 1 + static_cast<int>(rng() % 6);
      int64_t size = 0;
      switch (kind) {
        case Kind::kValid:
          size = 1024 + static_cast<int64_t>(rng() % 5000);
          write_file(path, header_for(fmt), size);
          break;
        case Kind::kShort:
          size = static_cast<int64_t>(rng() % 1024);
          write_file(path, header_for(fmt), size);
          break;
        case Kind::kUnrecognized:
          size = 1024 + static_cast<int64_t>(rng() % 5000);
          write_file(path, kHtml, size);
          break;
        case Kind::kHidden:
          write_file(path, rng() % 2 ? kHtml : header_for(fmt), 4096);
          break;
        case Kind::kSubdir:
          ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
          write_file(path + "/inner", kHtml, 10);
          break;
        case Kind::kFifo:
          ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
          break;
        case Kind::kLinkValid:
          ASSERT_EQ(symlink(".store/valid", path.c_str()), 0);
          size = 2048;
          break;
        case Kind::kLinkInvalid:
          ASSERT_EQ(symlink(".store/invalid", path.c_str()), 0);
          break;
        case Kind::kLinkDangling:
          ASSERT_EQ(symlink(".store/none", path.c_str()), 0);
          break;
        case Kind::kLinkDir:
          ASSERT_EQ(symlink(".store", path.c_str()), 0);
          break;
      }
      entries.push_back({name, kind, size, fmt});
    }
    std::map<std::string, std::string> before;
    for (const auto &name : enumeration_order(d.path()))
      if (name != "." && name != "..") before[name] = fingerprint(d / name);
    const std::string store_valid = fingerprint(d / ".store" / "valid");
    const std::string store_invalid = fingerprint(d / ".store" / "invalid");

    Report r = parse_report(scan(d.path(), 1).text.c_str());

    std::vector<ReportFile> want;
    uint64_t want_purged = 0;
    int64_t want_total = 0;
    for (const auto &e : entries) {
      const bool listed = e.kind == Kind::kValid || e.kind == Kind::kLinkValid;
      const bool removed = e.kind == Kind::kShort || e.kind == Kind::kUnrecognized || e.kind == Kind::kLinkInvalid;
      if (listed) {
        int fmt = e.kind == Kind::kValid ? e.fmt : qelm_validate_file((d / ".store" / "valid").c_str(), 0);
        want.push_back({e.name, e.size, qelm_format_name(fmt)});
        want_total += e.size;
      }
      if (removed) {
        want_purged++;
        EXPECT_FALSE(exists_nofollow(d / e.name)) << "round " << round << ": " << e.name << " should be gone";
      } else {
        EXPECT_EQ(fingerprint(d / e.name), before[e.name]) << "round " << round << ": " << e.name << " changed";
      }
    }
    EXPECT_EQ(fingerprint(d / ".store" / "valid"), store_valid);
    EXPECT_EQ(fingerprint(d / ".store" / "invalid"), store_invalid);
    EXPECT_EQ(sorted(r.files), sorted(want)) << "round " << round;
    EXPECT_EQ(r.valid_count, want.size()) << "round " << round;
    EXPECT_EQ(r.purged_count, want_purged) << "round " << round;
    EXPECT_EQ(r.total_bytes, want_total) << "round " << round;
  }
}

// ---- Leftovers of interrupted removals ------------------------------------

namespace {

// Who began the removal that a hidden name is left from, and when.
enum class Owner {
  kGone,        // a process that has ended
  kLive,        // a process that is alive (pid 1), now
  kLiveOld,     // the same, longer ago than any removal takes
  kSelf,        // this process, now: a removal in progress on another thread
  kSelfOld,     // this process, longer ago than any removal takes
  kSelfFuture,  // this process, by a clock that was set back since
};

// The start time of the process `pid`: field 22 of /proc/<pid>/stat,
// counted after the command name's closing parenthesis.
std::string start_time_of(int64_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int n = 3; n <= 22; n++) fields >> field;
  return field;
}

// The ways a removal leaves an entry: in a removal directory of its own, or
// (a library of the first release) under a hidden name of its own.
enum class Format { kDirectory, kEntry };

// The hidden name that a removal of `owner` gives an entry named `name`:
// "<removal directory>/<name>", or the entry's own hidden name.
std::string hidden_name_of(Owner owner, const std::string &name, Format format) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t pid = getpid(), start = now;
  switch (owner) {
    case Owner::kGone:
      pid = ended_process();
      break;
    case Owner::kLive:
      pid = 1;
      break;
    case Owner::kLiveOld:
      pid = 1;
      start = now - QELM_LEFTOVER_AGE_SECONDS - 60;
      break;
    case Owner::kSelf:
      break;
    case Owner::kSelfOld:
      start = now - QELM_LEFTOVER_AGE_SECONDS - 60;
      break;
    case Owner::kSelfFuture:
      start = now + QELM_LEFTOVER_AGE_SECONDS + 60;
      break;
  }
  if (format == Format::kEntry)
    return QELM_HIDDEN_PREFIX + std::to_string(pid) + "-7-" + std::to_string(start) + "123456789-3-" + name;
  const std::string process_start = owner == Owner::kGone ? "1" : start_time_of(pid);
  return QELM_HIDDEN_PREFIX + std::to_string(pid) + "-" + process_start + "-7-" + std::to_string(start) + "123456789/" +
         name;
}

struct LeftoverCase {
  const char *what;
  Owner owner;
  const char *name;  // the name the hidden entry carries
  std::function<void(const TempDir &, const std::string &hidden)> make;
  const char *back_as;  // where a purge puts it: nullptr removed, "" left as it is
  uint64_t purged;
};

const LeftoverCase kLeftoverCases[] = {
    {"an invalid file of an ended process is removed", Owner::kGone, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kHtml, 4096); }, nullptr, 1},
    {"a short file of an ended process is removed", Owner::kGone, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kM4a, 100); }, nullptr, 1},
    {"a valid file of an ended process comes back", Owner::kGone, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kM4a, 4096); }, "song.m4a", 0},
    {"a valid file whose name was taken comes back next to it", Owner::kGone, "song.m4a",
     [](const TempDir &d, const std::string &h) {
       write_file(d / h, kM4a, 4096);
       write_file(d / "song.m4a", kMp3, 2048);
     },
     "song (1).m4a", 0},
    {"a valid file already back under its name loses the hidden one", Owner::kGone, "song.m4a",
     [](const TempDir &d, const std::string &h) {
       write_file(d / "song.m4a", kM4a, 4096);
       ASSERT_EQ(link((d / "song.m4a").c_str(), (d / h).c_str()), 0);
     },
     "song.m4a", 0},
    {"a directory of an ended process comes back with what it holds", Owner::kGone, "album",
     [](const TempDir &d, const std::string &h) {
       make_dir(d, h.c_str());
       write_file(d / h / "x.m4a", kM4a, 4096);
     },
     "album", 0},
    {"a dangling link of an ended process comes back", Owner::kGone, "song.m4a",
     [](const TempDir &d, const std::string &h) { make_link(d, "nowhere", h.c_str()); }, "song.m4a", 0},
    {"a link to an invalid file of an ended process is removed, not its target", Owner::kGone, "song.m4a",
     [](const TempDir &d, const std::string &h) {
       write_file(d / ".target", kHtml, 4096);
       make_link(d, ".target", h.c_str());
     },
     nullptr, 1},
    {"an invalid file of this process, older than a removal takes, is removed", Owner::kSelfOld, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kHtml, 4096); }, nullptr, 1},
    {"a valid file of this process, older than a removal takes, comes back", Owner::kSelfOld, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kM4a, 4096); }, "song.m4a", 0},
    {"a valid file dated after the clock by more than a removal takes comes back", Owner::kSelfFuture, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kM4a, 4096); }, "song.m4a", 0},
    {"a valid file of a live process, older than a removal takes, comes back", Owner::kLiveOld, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kM4a, 4096); }, "song.m4a", 0},
    {"a removal in progress in this process is left alone", Owner::kSelf, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kHtml, 4096); }, "", 0},
    {"a removal in progress in a live process is left alone", Owner::kLive, "song.m4a",
     [](const TempDir &d, const std::string &h) { write_file(d / h, kM4a, 4096); }, "", 0},
};

void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.what; }

class Leftover : public ::testing::TestWithParam<LeftoverCase> {};

// `tree` with the entry `from` and everything below it moved to `to`.
std::map<std::string, std::string> moved(const std::map<std::string, std::string> &tree, const std::string &from,
                                         const std::string &to) {
  std::map<std::string, std::string> out;
  for (const auto &[path, fp] : tree) {
    if (path == from || path.rfind(from + "/", 0) == 0) {
      if (!to.empty()) out[to + path.substr(from.size())] = fp;
    } else {
      out[path] = fp;
    }
  }
  return out;
}

}  // namespace

// A purging scan finishes or undoes a removal that was interrupted (its
// process killed, or its disk failing): the hidden entry is judged like any
// other, an invalid file removed and counted, anything else given back
// under the name the hidden name carries. Only a hidden name that no
// removal in progress can own is touched; a scan that does not purge
// touches none, and no scan lists one.
TEST_P(Leftover, APurgeFinishesOrUndoesAnInterruptedRemoval) {
  const LeftoverCase &c = GetParam();
  for (const Format format : {Format::kDirectory, Format::kEntry})
    for (int purge : {0, 1}) {
      SCOPED_TRACE(std::string(format == Format::kDirectory ? "a removal directory" : "a hidden entry") + ", purge " +
                   std::to_string(purge));
      TempDir d;
      const std::string hidden = hidden_name_of(c.owner, c.name, format);
      const std::string dir = format == Format::kDirectory ? hidden.substr(0, hidden.find('/')) : "";
      if (!dir.empty()) make_dir(d, dir.c_str());
      c.make(d, hidden);
      const std::map<std::string, std::string> before = tree_of(d.path());
      Report rep = parse_report(scan(d.path(), purge).text.c_str());
      EXPECT_TRUE(rep.ok);
      for (const auto &f : rep.files) EXPECT_NE(f.name, hidden);
      std::map<std::string, std::string> want = before;
      if (purge && c.back_as == nullptr) want = moved(before, hidden, "");
      if (purge && c.back_as != nullptr && c.back_as[0] != '\0') want = moved(before, hidden, c.back_as);
      // A removal directory goes once it is emptied.
      if (purge && !dir.empty() && (c.back_as == nullptr || c.back_as[0] != '\0')) want.erase(dir);
      EXPECT_EQ(tree_of(d.path()), want);
      EXPECT_EQ(rep.purged_count, purge ? c.purged : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Scan, Leftover, ::testing::ValuesIn(kLeftoverCases),
                         row_names(kLeftoverCases, [](const LeftoverCase &c) { return c.what; }));

// A name that qelm_safe_filename() makes is never taken for a removal's:
// a download saved under it stays where it is, whatever the URL.
TEST(Scan, ASafeNameIsNeverARemovalsOwn) {
  const std::string ended = std::to_string(ended_process());
  struct Case {
    std::string url, name;
  };
  const Case cases[] = {
      {"https://x/.qelm-1-1-1-1-song.mp3", "_qelm-1-1-1-1-song.mp3"},
      {"https://x/.qelm-" + ended + "-1-1-1-song.mp3", "_qelm-" + ended + "-1-1-1-song.mp3"},
      {"https://x/%2Eqelm-" + ended + "-1-1-1-song.mp3", "_qelm-" + ended + "-1-1-1-song.mp3"},
      {"https://x/.qelm-" + ended + "-1-1-1", "_qelm-" + ended + "-1-1-1"},
      {"https://x/.qelm-", "_qelm-"},
      {"https://x/.qelmx-1-1-1-1-song.mp3", ".qelmx-1-1-1-1-song.mp3"},  // another prefix: as it is
      {"https://x/.hidden.mp3", ".hidden.mp3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    char *name = qelm_safe_filename(c.url.c_str());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), c.name);
    TempDir d;  // one each: FAT through FUSE (fusefat) refuses a second long name of the same short name
    write_file(d / name, kMp3, 4096);
    qelm_free(name);
    const auto before = tree_of(d.path());
    Report rep = parse_report(scan(d.path(), 1).text.c_str());
    EXPECT_EQ(rep.purged_count, 0u);
    EXPECT_EQ(tree_of(d.path()), before);
  }
}

// Hidden names that only look like a removal's are never touched.
TEST(Scan, HiddenNamesThatAreNotARemovalsAreNeverTouched) {
  const std::string ended = std::to_string(ended_process());
  const std::string names[] = {
      ".qelm-" + ended + "-1-1-1",                              // no name to come back under
      ".qelm-" + ended + "-1-1-1-",                             // an empty name
      ".qelm-" + ended + "-1-1-1-.hidden",                      // a hidden name
      ".qelm-" + ended + "-x-1-1-song.m4a",                     // not a number
      ".qelm-" + ended + "-1-1-song.m4a",                       // a field missing
      ".qelm-0-1-1-1-song.m4a",                                 // no process
      ".qelm-" + ended + "-1-12345678901234567890-1-song.m4a",  // a number too long
      ".qelm" + ended + "-1-1-1-song.m4a",                      // another prefix
  };
  TempDir d;
  for (const auto &n : names) write_file(d / n, kHtml, 4096);
  const auto before = tree_of(d.path());
  Report rep = parse_report(scan(d.path(), 1).text.c_str());
  EXPECT_EQ(rep.purged_count, 0u);
  EXPECT_EQ(tree_of(d.path()), before);
}
