// Header sniffing and the format-name table.
#include <gtest/gtest.h>

#include <climits>
#include <regex>
#include <sstream>
#include <string>

#include "fixtures.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

// Checks the library's header sniffing against a table of byte patterns, and its format names
// against a fixed list. Each row pairs the opening bytes of a file with the format expected for
// them, and both parameterized tests run once per row: one sniffs the padded header and a longer
// variant of it, the other cuts the stated length below twelve. The null-buffer and format-name
// tests stand apart from the table.
struct SniffCase {
  const char *what;
  Bytes head;  // padded with zeros to 12 bytes
  int fmt;
};

// Only ever lengthens: "ID3" becomes those three bytes and nine zeros, while a head of 12 bytes or
// more passes through unchanged.
Bytes pad12(Bytes b) {
  if (b.size() < 12) b.resize(12, 0);
  return b;
}

// Copies a fixed four bytes from each argument because sizes such as "\0\0\0\x10" begin with NUL,
// where a string copy would stop at once. Both arguments must therefore have at least four
// readable bytes.
Bytes at4(const char *first4, const char *box) {
  Bytes b(8);
  memcpy(b.data(), first4, 4);
  memcpy(b.data() + 4, box, 4);
  return b;
}

const SniffCase kCases[] = {
    {"m4a ftyp, brand M4A", header_for(QELM_FORMAT_M4A), QELM_FORMAT_M4A},
    {"box moov", at4("\0\0\0\x10", "moov"), QELM_FORMAT_M4A},
    {"box mdat", at4("\0\0\0\x10", "mdat"), QELM_FORMAT_M4A},
    {"box free", at4("\0\0\0\x10", "free"), QELM_FORMAT_M4A},
    {"box wide", at4("\0\0\0\x10", "wide"), QELM_FORMAT_M4A},
    {"box FTYP upper case", at4("\0\0\0\x10", "FTYP"), QELM_FORMAT_NONE},
    {"box skip", at4("\0\0\0\x10", "skip"), QELM_FORMAT_NONE},
    {"html", bytes_of("<!DOCTYPE ht"), QELM_FORMAT_NONE},
    {"twelve zeros", Bytes(12, 0), QELM_FORMAT_NONE},
    {"sync FF E0", {0xFF, 0xE0}, QELM_FORMAT_AAC},
    {"sync FF FF", {0xFF, 0xFF}, QELM_FORMAT_AAC},
    {"sync FF FB (mp3 without tag)", {0xFF, 0xFB}, QELM_FORMAT_AAC},
    {"sync FF F1 (ADTS)", {0xFF, 0xF1}, QELM_FORMAT_AAC},
    {"FF DF", {0xFF, 0xDF}, QELM_FORMAT_NONE},
    {"FE FF", {0xFE, 0xFF}, QELM_FORMAT_NONE},
    {"ID3", bytes_of("ID3"), QELM_FORMAT_MP3},
    {"id3 lower case", bytes_of("id3"), QELM_FORMAT_NONE},
    {"ID2", bytes_of("ID2"), QELM_FORMAT_NONE},
    {"fLaC", bytes_of("fLaC"), QELM_FORMAT_FLAC},
    {"flac lower case", bytes_of("flac"), QELM_FORMAT_NONE},
    {"OggS", bytes_of("OggS"), QELM_FORMAT_OGG},
    {"OGGS", bytes_of("OGGS"), QELM_FORMAT_NONE},
    {"RIFF WAVE", header_for(QELM_FORMAT_WAV), QELM_FORMAT_WAV},
    {"RIFF AVI", bytes_of("RIFF\x10\0\0\0AVI "), QELM_FORMAT_WAV},
    {"FORM AIFF",
     bytes_of("FORM\0\0\0\x10"
              "AIFF"),
     QELM_FORMAT_WAV},
    {"FORM other", bytes_of("FORM\0\0\0\x10XYZW"), QELM_FORMAT_WAV},
    {"riff lower case", bytes_of("riff"), QELM_FORMAT_NONE},
    // The box type at offset 4 wins over every signature at offset 0.
    {"RIFF with free at 4", at4("RIFF", "free"), QELM_FORMAT_M4A},
    {"fLaC with wide at 4", at4("fLaC", "wide"), QELM_FORMAT_M4A},
    {"FF FB with moov at 4", at4("\xFF\xFB\0\0", "moov"), QELM_FORMAT_M4A},
    {"ID3 with ftyp at 4", at4("ID3\x04", "ftyp"), QELM_FORMAT_M4A},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SniffCase.
void PrintTo(const SniffCase &c, std::ostream *os) { *os << c.what << " -> " << c.fmt; }

class SniffTable : public testing::TestWithParam<SniffCase> {};

}  // namespace

TEST_P(SniffTable, SignatureOrderAndOverlap) {
  const SniffCase &c = GetParam();
  Bytes b = pad12(c.head);
  EXPECT_EQ(qelm_has_valid_audio_magic(b.data(), 12), c.fmt) << c.what;
  // Only bytes 0 to 7 count: the rest of a long buffer changes nothing.
  Bytes longer = b;
  longer.resize(64, 0xA5);
  // The complement changes each of these bytes whatever it held, 0x00 becoming 0xFF, so the "AVI "
  // of a RIFF row is destroyed and the expected format must still hold.
  for (size_t i = 8; i < 12; i++) longer[i] = static_cast<uint8_t>(~longer[i]);
  EXPECT_EQ(qelm_has_valid_audio_magic(longer.data(), longer.size()), c.fmt) << c.what;
}

TEST_P(SniffTable, TwelveBytesAreTheMinimum) {
  const SniffCase &c = GetParam();
  Bytes b = pad12(c.head);
  // The buffer keeps all its bytes here; only the length passed in shrinks, so a complete
  // signature must still be refused at 11.
  for (size_t len = 0; len < 12; len++) EXPECT_EQ(qelm_has_valid_audio_magic(b.data(), len), 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Headers, SniffTable, testing::ValuesIn(kCases),
                         row_names(kCases, [](const SniffCase &c) { return c.what; }));

TEST(Sniff, NullBufferIsNoFormatForEveryLength) {
  // SIZE_MAX satisfies any minimum length, which leaves the null pointer as the only ground for
  // returning 0.
  for (size_t len : {size_t{0}, size_t{11}, size_t{12}, size_t{64}, SIZE_MAX})
    EXPECT_EQ(qelm_has_valid_audio_magic(nullptr, len), 0) << len;
}

TEST(FormatName, TableAndOutOfRange) {
  for (int fmt = 1; fmt <= QELM_FORMAT_LAST; fmt++) {
    EXPECT_STREQ(qelm_format_name(fmt), kAudioHeaders[fmt - 1].format);
    EXPECT_EQ(qelm_format_name(fmt), qelm_format_name(fmt));
  }
  for (int fmt : {0, -1, QELM_FORMAT_LAST + 1, QELM_FORMAT_LAST + 2, 100, INT_MAX, INT_MIN}) {
    EXPECT_STREQ(qelm_format_name(fmt), "invalid") << fmt;
    EXPECT_EQ(qelm_format_name(fmt), qelm_format_name(0));
  }
}

// What the docs, the header's comments and the Java class say of the codes:
// every range "0 to N" or "1 to N" of format codes (and "0–N", "1–N" in
// the README's table) ends at QELM_FORMAT_LAST.
TEST(FormatName, EveryStatedRangeOfCodesEndsAtTheLast) {
  const char *const files[] = {"README.md", "src/qelm.h", "bindings/jni/java/vantrel/dulmora/cache/Qelm.java"};
  const std::regex range("(bytes )?\\b([01])(–| to )([0-9]+)\\b");
  size_t ranges = 0;
  for (const char *file : files) {
    std::istringstream text(read_all(std::string(QELM_SOURCE_DIR) + "/" + file));
    int line_number = 0;
    for (std::string line; std::getline(text, line);) {
      line_number++;
      for (std::sregex_iterator m(line.begin(), line.end(), range), end; m != end; ++m) {
        if ((*m)[1].matched) continue;  // "bytes 0 to 7": a range of bytes
        EXPECT_EQ(std::stoi((*m)[4].str()), QELM_FORMAT_LAST) << file << ":" << line_number << ": " << line;
        ranges++;
      }
    }
  }
  EXPECT_GE(ranges, 9u);  // as many as there are today: a moved file reads as none
}
