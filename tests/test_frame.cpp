// The frame: version values, qelm_free, and which calls may touch the
// last-error text.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "row_names.h"

using namespace qelm_test;

// Pins the version values and public constants, and checks which calls change the last-error text.
// A table of calls that must leave the text alone is run against several earlier texts, each
// planted just before the call. The last test mixes both kinds of call in one sequence, where a
// failure sets the text and a success empties it. Strings made by the library are handed back
// through qelm_free.
TEST(Frame, VersionAndAbi) {
  EXPECT_STREQ(qelm_version(), "1.0.0");
  // Compares addresses, not characters: repeated calls must return the same pointer.
  EXPECT_EQ(qelm_version(), qelm_version());
  EXPECT_EQ(qelm_abi_version(), 1);
}

// The header's contract constants are what hosts log and compare; the rest
// of the suite uses the names, so their values are pinned here, once.
TEST(Frame, ContractConstantsHaveTheirDocumentedValues) {
  EXPECT_EQ(QELM_DEFAULT_MIN_BYTES, 1024);
  EXPECT_EQ(QELM_FORMAT_LAST, 6);
  const std::pair<const char *, const char *> phrases[] = {
      {QELM_ERR_EMPTY_PATH, "empty path"},         {QELM_ERR_STAT_FAILED, "stat failed"},
      {QELM_ERR_NOT_REGULAR, "not regular file"},  {QELM_ERR_TOO_SMALL, "file below minimum size"},
      {QELM_ERR_OPEN_FAILED, "fopen failed"},      {QELM_ERR_UNRECOGNIZED, "unrecognized audio header"},
      {QELM_ERR_EMPTY_DIR_PATH, "empty dir_path"}, {QELM_ERR_OPENDIR_FAILED, "opendir failed"},
  };
  for (const auto &[macro, documented] : phrases) EXPECT_STREQ(macro, documented);
}

TEST(Frame, FreeAcceptsNullAndLibraryStrings) {
  qelm_free(nullptr);
  qelm_free(qelm_safe_filename("https://h.example/a.mp3"));
  TempDir dir;
  qelm_free(qelm_scan_dir_json(dir.path().c_str(), 0));
}

TEST(Frame, LastErrorIsOneBufferPerThreadAddress) {
  // The pointer is kept across a failing call. It must still be the current one and show the new
  // message, so a caller who wants to keep an older message has to copy it.
  const char *a = qelm_last_error();
  ASSERT_NE(a, nullptr);
  qelm_validate_file(nullptr, 0);
  EXPECT_EQ(qelm_last_error(), a);
  EXPECT_STREQ(a, QELM_ERR_EMPTY_PATH);
}

namespace {

struct NonReportingCall {
  const char *name;
  std::function<void()> call;
};

// Holds successes and failures alike, since a failing call is the likelier one to write a message.
// Entries that receive a name free it themselves.
const NonReportingCall kNonReportingCalls[] = {
    {"qelm_version", [] { qelm_version(); }},
    {"qelm_abi_version", [] { qelm_abi_version(); }},
    {"qelm_last_error", [] { qelm_last_error(); }},
    {"qelm_free(NULL)", [] { qelm_free(nullptr); }},
    {"qelm_has_valid_audio_magic", [] { qelm_has_valid_audio_magic(nullptr, 0); }},
    {"qelm_format_name", [] { qelm_format_name(0); }},
    {"qelm_validate_http_status", [] { qelm_validate_http_status(404); }},
    {"qelm_format_bytes ok",
     [] {
       char buf[32];
       qelm_format_bytes(1024, buf, sizeof buf);
     }},
    {"qelm_format_bytes fail", [] { qelm_format_bytes(5, nullptr, 8); }},
    {"qelm_safe_filename", [] { qelm_free(qelm_safe_filename("a/b%3F.mp3")); }},
    {"qelm_safe_filename NULL", [] { qelm_free(qelm_safe_filename(nullptr)); }},
    {"qelm_selftest", [] { EXPECT_EQ(qelm_selftest(), 0); }},
};

void PrintTo(const NonReportingCall &c, std::ostream *os) { *os << c.name; }

class NonReporting : public testing::TestWithParam<NonReportingCall> {};

}  // namespace

// Every function other than validation and the scan leaves the text as it
// found it, whether it succeeds or fails.
TEST_P(NonReporting, LeavesTheLastErrorAlone) {
  // With three different texts, a call that happens to write one of them is still caught by the
  // other two.
  for (const char *prior : {QELM_ERR_EMPTY_PATH, QELM_ERR_STAT_FAILED, QELM_ERR_NOT_REGULAR}) {
    prime_last_error(prior);
    GetParam().call();
    EXPECT_EQ(last_error(), prior) << GetParam().name;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, NonReporting, testing::ValuesIn(kNonReportingCalls),
                         row_names(kNonReportingCalls, [](const NonReportingCall &c) { return c.name; }));

// The sequence that a host typically goes through.
TEST(Frame, ErrorTextFollowsOnlyReportingCalls) {
  TempDir dir;
  // 2048 bytes clears the default minimum of 1024, so the header decides the outcome.
  write_file(dir / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  EXPECT_EQ(qelm_validate_file(nullptr, 0), -1);
  EXPECT_EQ(last_error(), QELM_ERR_EMPTY_PATH);
  // Formatting signals failure by -1 alone, so the message from the failed validation must survive
  // it.
  EXPECT_EQ(qelm_format_bytes(5, nullptr, 8), -1);
  EXPECT_EQ(last_error(), QELM_ERR_EMPTY_PATH);
  EXPECT_EQ(qelm_validate_file((dir / "a.m4a").c_str(), 0), QELM_FORMAT_M4A);
  // A successful validation empties the text instead of leaving the earlier failure in place.
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(qelm_scan_dir_json("", 0), nullptr);
  EXPECT_EQ(last_error(), QELM_ERR_EMPTY_DIR_PATH);
  char *report = qelm_scan_dir_json(dir.path().c_str(), 0);
  EXPECT_NE(report, nullptr);
  EXPECT_EQ(last_error(), "");
  qelm_free(report);
}
