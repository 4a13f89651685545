// Byte counts, HTTP status codes and the self-test.
#include <gtest/gtest.h>
#include <locale.h>

#include <climits>
#include <cstring>
#include <random>

#include "fixtures.h"
#include "reference.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

// Checks the text made for byte counts, which HTTP codes count as success, and that the self-test
// passes repeatedly. The formatting tests share a helper that pairs the return value with the text
// and watches for writes past the given length. Two tables feed it chosen values and buffer sizes,
// and a wider sweep compares it with a C library rendering. The two locale tests change state of
// the whole process, because the printf functions take their decimal point from there.
struct Formatted {
  int result;
  std::string text;
};

Formatted format(int64_t bytes, size_t buf_len) {
  // Eight '#' bytes follow the length given to the library, so a short overrun shows up as a
  // changed byte and stays inside the vector.
  std::vector<char> buf(buf_len + 8, '#');
  int r = qelm_format_bytes(bytes, buf.data(), buf_len);
  for (size_t i = buf_len; i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << "wrote past buf_len " << buf_len;
  // With buf_len 0 no terminator is expected, and reading the buffer as a C string would run
  // through the '#' bytes and off its end.
  return {r, buf_len > 0 ? std::string(buf.data()) : std::string()};
}

// A byte count as a row name: "minus_1024" for -1024.
std::string count_name(int64_t bytes) {
  // Dropping the sign from the text avoids negating the number, which would overflow for
  // INT64_MIN.
  return bytes < 0 ? "minus " + std::to_string(bytes).substr(1) : std::to_string(bytes);
}

struct TellingCase {
  int64_t bytes;
  const char *text;
};

// The unit is chosen before rounding: 1048525 / 1024 is 1023.9502 and prints as 1024.0 KB, and MB
// starts only at 1048576. Exact ties go to the even digit: 1280 / 1024 is 1.25 and gives 1.2.
const TellingCase kTellingCases[] = {
    {INT64_MIN, "0 B"},
    {-1024, "0 B"},
    {-1, "0 B"},
    {0, "0 B"},
    {1, "1 B"},
    {1023, "1023 B"},
    {1024, "1.0 KB"},
    {1280, "1.2 KB"},
    {1536, "1.5 KB"},
    {1048524, "1023.9 KB"},
    {1048525, "1024.0 KB"},
    {1048575, "1024.0 KB"},
    {1048576, "1.0 MB"},
    {15369751, "14.7 MB"},
    {1073689395, "1023.9 MB"},
    {1073689396, "1024.0 MB"},
    {1073741823, "1024.0 MB"},
    {1073741824, "1.00 GB"},
    {1207959552, "1.12 GB"},
    {int64_t{1} << 40, "1024.00 GB"},
    {INT64_MAX, "8589934592.00 GB"},
};

void PrintTo(const TellingCase &c, std::ostream *os) { *os << c.bytes << " -> " << c.text; }

class FormatBytesValues : public testing::TestWithParam<TellingCase> {};

struct EdgeCase {
  int64_t bytes;
  size_t buf_len;
  int result;
  const char *text;
};

// The result is the length without the terminator, so "0 B" returns 3 and needs 4 bytes. One byte
// less gives -1 and a terminated prefix.
const EdgeCase kEdgeCases[] = {
    {0, 4, 3, "0 B"},
    {0, 3, -1, "0 "},
    {0, 1, -1, ""},
    {1023, 7, 6, "1023 B"},
    {1023, 6, -1, "1023 "},
    {15369751, 32, 7, "14.7 MB"},
    {15369751, 8, 7, "14.7 MB"},
    {15369751, 7, -1, "14.7 M"},
    {INT64_MAX, QELM_FORMAT_BYTES_MAX, 16, "8589934592.00 GB"},
    {INT64_MAX, QELM_FORMAT_BYTES_MAX - 1, -1, "8589934592.00 G"},
};

void PrintTo(const EdgeCase &c, std::ostream *os) {
  *os << c.bytes << " in " << c.buf_len << " bytes -> " << c.result << " \"" << c.text << "\"";
}

class FormatBytesBuffers : public testing::TestWithParam<EdgeCase> {};

}  // namespace

TEST_P(FormatBytesValues, TellingValue) {
  const TellingCase &c = GetParam();
  Formatted f = format(c.bytes, 32);
  EXPECT_EQ(f.text, c.text) << c.bytes;
  EXPECT_EQ(f.result, static_cast<int>(strlen(c.text))) << c.bytes;
}

INSTANTIATE_TEST_SUITE_P(Counts, FormatBytesValues, testing::ValuesIn(kTellingCases),
                         row_names(kTellingCases, [](const TellingCase &c) { return count_name(c.bytes); }));

TEST_P(FormatBytesBuffers, BufferSizeAtTheEdge) {
  const EdgeCase &c = GetParam();
  Formatted f = format(c.bytes, c.buf_len);
  EXPECT_EQ(f.result, c.result) << c.bytes << " in " << c.buf_len;
  EXPECT_EQ(f.text, c.text) << c.bytes << " in " << c.buf_len;
}

INSTANTIATE_TEST_SUITE_P(Buffers, FormatBytesBuffers, testing::ValuesIn(kEdgeCases),
                         row_names(kEdgeCases, [](const EdgeCase &c) {
                           // Several rows share a byte count, so the buffer length is needed to
                           // tell them apart.
                           return count_name(c.bytes) + " in " + std::to_string(c.buf_len);
                         }));

TEST(FormatBytes, NoBufferWritesNothing) {
  // The fill makes even a lone terminator visible when the length is 0.
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(qelm_format_bytes(5, buf, 0), -1);
  EXPECT_EQ(memcmp(buf, "xxxx", 4), 0);
  EXPECT_EQ(qelm_format_bytes(5, nullptr, 8), -1);
  EXPECT_EQ(qelm_format_bytes(5, nullptr, 0), -1);
}

// The text is the C library's own rounding (nearest, ties to even) of the
// same double, in every band and at every boundary.
TEST(FormatBytes, MatchesTheCLibraryInTheCLocale) {
  ASSERT_NE(setlocale(LC_NUMERIC, "C"), nullptr);
  std::vector<int64_t> values;
  // Stops at 62 because 2^63 does not fit in int64_t. The smallest powers also yield zero and
  // negative counts, such as 1 - 3 = -2.
  for (int shift = 0; shift < 63; shift++) {
    const int64_t p = int64_t{1} << shift;
    for (int64_t d = -3; d <= 3; d++) values.push_back(p + d);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; i++) {
    const int bits = static_cast<int>(rng() % 64);
    // Spreads the values evenly over bit lengths, where raw 64-bit draws would nearly all be huge.
    // A width of 0 is raised to 1 because shifting by 64 is undefined, and the widest value has 63
    // bits, so none is negative.
    values.push_back(static_cast<int64_t>(rng() >> (64 - (bits == 0 ? 1 : bits))));
  }
  for (int64_t b = 1073689000; b < 1073689800; b++) values.push_back(b);  // ties and the MB edge
  for (int64_t v : values) {
    const std::string want = snprintf_format_bytes(v);
    Formatted f = format(v, 32);
    ASSERT_EQ(f.text, want) << v;
    ASSERT_EQ(f.result, static_cast<int>(want.size())) << v;
    // A short buffer holds a prefix of the full text.
    const size_t cut = want.size() / 2 + 1;
    // For "14.7 MB" the cut is 4 bytes, which leaves room for "14." and the terminator.
    Formatted s = format(v, cut);
    ASSERT_EQ(s.result, -1) << v;
    ASSERT_EQ(s.text, want.substr(0, cut - 1)) << v;
  }
}

// A host whose numeric locale writes ',' still gets '.'. The locale is
// generated into a private directory so that the test needs no system set-up
// beyond the locale sources.
TEST(FormatBytes, DecimalPointInACommaLocale) {
  TempDir locales;
  const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8") + "' >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << "localedef could not build de_DE.UTF-8 (install Debian's 'locales')";
  // Must come before setlocale, which reads LOCPATH when it looks for the locale's files.
  ASSERT_EQ(setenv("LOCPATH", locales.path().c_str(), 1), 0);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 14.7);
  EXPECT_STREQ(probe, "14,7") << "the locale must write ',' for this test to mean anything";

  EXPECT_EQ(format(15369751, 32).text, "14.7 MB");
  EXPECT_EQ(format(1536, 32).text, "1.5 KB");
  EXPECT_EQ(format(1207959552, 32).text, "1.12 GB");
  EXPECT_EQ(format(15369751, 7).text, "14.7 M");
  EXPECT_EQ(qelm_selftest(), 0);

  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

TEST(HttpStatus, SuccessClassOnly) {
  // 200 and 299 are the ends of the accepted range, and 199 and 300 lie just outside it.
  for (int code : {200, 201, 204, 206, 299}) EXPECT_EQ(qelm_validate_http_status(code), 0) << code;
  for (int code : {199, 300, 301, 304, 404, 500, 599, 600, 0, -200, INT_MAX, INT_MIN, 100})
    EXPECT_EQ(qelm_validate_http_status(code), -1) << code;
}

TEST(Selftest, PassesEveryTimeAndKeepsTheLastError) {
  prime_last_error(QELM_ERR_STAT_FAILED);
  for (int i = 0; i < 100; i++) ASSERT_EQ(qelm_selftest(), 0);
  EXPECT_EQ(last_error(), QELM_ERR_STAT_FAILED);
}
