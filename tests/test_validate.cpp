// Validation of one cached file: every outcome with its result and message.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"

using namespace qelm_test;

namespace {

struct ValidateCase {
  const char *what;
  std::function<std::string(const TempDir &)> make;  // returns the path to validate
  int64_t min_bytes;
  int result;
  const char *message;
};

std::function<std::string(const TempDir &)> file_of(const Bytes &head, int64_t size) {
  return [head, size](const TempDir &d) {
    write_file(d / "f", head, size);
    return d / "f";
  };
}

const Bytes kM4a = header_for(QELM_FORMAT_M4A);

const ValidateCase kCases[] = {
    {"missing path", [](const TempDir &d) { return d / "missing"; }, 0, -1, QELM_ERR_STAT_FAILED},
    {"dangling link",
     [](const TempDir &d) {
       EXPECT_EQ(symlink("nowhere", (d / "l").c_str()), 0);
       return d / "l";
     },
     0, -1, QELM_ERR_STAT_FAILED},
    {"directory", [](const TempDir &d) { return d.path(); }, 0, 0, QELM_ERR_NOT_REGULAR},
    {"directory, min 1", [](const TempDir &d) { return d.path(); }, 1, 0, QELM_ERR_NOT_REGULAR},
    {"fifo",
     [](const TempDir &d) {
       EXPECT_EQ(mkfifo((d / "p").c_str(), 0600), 0);
       return d / "p";
     },
     1, 0, QELM_ERR_NOT_REGULAR},
    {"socket",
     [](const TempDir &d) {
       make_socket(d / "s");
       return d / "s";
     },
     1, 0, QELM_ERR_NOT_REGULAR},
    {"link to a device",
     [](const TempDir &d) {
       EXPECT_EQ(symlink("/dev/null", (d / "l").c_str()), 0);
       return d / "l";
     },
     1, 0, QELM_ERR_NOT_REGULAR},
    {"1023 bytes, default min", file_of(kM4a, 1023), 0, 0, QELM_ERR_TOO_SMALL},
    {"1023 bytes, negative min", file_of(kM4a, 1023), -5, 0, QELM_ERR_TOO_SMALL},
    {"1023 bytes, INT64_MIN", file_of(kM4a, 1023), INT64_MIN, 0, QELM_ERR_TOO_SMALL},
    {"1024 bytes, default min", file_of(kM4a, 1024), 0, QELM_FORMAT_M4A, ""},
    {"1024 bytes, negative min", file_of(kM4a, 1024), -1, QELM_FORMAT_M4A, ""},
    {"99 bytes, min 100", file_of(kM4a, 99), 100, 0, QELM_ERR_TOO_SMALL},
    {"100 bytes, min 100", file_of(kM4a, 100), 100, QELM_FORMAT_M4A, ""},
    {"empty, min 1", file_of({}, 0), 1, 0, QELM_ERR_TOO_SMALL},
    {"11 bytes, min 1", file_of(kM4a, 11), 1, 0, QELM_ERR_UNRECOGNIZED},
    {"12 bytes, min 1", file_of(kM4a, 12), 1, QELM_FORMAT_M4A, ""},
    {"INT64_MAX min", file_of(kM4a, 4096), INT64_MAX, 0, QELM_ERR_TOO_SMALL},
    {"html page", file_of(bytes_of("<!DOCTYPE html><html>"), 4096), 0, 0, QELM_ERR_UNRECOGNIZED},
    {"ID3", file_of(header_for(QELM_FORMAT_MP3), 2048), 0, QELM_FORMAT_MP3, ""},
    {"FF FB", file_of({0xFF, 0xFB, 0x90, 0x64}, 2048), 0, QELM_FORMAT_AAC, ""},
    {"fLaC", file_of(header_for(QELM_FORMAT_FLAC), 2048), 0, QELM_FORMAT_FLAC, ""},
    {"OggS", file_of(header_for(QELM_FORMAT_OGG), 2048), 0, QELM_FORMAT_OGG, ""},
    {"RIFF", file_of(header_for(QELM_FORMAT_WAV), 2048), 0, QELM_FORMAT_WAV, ""},
    {"FORM", file_of(bytes_of("FORM\0\0\0\0AIFF"), 2048), 0, QELM_FORMAT_WAV, ""},
    {"link to valid file",
     [](const TempDir &d) {
       write_file(d / "t.ogg", header_for(QELM_FORMAT_OGG), 3000);
       EXPECT_EQ(symlink("t.ogg", (d / "l").c_str()), 0);
       return d / "l";
     },
     0, QELM_FORMAT_OGG, ""},
    {"link to short file",
     [](const TempDir &d) {
       write_file(d / "t", kM4a, 10);
       EXPECT_EQ(symlink("t", (d / "l").c_str()), 0);
       return d / "l";
     },
     0, 0, QELM_ERR_TOO_SMALL},
};

}  // namespace

TEST(Validate, EveryOutcome) {
  for (const auto &c : kCases) {
    TempDir dir;
    std::string path = c.make(dir);
    prime_last_error(QELM_ERR_EMPTY_PATH);  // a success must clear it
    EXPECT_EQ(qelm_validate_file(path.c_str(), c.min_bytes), c.result) << c.what;
    EXPECT_EQ(last_error(), c.message) << c.what;
  }
}

TEST(Validate, EmptyPathTouchesNothing) {
  prime_last_error(QELM_ERR_STAT_FAILED);
  EXPECT_EQ(qelm_validate_file(nullptr, 0), -1);
  EXPECT_EQ(last_error(), QELM_ERR_EMPTY_PATH);
  prime_last_error(QELM_ERR_STAT_FAILED);
  EXPECT_EQ(qelm_validate_file("", 5000), -1);
  EXPECT_EQ(last_error(), QELM_ERR_EMPTY_PATH);
}

TEST(Validate, ReadsOnlyAndNeverChangesTheFile) {
  TempDir dir;
  Bytes head = header_for(QELM_FORMAT_FLAC);
  head.resize(200, 0x5A);
  write_file(dir / "f.flac", head, 200);
  struct stat before, after;
  ASSERT_EQ(stat((dir / "f.flac").c_str(), &before), 0);
  EXPECT_EQ(qelm_validate_file((dir / "f.flac").c_str(), 1), QELM_FORMAT_FLAC);
  ASSERT_EQ(stat((dir / "f.flac").c_str(), &after), 0);
  EXPECT_EQ(read_all(dir / "f.flac"), std::string(head.begin(), head.end()));
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_size, after.st_size);
}

// With no descriptor left, the open fails whoever the caller is (root
// reads every file whatever its mode).
TEST(Validate, OpenFailureIsFopenFailed) {
  TempDir dir;
  write_file(dir / "a.m4a", kM4a, 2048);
  std::string path = dir / "a.m4a";
  int result = 0;
  std::string message;
  with_descriptors_left(0, [&] {
    result = qelm_validate_file(path.c_str(), 0);
    message = last_error();
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(message, QELM_ERR_OPEN_FAILED);
}

TEST(Validate, UnreadableFileIsFopenFailed) {
  TempDir dir;
  write_file(dir / "a.m4a", kM4a, 2048);
  ASSERT_EQ(chmod((dir / "a.m4a").c_str(), 0), 0);
  const std::string path = dir / "a.m4a";
  EXPECT_EQ(as_unprivileged(dir.path(),
                            [&] {
                              const int r = qelm_validate_file(path.c_str(), 0);
                              return std::to_string(r) + " " + last_error();
                            }),
            "-1 fopen failed");
}

TEST(Validate, LeavesNoDescriptorOpen) {
  TempDir dir;
  write_file(dir / "ok.m4a", kM4a, 2048);
  write_file(dir / "html", bytes_of("<!DOCTYPE ht"), 2048);
  write_file(dir / "short", kM4a, 11);
  std::set<int> before = open_fds();
  for (const char *name : {"ok.m4a", "html", "short", "missing"})
    for (int64_t min : {int64_t{0}, int64_t{1}}) qelm_validate_file((dir / name).c_str(), min);
  qelm_validate_file(dir.path().c_str(), 0);
  EXPECT_EQ(open_fds(), before);
}
