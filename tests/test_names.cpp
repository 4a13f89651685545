// Safe file names from stream URLs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <random>

#include "fixtures.h"
#include "reference.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

// The name derived from `url`, released; a NULL result fails the test.
std::string name_of(const char *url) {
  char *out = qelm_safe_filename(url);
  EXPECT_NE(out, nullptr) << (url != nullptr ? url : "NULL");
  // The copy has to be made before the block is freed. NULL becomes an empty string because
  // building a std::string from it is undefined.
  std::string s = out != nullptr ? out : "";
  qelm_free(out);
  return s;
}

// c_str() ends at the first zero byte for its reader, so a url with a raw zero inside would be
// tested only up to there.
std::string name_of(const std::string &url) { return name_of(url.c_str()); }

struct NameCase {
  std::string url;
  std::string name;
};

// The rows fix the order of the steps. The URL is cut at the first '?' or '#', trailing slashes
// are dropped, the last segment is taken, and only then are escapes decoded. So
// "Song%20%232.m4a?v=1" loses its query first and the decoded '#' stays in the name. Decoding runs
// once: "%2541" gives "%41", not "A". Unsafe bytes are replaced after decoding, which is why
// "a%2Fb" gives "a_b" and not "b".
const NameCase kCases[] = {
    // Cuts, segments and fallbacks
    {"https://cdn.example.org/music/u/all/Song%20%232.m4a?v=1", "Song #2.m4a"},
    {"https://other.example/music/u/all/Song%20%232.m4a?v=1", "Song #2.m4a"},
    {"/", "track.m4a"},
    {"///", "track.m4a"},
    {"?", "track.m4a"},
    {"#", "track.m4a"},
    {"?a/b.mp3", "track.m4a"},
    {"/?x", "track.m4a"},
    {"https://h.example/a/b.mp3///", "b.mp3"},
    {"https://h.example/dir/", "dir"},
    {"https://h.example/a//?x", "a"},
    {"https://h.example/a/b.mp3?x=1#frag", "b.mp3"},
    {"https://h.example/a/b.mp3#frag?x=1", "b.mp3"},
    {"https://h.example/a/b.mp3?x=/y.ogg", "b.mp3"},
    // Scheme and host are not parsed
    {"https://h.example", "h.example"},
    {"https://h.example/", "h.example"},
    {"https://h.example?q=1", "h.example"},
    {"https://h.example:8443", "h.example_8443"},
    {"https://h.example:8443/", "h.example_8443"},
    {"https://", "https_"},
    {"https:", "https_"},
    {"no-slash-at-all.mp3", "no-slash-at-all.mp3"},
    // Escapes never reach past the segment
    {"x%4?1", "x%4"},
    {"x%41?1", "xA"},
    {"x%41/", "xA"},
    // Nothing usable remains
    {".", "track.m4a"},
    {"..", "track.m4a"},
    {"...", "track.m4a"},
    {". .", "track.m4a"},
    {"x/..", "track.m4a"},
    {"%2E%2E", "track.m4a"},
    {"%20", "track.m4a"},
    // Trimming
    {"name. . ", "name"},
    {"name.mp3.", "name.mp3"},
    {"x%2E%20%2E", "x"},
    {" lead and trail ", " lead and trail"},
    {"%20name%20", " name"},
    {".hidden", ".hidden"},
    // Escapes
    {"%41", "A"},
    {"%6a%6B", "jk"},
    {"%fF", "\xFF"},
    {"%", "%"},
    {"%4", "%4"},
    {"ab%2", "ab%2"},
    {"%zz", "%zz"},
    {"%4G", "%4G"},
    {"%G4", "%G4"},
    {"ab%20", "ab"},
    {"%%41", "%A"},
    {"a%%41", "a%A"},
    {"%25", "%"},
    {"%2541", "%41"},
    // Encoded separators and unsafe bytes
    {"a%2Fb", "a_b"},
    {"..%2Fetc", ".._etc"},
    {"%5C", "_"},
    {"%3A", "_"},
    {"%3F", "_"},
    {"x.mp3%3F", "x.mp3_"},
    {"%23", "#"},
    {"%22%2A%3C%3E%7C", "_____"},
    // Control bytes, raw and encoded
    {"a%00b", "a_b"},
    {"%0a", "_"},
    {"%7F", "_"},
    {"tab\there", "tab_here"},
    {"del\x7F"
     "x",
     "del_x"},
    {"\x01\x1F"
     "a",
     "__a"},
    {"a\\b", "a_b"},
    {"a:b*c<d>e", "a_b_c_d_e"},
    {"a\"b|c", "a_b_c"},
    // Other punctuation passes
    {"it's (live) [2020] {x} !$&+,;=~^", "it's (live) [2020] {x} !$&+,;=~^"},
    {"a+b", "a+b"},
    // High bytes, raw and decoded
    {"%C3%A9t%C3%A9.mp3", "\xC3\xA9t\xC3\xA9.mp3"},
    {"%80", "\x80"},
    {"caf\xC3\xA9.ogg", "caf\xC3\xA9.ogg"},
};

// PrintToString escapes control and high bytes, so a failing row stays readable.
void PrintTo(const NameCase &c, std::ostream *os) {
  *os << testing::PrintToString(c.url) << " -> " << testing::PrintToString(c.name);
}

class SafeFilenameTable : public testing::TestWithParam<NameCase> {};

}  // namespace

TEST_P(SafeFilenameTable, Name) { EXPECT_EQ(name_of(GetParam().url), GetParam().name) << GetParam().url; }

INSTANTIATE_TEST_SUITE_P(Urls, SafeFilenameTable, testing::ValuesIn(kCases),
                         row_names(kCases, [](const NameCase &c) { return c.url; }));

// These two hold the result to look at its block, so they call the library
// themselves.
TEST(SafeFilename, NullAndEmptyGiveTheFallback) {
  // The cast gives both elements the same type; a bare nullptr beside "" would leave the list's
  // type undeduced.
  for (const char *url : {static_cast<const char *>(nullptr), ""}) {
    char *out = qelm_safe_filename(url);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "track.m4a");
    // Nine characters of "track.m4a" and the terminator.
    EXPECT_GE(malloc_usable_size(out), 10u);
    qelm_free(out);
  }
}

// The block holds raw_len + 16 bytes, so the fallback always fits.
TEST(SafeFilename, OneBlockSizedFromTheRawSegment) {
  for (const std::string &url :
       std::vector<std::string>{"x/.", "x/%2E%2E%2E%2E", std::string(300, 'a'), "a/" + std::string(40, '.')}) {
    char *out = qelm_safe_filename(url.c_str());
    ASSERT_NE(out, nullptr);
    // For "x/%2E%2E%2E%2E" the size is 14 and the slash is at 1, so raw_len is 12 and the block
    // must hold 28 bytes, although the segment decodes to four dots. The allocator may round a
    // block up, so only a lower bound can be checked.
    size_t raw_len = url.size() - (url.find('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    EXPECT_GE(malloc_usable_size(out), raw_len + 16) << url;
    qelm_free(out);
  }
}

TEST(SafeFilename, SegmentsUpTo255BytesAreKeptWhole) {
  for (size_t len : {size_t{254}, size_t{255}}) {
    std::string seg(len, 'a');
    EXPECT_EQ(name_of("https://h.example/" + seg), seg);
  }
}

namespace {

std::string times(int n, const std::string &piece) {
  std::string s;
  for (int i = 0; i < n; i++) s += piece;
  return s;
}

struct LongCase {
  const char *what;
  std::string seg;
  std::string name;
};

// Must stay above kLongCases, which copies from it: both are built at start-up in the order they
// are written.
const std::string kA300(300, 'a');

// An extension of up to 16 bytes, dot included, is kept and the stem gives way: ".mp3" leaves 255
// - 4 = 251 bytes. A cut inside a UTF-8 sequence moves back to its start: ".flac" leaves 250
// bytes, and "aa" with 82 three-byte notes fills 248 of them, so the name has 253. With stray
// continuation bytes the cut moves back three at most, from 255 to 252, which keeps two of them.
const LongCase kLongCases[] = {
    {"plain, no extension", std::string(300, 'a'), std::string(255, 'a')},
    {"extension kept", kA300 + ".mp3", std::string(251, 'a') + ".mp3"},
    {"16-byte extension kept", kA300 + "." + std::string(15, 'x'), std::string(239, 'a') + "." + std::string(15, 'x')},
    {"17-byte extension is cut like the rest", kA300 + "." + std::string(16, 'x'), std::string(255, 'a')},
    {"dot first is no extension", "." + std::string(300, 'b'), "." + std::string(254, 'b')},
    {"escapes decode before the cut", std::string(200, 'a') + std::string(60, 'b') + "%20end.ogg",
     std::string(200, 'a') + std::string(51, 'b') + ".ogg"},
    // 'a' then two-byte sequences: byte 255 would split one.
    {"UTF-8 kept whole", "a" + times(150, "\xC3\xA9"), "a" + times(127, "\xC3\xA9")},
    {"UTF-8 before the extension", "aa" + times(100, "\xE2\x99\xAA") + ".flac",
     "aa" + times(82, "\xE2\x99\xAA") + ".flac"},
    {"stray continuation bytes: at most three are passed over", std::string(250, 'a') + std::string(10, '\x80'),
     std::string(250, 'a') + std::string(2, '\x80')},
    {"trailing dots and spaces trimmed after the cut", std::string(250, 'a') + std::string(10, ' ') + "tail",
     std::string(250, 'a')},
    {"nothing left", std::string(300, ' ') + "x", "track.m4a"},
};

void PrintTo(const LongCase &c, std::ostream *os) { *os << c.what; }

class LongNameTable : public testing::TestWithParam<LongCase> {};

}  // namespace

TEST_P(LongNameTable, ShortenedTo255Bytes) {
  const LongCase &c = GetParam();
  // The prefix shows that only the last segment counts towards the 255 bytes.
  std::string got = name_of("https://h.example/dir/" + c.seg);
  EXPECT_EQ(got, c.name) << c.what;
  EXPECT_LE(got.size(), 255u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(LongNames, LongNameTable, testing::ValuesIn(kLongCases),
                         row_names(kLongCases, [](const LongCase &c) { return c.what; }));

TEST(SafeFilename, LeavesTheLastErrorAlone) {
  prime_last_error(QELM_ERR_STAT_FAILED);
  name_of("a/b%00c");
  name_of(nullptr);
  EXPECT_EQ(last_error(), QELM_ERR_STAT_FAILED);
}

// Every invariant of a name, over many random byte strings.
TEST(SafeFilenameProperty, InvariantsHoldForRandomInput) {
  std::mt19937 rng(4242);
  // The last literal stands apart because a hex escape swallows every hex digit after it, and
  // "\xFFfF2E" would be read as one oversized escape.
  const char alphabet[] =
      "/?#%.. aZ09-_+\x01\x1F\x7F\"*:<>\\|\xC3\xA9\x80\xFF"
      "fF2E";
  prime_last_error(QELM_ERR_NOT_REGULAR);
  for (int round = 0; round < 20000; round++) {
    std::string url;
    // One round in ten may reach 599 bytes, long enough to need shortening; the others stay below
    // 40 and may be empty.
    const size_t len = rng() % (round % 10 == 0 ? 600 : 40);
    for (size_t i = 0; i < len; i++) {
      // A quarter of the bytes come from 1 to 255, leaving out zero because it would end the C
      // string early. The - 1 keeps the alphabet's own terminator out for the same reason.
      char c = rng() % 4 == 0 ? static_cast<char>(1 + rng() % 255) : alphabet[rng() % (sizeof alphabet - 1)];
      url += c;
    }
    const std::string name = name_of(url);
    const char *broken = broken_name_invariant(url.c_str(), name);
    // The message is built only on failure, so a null `broken` is not streamed.
    EXPECT_EQ(broken, nullptr) << broken << ": " << url << " gave " << name;
  }
  EXPECT_EQ(last_error(), QELM_ERR_NOT_REGULAR);
}

// The library's derivation gives the literal one's result on random URLs,
// long ones with many dots, spaces, escapes and UTF-8 around the 255-byte
// cut included.
TEST(SafeFilenameProperty, MatchesTheLiteralDerivation) {
  std::mt19937 rng(1234);
  // Whole pieces make escapes and UTF-8 sequences far more common than single random bytes would.
  // The unfinished ones can also join with what follows: "%2" and then "F" becomes an encoded
  // slash.
  const std::string pieces[] = {"a",   "b",   ".",  " ",      "%",        "%2",           "%20",  "%2E",
                                "%2e", "%41", "%%", "%C3%A9", "\xC3\xA9", "\xE2\x99\xAA", "\x80", "/",
                                "?",   "#",   ":",  ".mp3",   ".flac",    "%G",           "x",    "%7F",
                                "%00", "%3",  "F",  "..",     "  "};
  for (int round = 0; round < 30000; round++) {
    std::string url;
    // Every third round aims for 200 to 1099 bytes, the others for fewer than 300.
    const size_t target = round % 3 == 0 ? 200 + rng() % 900 : rng() % 300;
    while (url.size() < target) url += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    // A run of up to 39 dots or spaces puts the trimming to work at the end of the URL.
    if (rng() % 4 == 0) url += std::string(rng() % 40, rng() % 2 ? ' ' : '.');
    ASSERT_EQ(name_of(url), reference_safe_filename(url.c_str())) << url;
  }
}

// Every length around the cut, with extensions, escapes, trailing dots and
// spaces and UTF-8 on either side of byte 255.
TEST(SafeFilenameProperty, MatchesTheLiteralDerivationAroundTheCut) {
  // Escaped fillers separate raw from decoded length: at 230 raw bytes, "%41" is repeated 77 times
  // and decodes to only 77 bytes.
  const std::string fillers[] = {"a", "\xC3\xA9", "\xE2\x99\xAA", "%41", "%C3%A9", " ", "."};
  // The two long extensions have 16 and 17 bytes with their dot, one on each side of the limit for
  // being kept.
  const std::string suffixes[] = {"",
                                  ".mp3",
                                  "%2Emp3",
                                  " . ",
                                  "%20%2E",
                                  "\xC3\xA9.ogg",
                                  ".",
                                  "..........",
                                  std::string(300, ' '),
                                  ".0123456789abcde",
                                  ".0123456789abcdef",
                                  "%2E%2E%2E"};
  for (const auto &filler : fillers)
    for (const auto &suffix : suffixes)
      for (size_t len = 230; len <= 290; len++) {
        std::string url = "https://h.example/x/";
        // Grows by whole fillers, so it can pass len slightly: three-byte notes reach 231 for a
        // len of 230.
        std::string seg;
        while (seg.size() < len) seg += filler;
        url += seg + suffix;
        // EXPECT lets the loops go on after a mismatch, so one run lists each failing combination.
        EXPECT_EQ(name_of(url), reference_safe_filename(url.c_str())) << url;
      }
}
