// Sizes, dates and directory positions beyond 32 bits, which a 32-bit C
// library without _FILE_OFFSET_BITS=64 and _TIME_BITS=64 cannot express:
// its status query fails with EOVERFLOW for such a file, and its readdir
// for such a position. Every target must judge and list these files as
// any other (scripts/cross-test runs this on 32-bit ARM).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fixtures.h"
#include "report.h"

namespace {

using namespace qelm_test;

const int64_t kFiveGiB = int64_t{5} << 30;

Report scan_report(const std::string &dir) {
  char *text = qelm_scan_dir_json(dir.c_str(), 0);
  EXPECT_NE(text, nullptr) << last_error();
  Report r = parse_report(text != nullptr ? text : "");
  qelm_free(text);
  return r;
}

TEST(LargeValues, FileOfFiveGiBIsValid) {
  TempDir d;
  write_file(d / "big.flac", header_for(QELM_FORMAT_FLAC), kFiveGiB);
  EXPECT_EQ(qelm_validate_file((d / "big.flac").c_str(), 0), QELM_FORMAT_FLAC);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(qelm_validate_file((d / "big.flac").c_str(), kFiveGiB + 1), 0);
  EXPECT_EQ(last_error(), QELM_ERR_TOO_SMALL);
}

// Dates outside a 32-bit time_t: after January 2038, and before December 1901.
TEST(LargeValues, FilesDatedBeyond32BitTimesAreValidatedAndListed) {
  struct Dated {
    const char *name;
    int64_t seconds;
  };
  const Dated rows[] = {{"after-2038.m4a", int64_t{2208988800}},     // 2040-01-01
                        {"before-1901.m4a", int64_t{-2208988800}}};  // 1900-01-01
  TempDir d;
  for (const Dated &row : rows) {
    write_file(d / row.name, header_for(QELM_FORMAT_M4A), 4096);
    struct timespec times[2] = {{static_cast<time_t>(row.seconds), 0}, {static_cast<time_t>(row.seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d / row.name).c_str(), times, 0), 0) << row.name;
    EXPECT_EQ(qelm_validate_file((d / row.name).c_str(), 0), QELM_FORMAT_M4A) << row.name << ": " << last_error();
  }
  Report r = scan_report(d.path());
  EXPECT_EQ(r.valid_count, 2u);
  EXPECT_EQ(r.files.size(), 2u);
}

// Enough entries that a file system which hands out 64-bit directory
// positions (ext4's hashes) gives some beyond 32 bits.
TEST(LargeValues, EveryEntryOfALargeDirectoryIsListed) {
  TempDir d;
  const int kFiles = 300;
  for (int i = 0; i < kFiles; i++)
    write_file(d / ("track-" + std::to_string(i) + ".mp3"), header_for(QELM_FORMAT_MP3), 2048);
  Report r = scan_report(d.path());
  EXPECT_EQ(r.valid_count, static_cast<uint64_t>(kFiles));
  EXPECT_EQ(r.files.size(), static_cast<size_t>(kFiles));
}

}  // namespace
