// The deep check over files made here by the encoders a Debian machine
// has (each skipped with a message where its encoder is missing) and over
// crafted files: whole files are complete; every cut is truncated (for MPEG
// audio and ADTS without a frame count, a cut on a frame boundary reads as
// a whole file); a flipped byte where a checksum covers it is damaged; and
// each structural fault of the crafted files is named where it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "deep.h"
#include "fixtures.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

// A reader over bytes in memory that records whether a read went past
// the end, which the check must never ask for.
struct Memory {
  const Bytes *data;
  int64_t fail_from = -1;  // reads at or after this offset fail
  bool past_end = false;
  uint64_t reads = 0;
};

int64_t read_memory(void *ctx, int64_t offset, void *buf, size_t len) {
  auto *m = static_cast<Memory *>(ctx);
  m->reads++;
  const int64_t size = static_cast<int64_t>(m->data->size());
  if (offset < 0 || offset > size || len > static_cast<uint64_t>(size - offset)) m->past_end = true;
  if (m->fail_from >= 0 && offset + static_cast<int64_t>(len) > m->fail_from) return -1;
  if (offset < 0 || offset >= size) return 0;
  const size_t n = std::min(len, static_cast<size_t>(size - offset));
  memcpy(buf, m->data->data() + offset, n);
  return static_cast<int64_t>(n);
}

DeepResult check_bytes(const Bytes &b, int fmt, Memory *seen = nullptr) {
  Memory local{&b};
  Memory *m = seen != nullptr ? seen : &local;
  m->data = &b;
  const DeepReader r = {read_memory, m, static_cast<int64_t>(b.size())};
  DeepResult res = deep_check(&r, fmt);
  EXPECT_FALSE(m->past_end) << "a read past the end";
  return res;
}

std::string text_of(const DeepResult &res) {
  char buf[DEEP_TEXT_MAX];
  deep_describe(&res, buf, sizeof buf);
  return buf;
}

bool have(const char *program) {
  return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes file_bytes(const std::string &path) {
  const std::string s = read_all(path);
  return Bytes(s.begin(), s.end());
}

// ---- Crafted bytes --------------------------------------------------------

void put_le32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_be32(Bytes &b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(Bytes &b, const char *s) { b.insert(b.end(), s, s + strlen(s)); }

// A WAV of `seconds` of a 440 Hz tone, 16-bit stereo at 44.1 kHz: the
// input of every encoder, and a file of the corpus itself.
Bytes tone_wav(double seconds) {
  const uint32_t frames = static_cast<uint32_t>(44100 * seconds);
  const uint32_t data = frames * 4;
  Bytes b;
  put_text(b, "RIFF");
  put_le32(b, 36 + data);
  put_text(b, "WAVEfmt ");
  put_le32(b, 16);
  put_le32(b, 0x00020001);  // PCM, 2 channels
  put_le32(b, 44100);
  put_le32(b, 44100 * 4);
  put_le32(b, 0x00100004);  // 4 bytes a frame, 16 bits
  put_text(b, "data");
  put_le32(b, data);
  for (uint32_t i = 0; i < frames; i++) {
    // A triangle wave: no libm needed, and it compresses like music does not.
    const int phase = static_cast<int>(i % 100);
    const int16_t v = static_cast<int16_t>((phase < 50 ? phase : 100 - phase) * 400 - 10000);
    for (int c = 0; c < 2; c++) {
      b.push_back(static_cast<uint8_t>(v & 0xFF));
      b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  }
  return b;
}

// A box: its 32-bit size, its type, `body` zero bytes.
void put_box(Bytes &b, const char *type, uint32_t body) {
  put_be32(b, 8 + body);
  put_text(b, type);
  b.insert(b.end(), body, 0);
}

// ftyp, moov, mdat: a small whole ISO base media file.
Bytes crafted_m4a() {
  Bytes b;
  put_box(b, "ftyp", 16);
  put_box(b, "moov", 100);
  put_box(b, "mdat", 2000);
  return b;
}

// MPEG audio and ADTS are read whole, and where tags may end them (the 3
// bytes of an ID3v1 tag's mark, the 32 of an APEv2 footer) once more.
constexpr size_t kTagLooks = 3 + 32;

// ---- The corpus -------------------------------------------------------------

struct Encoded {
  const char *name;  // the test's name for the file
  int fmt;           // the library's format for it
  const char *tool;  // the program it needs, or nullptr for crafted files
  const char *make;  // the shell command: {in} the tone, {out} the file
  bool counted;      // carries a count of its frames or its length (not MPEG/ADTS without one)
  bool checksummed;  // each page or frame has a checksum
};
// By name: gtest would otherwise print the bytes of the row, padding too.
void PrintTo(const Encoded &e, std::ostream *os) { *os << e.name; }

const std::vector<Encoded> kCorpus = {
    {"m4a ffmpeg, moov last", QELM_FORMAT_M4A, "ffmpeg", "ffmpeg -v error -i {in} -c:a aac -b:a 64k {out}.m4a", true,
     false},
    {"m4a ffmpeg, faststart", QELM_FORMAT_M4A, "ffmpeg",
     "ffmpeg -v error -i {in} -c:a aac -b:a 64k -movflags +faststart {out}.m4a", true, false},
    {"m4a crafted", QELM_FORMAT_M4A, nullptr, "", true, false},
    {"mp3 lame CBR, Info frame", QELM_FORMAT_AAC, "lame", "lame --quiet -b 64 {in} {out}", true, false},
    {"mp3 lame VBR, Xing frame", QELM_FORMAT_AAC, "lame", "lame --quiet -V 5 {in} {out}", true, false},
    {"mp3 lame, no frame count", QELM_FORMAT_AAC, "lame", "lame --quiet -t -b 64 {in} {out}", false, false},
    {"mp3 lame, ID3v2 and ID3v1 tags", QELM_FORMAT_MP3, "lame",
     "lame --quiet -b 64 --tt Tone --ta Test --add-id3v2 {in} {out}", true, false},
    {"mp3 ffmpeg, ID3 tag", QELM_FORMAT_MP3, "ffmpeg", "ffmpeg -v error -i {in} -c:a libmp3lame -b:a 64k -f mp3 {out}",
     true, false},
    {"adts ffmpeg", QELM_FORMAT_AAC, "ffmpeg", "ffmpeg -v error -i {in} -c:a aac -b:a 64k -f adts {out}", false, false},
    {"flac flac", QELM_FORMAT_FLAC, "flac", "flac -s -o {out} {in}", true, true},
    {"flac ffmpeg", QELM_FORMAT_FLAC, "ffmpeg", "ffmpeg -v error -i {in} -f flac {out}", true, true},
    {"ogg vorbis oggenc", QELM_FORMAT_OGG, "oggenc", "oggenc -Q -o {out} {in}", true, true},
    {"ogg opus opusenc", QELM_FORMAT_OGG, "opusenc", "opusenc --quiet {in} {out}", true, true},
    {"ogg vorbis ffmpeg", QELM_FORMAT_OGG, "ffmpeg", "ffmpeg -v error -i {in} -c:a libvorbis -f ogg {out}", true, true},
    {"wav crafted", QELM_FORMAT_WAV, nullptr, "", true, false},
    {"wav sox", QELM_FORMAT_WAV, "sox", "sox {in} -t wav {out}", true, false},
    {"wav ffmpeg", QELM_FORMAT_WAV, "ffmpeg", "ffmpeg -v error -i {in} -f wav {out}", true, false},
    {"aiff sox", QELM_FORMAT_WAV, "sox", "sox {in} -t aiff {out}", true, false},
};

std::string replaced(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The files, made once per test process; empty where the encoder is missing
// or failed.
const Bytes &corpus_file(const Encoded &e) {
  static TempDir dir;
  static std::map<std::string, Bytes> made;
  auto it = made.find(e.name);
  if (it != made.end()) return it->second;
  Bytes b;
  if (e.tool == nullptr) {
    b = e.fmt == QELM_FORMAT_M4A ? crafted_m4a() : tone_wav(0.5);
  } else if (have(e.tool)) {
    const std::string in = dir / "tone.wav";
    if (access(in.c_str(), F_OK) != 0) {
      const Bytes tone = tone_wav(2.0);
      write_file(in, tone, static_cast<int64_t>(tone.size()));
    }
    const std::string out = dir / row_name_of(e.name);
    std::string cmd = replaced(replaced(e.make, "{in}", in), "{out}", out);
    if (system((cmd + " >/dev/null 2>&1 </dev/null").c_str()) == 0) {
      // ffmpeg's m4a is named by its extension.
      b = file_bytes(access((out + ".m4a").c_str(), F_OK) == 0 ? out + ".m4a" : out);
    }
  }
  return made[e.name] = b;
}

// The packets ffprobe sees in the file (offset, size), or none without it.
std::vector<std::pair<int64_t, int64_t>> packets_of(const Bytes &b) {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (!have("ffprobe")) return out;
  TempDir d;
  write_file(d / "f", b, static_cast<int64_t>(b.size()));
  const std::string cmd = "ffprobe -v error -show_entries packet=pos,size -of csv=p=0 " + d / "f" + " >" + d / "p";
  if (system(cmd.c_str()) != 0) return out;
  std::istringstream lines(read_all(d / "p"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.emplace_back(std::stoll(line.substr(comma + 1)), std::stoll(line.substr(0, comma)));
  }
  return out;
}

// 20 cuts spread over the file: just after the 12 bytes of the header the
// library reads, inside the first frame or box, through the middle, and one
// byte short of the end.
std::vector<size_t> cuts_of(size_t size) {
  std::vector<size_t> cuts = {12, 100};
  for (int k = 1; k <= 17; k++) cuts.push_back(size * static_cast<size_t>(k) / 18 + static_cast<size_t>(k));
  cuts.push_back(size - 1);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

class Corpus : public ::testing::TestWithParam<Encoded> {
 protected:
  const Bytes &file() {
    const Encoded &e = GetParam();
    const Bytes &b = corpus_file(e);
    if (b.empty()) {
      if (e.tool != nullptr && !have(e.tool)) {
        std::printf("skipped: %s is not installed\n", e.tool);
      }
    }
    return b;
  }
};

TEST_P(Corpus, WholeFileIsComplete) {
  const Bytes &b = file();
  if (b.empty()) GTEST_SKIP() << GetParam().tool << " is missing or could not make the file";
  Memory m{&b};
  const DeepResult res = check_bytes(b, GetParam().fmt, &m);
  EXPECT_EQ(res.verdict, DEEP_COMPLETE) << text_of(res);
  EXPECT_EQ(res.held, static_cast<int64_t>(b.size()));
  EXPECT_LE(res.bytes_read, b.size() + kTagLooks);
  // The containers that can be seeked through are, and FLAC is read at its
  // start and its tail only.
  if (GetParam().fmt == QELM_FORMAT_FLAC) {
    EXPECT_LE(res.bytes_read, b.size() / 4);
  }
  if (GetParam().fmt == QELM_FORMAT_M4A || GetParam().fmt == QELM_FORMAT_WAV) {
    EXPECT_LE(res.bytes_read, 4096u);
  }
}

// Where the file's pages or frames end: each "OggS" of an Ogg file, the
// packets ffprobe finds in others (none without it).
std::vector<int64_t> boundaries_of(const Bytes &b, int fmt) {
  std::vector<int64_t> out;
  if (fmt == QELM_FORMAT_OGG) {
    static const uint8_t kCapture[] = {'O', 'g', 'g', 'S'};
    for (auto it = b.begin() + 1; (it = std::search(it, b.end(), kCapture, kCapture + 4)) != b.end(); ++it)
      out.push_back(it - b.begin());
    return out;
  }
  for (const auto &p : packets_of(b)) out.push_back(p.first + p.second);
  if (!out.empty()) out.pop_back();  // the end of the file
  return out;
}

TEST_P(Corpus, EveryCutIsTruncated) {
  const Bytes &b = file();
  if (b.empty()) GTEST_SKIP() << GetParam().tool << " is missing or could not make the file";
  const std::vector<int64_t> boundaries = boundaries_of(b, GetParam().fmt);
  if (!GetParam().counted && boundaries.empty())
    GTEST_SKIP() << "ffprobe is missing: no frame boundaries to tell cuts on them from others";
  std::vector<size_t> cuts = cuts_of(b.size());
  // Cuts between two pages or frames too: a file that states its length or
  // counts its frames tells them; without a count, such a cut leaves a whole
  // chain of frames, which the check cannot tell from a whole file.
  if (!boundaries.empty()) {
    cuts.push_back(static_cast<size_t>(boundaries[boundaries.size() / 3]));
    cuts.push_back(static_cast<size_t>(boundaries[boundaries.size() / 2]));
    cuts.push_back(static_cast<size_t>(boundaries.back()));
  }
  size_t on_boundary = 0;
  for (size_t cut : cuts) {
    const Bytes part(b.begin(), b.begin() + static_cast<ptrdiff_t>(cut));
    const DeepResult res = check_bytes(part, GetParam().fmt);
    const bool boundary = !GetParam().counted && std::find(boundaries.begin(), boundaries.end(),
                                                           static_cast<int64_t>(cut)) != boundaries.end();
    if (boundary) {
      on_boundary++;
      EXPECT_EQ(res.verdict, DEEP_COMPLETE) << "cut at " << cut << ": " << text_of(res);
      continue;
    }
    EXPECT_EQ(res.verdict, DEEP_TRUNCATED) << "cut at " << cut << " of " << b.size() << ": " << text_of(res);
    EXPECT_EQ(res.held, static_cast<int64_t>(cut));
    if (res.promise != PROMISE_UNKNOWN) {
      EXPECT_GT(res.promised, res.held) << text_of(res);
    }
    if (res.promise == PROMISE_EXACT) {
      EXPECT_EQ(res.promised, static_cast<int64_t>(b.size())) << text_of(res);
    }
    if (res.promise == PROMISE_AT_LEAST) {
      EXPECT_LE(res.promised, static_cast<int64_t>(b.size())) << text_of(res);
    }
  }
  if (!GetParam().counted) {
    EXPECT_GE(on_boundary, 3u);
  }
}

// The files whose pages or frames carry a checksum.
std::vector<Encoded> checksummed() {
  std::vector<Encoded> out;
  for (const auto &e : kCorpus)
    if (e.checksummed) out.push_back(e);
  return out;
}
const std::vector<Encoded> kChecksummed = checksummed();

class Checksummed : public Corpus {};

TEST_P(Checksummed, FlippedByteIsDamaged) {
  const Bytes &b = file();
  if (b.empty()) GTEST_SKIP() << GetParam().tool << " is missing or could not make the file";
  std::vector<size_t> flips;
  if (GetParam().fmt == QELM_FORMAT_OGG) {
    // Anywhere: every page's checksum covers it.
    for (int k = 1; k <= 7; k++) flips.push_back(b.size() * static_cast<size_t>(k) / 8);
  } else {
    // The frames before the last, which the check reads (the final frame's
    // checksum failing reads as a cut in it): the middle of the three before
    // it, the header of the one before it.
    const auto packets = packets_of(b);
    if (packets.size() < 5) GTEST_SKIP() << "ffprobe is missing: no frame positions";
    for (size_t back = 2; back <= 4; back++) {
      const auto &p = packets[packets.size() - back];
      flips.push_back(static_cast<size_t>(p.first + p.second / 2));
    }
    flips.push_back(static_cast<size_t>(packets[packets.size() - 2].first + 1));
  }
  for (size_t at : flips) {
    Bytes changed = b;
    changed[at] ^= 0x10;
    const DeepResult res = check_bytes(changed, GetParam().fmt);
    EXPECT_EQ(res.verdict, DEEP_DAMAGED) << "byte " << at << " of " << b.size() << ": " << text_of(res);
  }
}

TEST_P(Corpus, FailedReadIsNotChecked) {
  const Bytes &b = file();
  if (b.empty()) GTEST_SKIP() << GetParam().tool << " is missing or could not make the file";
  Memory m{&b};
  m.fail_from = static_cast<int64_t>(b.size()) - 1;
  const DeepResult res = check_bytes(b, GetParam().fmt, &m);
  // A read of the last byte fails: only a check that never reads it (boxes
  // and chunks seeked over) gets to a verdict.
  if (res.verdict != DEEP_COMPLETE) {
    EXPECT_EQ(res.verdict, DEEP_NOT_CHECKED) << text_of(res);
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, Corpus, ::testing::ValuesIn(kCorpus),
                         row_names(kCorpus, [](const Encoded &e) { return std::string(e.name); }));
INSTANTIATE_TEST_SUITE_P(Encoders, Checksummed, ::testing::ValuesIn(kChecksummed),
                         row_names(kChecksummed, [](const Encoded &e) { return std::string(e.name); }));

// ---- Crafted faults -----------------------------------------------------

struct Crafted {
  const char *name;
  int fmt;
  std::function<Bytes()> make;
  enum deep_verdict verdict;
  const char *text;  // what deep_describe() says
};
void PrintTo(const Crafted &c, std::ostream *os) { *os << c.name; }

Bytes with_be32(Bytes b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  return b;
}
Bytes with_le32(Bytes b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// An MPEG-1 layer III frame of 128 kbit/s at 44.1 kHz: 417 bytes.
Bytes mp3_frames(int n) {
  Bytes b;
  for (int i = 0; i < n; i++) {
    const uint8_t h[4] = {0xFF, 0xFB, 0x90, 0x00};
    b.insert(b.end(), h, h + 4);
    b.insert(b.end(), 413, 0x55);
  }
  return b;
}

Bytes id3_then(Bytes after, uint32_t tag_size) {
  Bytes b = {'I', 'D', '3', 4, 0, 0};
  for (int shift = 21; shift >= 0; shift -= 7) b.push_back(static_cast<uint8_t>((tag_size >> shift) & 0x7F));
  b.insert(b.end(), tag_size, 0);
  b.insert(b.end(), after.begin(), after.end());
  return b;
}

// A box around `body`.
Bytes boxed(const char *type, const Bytes &body) {
  Bytes b;
  put_be32(b, static_cast<uint32_t>(8 + body.size()));
  put_text(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// ftyp, then a moov whose one track places `samples` samples of
// `sample_size` bytes (10 of 100 unless told) in one chunk at the start of
// the mdat body, then that mdat (its size 0: to the end of the file),
// holding `held` bytes.
Bytes m4a_with_samples(uint32_t held, uint32_t sample_size = 100, uint32_t samples = 10) {
  Bytes stsz, stsc, stco;
  for (uint32_t v : {0u, sample_size, samples}) put_be32(stsz, v);  // version and flags, the size, the count
  for (uint32_t v : {0u, 1u, 1u, samples, 1u}) put_be32(stsc, v);   // one run: from chunk 1, all in it
  Bytes ftyp;
  put_box(ftyp, "ftyp", 16);
  Bytes stbl = boxed("stsz", stsz);
  const Bytes c = boxed("stsc", stsc);
  stbl.insert(stbl.end(), c.begin(), c.end());
  // The moov's size is known before its chunk offset: 8 + 8 + 8 + 8 + 8 and
  // the tables (stsz 20, stsc 28, stco 20).
  const uint32_t moov_size = 8 + 8 + 8 + 8 + 8 + 20 + 28 + 20;
  for (uint32_t v : {0u, 1u, static_cast<uint32_t>(ftyp.size()) + moov_size + 8}) put_be32(stco, v);
  const Bytes o = boxed("stco", stco);
  stbl.insert(stbl.end(), o.begin(), o.end());
  Bytes b = ftyp;
  const Bytes moov = boxed("moov", boxed("trak", boxed("mdia", boxed("minf", boxed("stbl", stbl)))));
  if (moov.size() != moov_size) abort();
  b.insert(b.end(), moov.begin(), moov.end());
  put_be32(b, 0);
  put_text(b, "mdat");
  b.insert(b.end(), held, 0x21);
  return b;
}

const std::vector<Crafted> kCrafted = {
    {"m4a mdat to the end with all its samples", QELM_FORMAT_M4A, [] { return m4a_with_samples(1000); }, DEEP_COMPLETE,
     "complete"},
    {"m4a with four billion samples in a chunk", QELM_FORMAT_M4A, [] { return m4a_with_samples(1000, 1, UINT32_MAX); },
     DEEP_TRUNCATED, "truncated: 1.1 KB of at least 4.00 GB (the samples run past the end)"},
    {"m4a mdat to the end, its samples cut", QELM_FORMAT_M4A, [] { return m4a_with_samples(999); }, DEEP_TRUNCATED,
     "truncated: 1.1 KB of at least 1.1 KB (the samples run past the end)"},
    {"m4a whole", QELM_FORMAT_M4A, crafted_m4a, DEEP_COMPLETE, "complete"},
    {"m4a box size below its header", QELM_FORMAT_M4A, [] { return with_be32(crafted_m4a(), 24, 7); }, DEEP_DAMAGED,
     "damaged: box size below its header at 24"},
    {"m4a box type not text", QELM_FORMAT_M4A,
     [] {
       Bytes b = crafted_m4a();
       b[24 + 4] = 0;
       return b;
     },
     DEEP_DAMAGED, "damaged: no box at 24"},
    {"m4a mdat past the end", QELM_FORMAT_M4A, [] { return with_be32(crafted_m4a(), 132, 1000000); }, DEEP_TRUNCATED,
     "truncated: 2.1 KB of at least 976.7 KB (the mdat box runs past the end)"},
    {"m4a 64-bit mdat size", QELM_FORMAT_M4A,
     [] {
       Bytes b = crafted_m4a();
       b.resize(132);
       put_be32(b, 1);
       put_text(b, "mdat");
       put_be32(b, 0);
       put_be32(b, 16 + 100);
       b.insert(b.end(), 100, 0);
       return b;
     },
     DEEP_COMPLETE, "complete"},
    {"m4a 64-bit size past any file", QELM_FORMAT_M4A,
     [] {
       Bytes b = crafted_m4a();
       b.resize(132);
       put_be32(b, 1);
       put_text(b, "mdat");
       put_be32(b, 0xFFFFFFFF);
       put_be32(b, 0xFFFFFFFF);
       return b;
     },
     DEEP_TRUNCATED, "truncated: 148 B of at least 8589934592.00 GB (the mdat box runs past the end)"},
    {"m4a mdat to the end", QELM_FORMAT_M4A, [] { return with_be32(crafted_m4a(), 132, 0); }, DEEP_COMPLETE,
     "complete"},
    {"m4a no moov", QELM_FORMAT_M4A,
     [] {
       Bytes b;
       put_box(b, "ftyp", 16);
       put_box(b, "mdat", 2000);
       return b;
     },
     DEEP_TRUNCATED, "truncated at 2.0 KB (no moov box)"},
    {"m4a no mdat", QELM_FORMAT_M4A,
     [] {
       Bytes b;
       put_box(b, "ftyp", 16);
       put_box(b, "moov", 2000);
       return b;
     },
     DEEP_TRUNCATED, "truncated at 2.0 KB (no mdat box)"},
    {"wav RIFF size past the end", QELM_FORMAT_WAV, [] { return with_le32(tone_wav(0.1), 4, 100000); }, DEEP_TRUNCATED,
     "truncated: 17.3 KB of 97.7 KB (the RIFF chunk runs past the end)"},
    {"wav data chunk past the RIFF size", QELM_FORMAT_WAV, [] { return with_le32(tone_wav(0.1), 40, 100000); },
     DEEP_DAMAGED, "damaged: chunk past the form's end at 36"},
    {"wav without a data chunk", QELM_FORMAT_WAV,
     [] {
       Bytes b = tone_wav(0.1);
       b[36] = 'j';
       return b;
     },
     DEEP_DAMAGED, "damaged: no data chunk at 12"},
    {"wav written as a stream", QELM_FORMAT_WAV,
     [] { return with_le32(with_le32(tone_wav(0.1), 4, 0xFFFFFFFF), 40, 0xFFFFFFFF); }, DEEP_NOT_CHECKED,
     "not checked: its sizes were never written (it was written as a stream)"},
    {"wav RIFF size below its form type", QELM_FORMAT_WAV, [] { return with_le32(tone_wav(0.1), 4, 2); }, DEEP_DAMAGED,
     "damaged: chunk size below its form type at 4"},
    {"mp3 frames whole", QELM_FORMAT_AAC, [] { return mp3_frames(5); }, DEEP_COMPLETE, "complete"},
    {"mp3 with zeros between its tag and its frames", QELM_FORMAT_MP3,
     [] {
       Bytes frames(700, 0);
       const Bytes audio = mp3_frames(4);
       frames.insert(frames.end(), audio.begin(), audio.end());
       return id3_then(frames, 100);
     },
     DEEP_COMPLETE, "complete"},
    {"mp3 with nothing but zeros after its tag", QELM_FORMAT_MP3, [] { return id3_then(Bytes(3000, 0), 100); },
     DEEP_DAMAGED, "damaged: no frame header at 110"},
    {"mp3 junk between frames", QELM_FORMAT_AAC,
     [] {
       Bytes b = mp3_frames(5);
       b[size_t{417} * 2] = 0;
       return b;
     },
     DEEP_DAMAGED, "damaged: no frame header at 834"},
    {"mp3 free format", QELM_FORMAT_AAC,
     [] {
       Bytes b = mp3_frames(5);
       b[2] = 0x00;
       return b;
     },
     DEEP_NOT_CHECKED, "not checked: free-format MPEG audio states no frame length"},
    {"mp3 ID3 tag past the end", QELM_FORMAT_MP3, [] { return Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0x7F, 0x7F}; },
     DEEP_TRUNCATED, "truncated: 10 B of at least 16.0 KB (the ID3 tag runs past the end)"},
    {"mp3 ID3 size not 7-bit", QELM_FORMAT_MP3, [] { return with_be32(id3_then(mp3_frames(2), 100), 6, 0x80); },
     DEEP_DAMAGED, "damaged: bad ID3 tag size at 0"},
    {"mp3 after an ID3 tag, with ID3v1 at the end", QELM_FORMAT_MP3,
     [] {
       Bytes b = id3_then(mp3_frames(3), 300);
       put_text(b, "TAG");
       b.insert(b.end(), 125, ' ');
       return b;
     },
     DEEP_COMPLETE, "complete"},
    {"mp3 with an APEv2 tag at the end", QELM_FORMAT_AAC,
     [] {
       Bytes b = mp3_frames(3);
       put_text(b, "item");
       put_text(b, "APETAGEX");
       put_le32(b, 2000);
       put_le32(b, 32 + 4);  // the items and this footer
       put_le32(b, 1);
       put_le32(b, 0);
       b.insert(b.end(), 8, 0);
       return b;
     },
     DEEP_COMPLETE, "complete"},
    {"mp3 cut, with an ID3v1 tag that is no longer at the end", QELM_FORMAT_AAC,
     [] {
       Bytes b = mp3_frames(3);
       put_text(b, "TAG");
       b.insert(b.end(), 125, ' ');
       b.resize(b.size() - 1);
       return b;
     },
     DEEP_TRUNCATED, "truncated: 1.3 KB of 1.3 KB (the ID3v1 tag at the end runs past it)"},
    {"flac without STREAMINFO", QELM_FORMAT_FLAC,
     [] {
       Bytes b = {'f', 'L', 'a', 'C', 0x84, 0, 0, 4, 0, 0, 0, 0};
       b.resize(64, 0);
       return b;
     },
     DEEP_DAMAGED, "damaged: no STREAMINFO block at 4"},
    {"ogg not a page", QELM_FORMAT_OGG,
     [] {
       Bytes b = {'O', 'g', 'g', 'S'};
       b.resize(64, 0);
       b[27] = 0;
       b[26] = 0;
       b[28] = 'x';
       return b;
     },
     DEEP_DAMAGED, "damaged: bad page checksum at 0"},
    {"ogg cut inside its first page header", QELM_FORMAT_OGG, [] { return Bytes{'O', 'g', 'g', 'S', 0, 2}; },
     DEEP_TRUNCATED, "truncated: 6 B of at least 27 B (a page header runs past the end)"},
};

class Faults : public ::testing::TestWithParam<Crafted> {};

TEST_P(Faults, NamedWhereTheyAre) {
  const Bytes b = GetParam().make();
  const DeepResult res = check_bytes(b, GetParam().fmt);
  EXPECT_EQ(res.verdict, GetParam().verdict) << text_of(res);
  EXPECT_EQ(text_of(res), GetParam().text);
  EXPECT_LE(res.bytes_read, b.size() + kTagLooks);
}

INSTANTIATE_TEST_SUITE_P(Crafted, Faults, ::testing::ValuesIn(kCrafted),
                         row_names(kCrafted, [](const Crafted &c) { return std::string(c.name); }));

// ffmpeg's m4a with its moov first, its mdat's size made 0 (to the end of
// the file, as a writer that streams leaves it): the box chain cannot tell
// a cut, the samples that moov places do.
TEST(DeepSamples, MdatToTheEndTellsACutByItsSamples) {
  const Encoded &faststart = kCorpus[1];
  ASSERT_STREQ(faststart.name, "m4a ffmpeg, faststart");
  Bytes b = corpus_file(faststart);
  if (b.empty()) GTEST_SKIP() << "ffmpeg is missing";
  static const uint8_t kMdat[] = {'m', 'd', 'a', 't'};
  const auto at = std::search(b.begin(), b.end(), kMdat, kMdat + 4);
  ASSERT_NE(at, b.end());
  std::fill(at - 4, at, 0);
  EXPECT_EQ(check_bytes(b, QELM_FORMAT_M4A).verdict, DEEP_COMPLETE);
  for (size_t cut : {b.size() - 1, b.size() / 2, static_cast<size_t>(at - b.begin()) + 100}) {
    const Bytes part(b.begin(), b.begin() + static_cast<ptrdiff_t>(cut));
    const DeepResult res = check_bytes(part, QELM_FORMAT_M4A);
    EXPECT_EQ(res.verdict, DEEP_TRUNCATED) << cut << ": " << text_of(res);
    EXPECT_EQ(res.promised, static_cast<int64_t>(b.size())) << text_of(res);
  }
}

// Every prefix of a whole crafted file: each is truncated, and none is
// read past its end.
TEST(DeepPrefixes, EveryPrefixOfACraftedFileIsTruncated) {
  const struct {
    int fmt;
    Bytes whole;
  } files[] = {{QELM_FORMAT_M4A, crafted_m4a()}, {QELM_FORMAT_WAV, tone_wav(0.01)}};
  for (const auto &f : files) {
    ASSERT_EQ(check_bytes(f.whole, f.fmt).verdict, DEEP_COMPLETE);
    for (size_t n = 12; n < f.whole.size(); n++) {
      const Bytes part(f.whole.begin(), f.whole.begin() + static_cast<ptrdiff_t>(n));
      EXPECT_EQ(check_bytes(part, f.fmt).verdict, DEEP_TRUNCATED) << "format " << f.fmt << ", " << n << " bytes";
    }
  }
}

TEST(DeepText, NumbersHaveThousandsSeparators) {
  const struct {
    int64_t n;
    const char *text;
  } rows[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {INT64_MAX, "9,223,372,036,854,775,807"}};
  for (const auto &r : rows) {
    char buf[32];
    deep_number(r.n, buf, sizeof buf);
    EXPECT_STREQ(buf, r.text);
  }
}

}  // namespace
