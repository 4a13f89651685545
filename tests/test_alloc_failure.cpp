// Makes allocations inside one library call fail, for every n until the
// call completes untouched, in two modes: only the n-th allocation fails (a
// transient shortage), or every one from the n-th on (memory stays
// exhausted). Checks the outcome of each run. The allocator replaces malloc
// for the whole process and is armed only around the call under test; not
// built with the sanitizers, which own malloc.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "alloc_hook.h"
#include "fixtures.h"
#include "report.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

// Where a call's string result is copied while the allocator is armed
// (a std::string would allocate).
char g_copy[1 << 16];
bool g_copy_null;

void keep(char *out) {
  g_copy_null = out == nullptr;
  g_copy[0] = '\0';
  if (out != nullptr) snprintf(g_copy, sizeof g_copy, "%s", out);
  qelm_free(out);
}

using qelm_alloc::Mode;

// Runs `call` with allocations failing from the n-th on (kFailFrom) or
// only the n-th (kFailOnce), n = 1, 2, ... until a run completes without an
// injected failure, in both modes; `check` judges each run after the
// call's results are released. Returns the number of allocations of the
// undisturbed call.
long sweep(const std::function<void()> &setup, const std::function<void()> &call,
           const std::function<void(long n, bool failed)> &check) {
  long calls = 0;
  for (Mode mode : {Mode::kFailOnce, Mode::kFailFrom}) {
    SCOPED_TRACE(mode == Mode::kFailOnce ? "the n-th allocation fails" : "allocations fail from the n-th on");
    for (long n = 1;; n++) {
      setup();
      const std::set<int> fds = open_fds();
      qelm_alloc::arm(mode, n);
      call();  // results are released inside, while still armed
      qelm_alloc::disarm();
      const qelm_alloc::Stats st = qelm_alloc::stats();
      calls = st.calls;
      EXPECT_FALSE(st.overflow);
      EXPECT_EQ(st.live, 0u) << "allocation left live with failure at " << n;
      EXPECT_EQ(open_fds(), fds) << "descriptor left open with failure at " << n;
      check(n, st.failed);
      if (!st.failed) break;
      if (n > 100000) {
        ADD_FAILURE() << "sweep does not end";
        break;
      }
    }
  }
  return calls;
}

}  // namespace

namespace {

struct UrlCase {
  const char *what;
  const char *url;
};

const std::string kLongUrl = "https://h.example/" + std::string(400, 'a') + ".mp3";

const UrlCase kUrlCases[] = {
    {"NULL", nullptr},
    {"empty", ""},
    {"slash", "/"},
    {"query only", "?x"},
    {"escapes and query", "https://h.example/a/Song%20%232.m4a?v=1"},
    {"dot dot segment", "x/.."},
    {"escaped dot and space", "a/%2E%20"},
    {"directory", "https://h.example/dir/"},
    {"long segment", kLongUrl.c_str()},
};

void PrintTo(const UrlCase &c, std::ostream *os) { *os << (c.url != nullptr ? c.url : "NULL"); }

class AllocFailureName : public testing::TestWithParam<UrlCase> {};

}  // namespace

TEST_P(AllocFailureName, SafeFilename) {
  const char *url = GetParam().url;
  char *ref = qelm_safe_filename(url);
  ASSERT_NE(ref, nullptr);
  const std::string want = ref;
  qelm_free(ref);
  long allocations = sweep([] { prime_last_error(QELM_ERR_STAT_FAILED); }, [&] { keep(qelm_safe_filename(url)); },
                           [&](long n, bool failed) {
                             if (failed)
                               EXPECT_TRUE(g_copy_null) << url << " n=" << n;
                             else
                               EXPECT_EQ(std::string(g_copy), want) << url;
                             EXPECT_EQ(last_error(), QELM_ERR_STAT_FAILED) << url << " n=" << n;
                           });
  EXPECT_EQ(allocations, 1) << "exactly one allocation per call: " << (url ? url : "NULL");
}

INSTANTIATE_TEST_SUITE_P(Urls, AllocFailureName, testing::ValuesIn(kUrlCases),
                         row_names(kUrlCases, [](const UrlCase &c) { return c.what; }));

TEST(AllocFailure, Selftest) {
  int result = -1;
  sweep([] { prime_last_error(QELM_ERR_NOT_REGULAR); }, [&] { result = qelm_selftest(); },
        [&](long n, bool failed) {
          EXPECT_EQ(result, failed ? 4 : 0) << "n=" << n;
          EXPECT_EQ(last_error(), QELM_ERR_NOT_REGULAR);
        });
}

TEST(AllocFailure, ValidateFileAllocatesNothing) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "short", header_for(QELM_FORMAT_M4A), 20);
  for (const std::string &path : {d / "a.m4a", d / "short", d / "missing", d.path()}) {
    long allocations = sweep([] {}, [&] { qelm_validate_file(path.c_str(), 0); }, [](long, bool) {});
    EXPECT_EQ(allocations, 0) << path;
  }
}

namespace {

const std::vector<ReportFile> kValidFiles = {{"a.m4a", 2048, "m4a"}, {"b.mp3", 4096, "mp3"}, {"c.flac", 1024, "flac"}};

void build_cache(const TempDir &d) {
  d.clear();
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "b.mp3", header_for(QELM_FORMAT_MP3), 4096);
  write_file(d / "c.flac", header_for(QELM_FORMAT_FLAC), 1024);
  write_file(d / "junk.bin", bytes_of("junk"), 500);
  write_file(d / "page.html", bytes_of("<!DOCTYPE ht"), 4096);
  write_file(d / ".hidden", bytes_of("junk"), 10);
  mkdir((d / "sub").c_str(), 0755);
  write_file(d / "sub" / "inner", bytes_of("junk"), 10);
}

}  // namespace

TEST(AllocFailure, ScanWithAndWithoutPurge) {
  for (int purge : {0, 1}) {
    TempDir d;
    const char *dir = d.path().c_str();
    long allocations = sweep(
        [&] {
          build_cache(d);
          prime_last_error(QELM_ERR_STAT_FAILED);
        },
        [&] { keep(qelm_scan_dir_json(dir, purge)); },
        [&](long n, bool failed) {
          const std::string text = g_copy;
          const std::string err = last_error();
          const bool opened = err != QELM_ERR_OPENDIR_FAILED;
          if (!failed) {
            EXPECT_FALSE(text.empty());
          }
          if (opened) {
            EXPECT_EQ(err, "") << "n=" << n;
          }
          if (!text.empty()) {
            Report r = parse_report(text.c_str());
            std::sort(r.files.begin(), r.files.end());
            EXPECT_EQ(r.files, kValidFiles) << "n=" << n;
            EXPECT_EQ(r.valid_count, 3u);
            EXPECT_EQ(r.total_bytes, 7168);
            EXPECT_EQ(r.purged_count, purge ? 2u : 0u);
          }
          for (const auto &f : kValidFiles) EXPECT_TRUE(exists_nofollow(d / f.name)) << "n=" << n;
          EXPECT_TRUE(exists_nofollow(d / ".hidden"));
          EXPECT_TRUE(exists_nofollow(d / "sub" / "inner"));
          const bool removed = purge && opened;
          EXPECT_EQ(exists_nofollow(d / "junk.bin"), !removed) << "n=" << n;
          EXPECT_EQ(exists_nofollow(d / "page.html"), !removed) << "n=" << n;
        });
    EXPECT_GT(allocations, 1);
  }
}
