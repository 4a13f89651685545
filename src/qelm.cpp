// qelm: the offline audio cache model. One translation unit, a plain C ABI,
// no C++ runtime: no exceptions, no RTTI, no new/delete, no static
// constructors. Every exported function is declared in qelm.h and bound to
// the version node QELM_1.0 by qelm.map.

#include "qelm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

// 64-bit sizes and inode numbers on every target (a 32-bit glibc needs _FILE_OFFSET_BITS=64: CMakeLists.txt).
static_assert(sizeof(decltype(stat::st_size)) == 8 && sizeof(dirent::d_ino) == 8, "32-bit file sizes or inodes");

// ---- Library frame ------------------------------------------------------

// The per-thread error buffer must never need an allocation that can fail.
// glibc gives a dlopen'ed library's dynamic TLS block lazily, on first
// touch, and aborts the process if that allocation fails; initial-exec
// TLS lives in the static TLS area, set up with the thread. Android's
// loader does not offer static TLS to a library loaded at run time, so
// there the platform's default model stays.
#if defined(__GLIBC__) && !defined(__ANDROID__)
#define QELM_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define QELM_TLS_MODEL
#endif

namespace {

constexpr size_t kErrLen = 256;

__thread char g_last_err[kErrLen] QELM_TLS_MODEL;

void set_err(const char *msg) {
  size_t i = 0;
  for (; i < kErrLen - 1 && msg[i] != '\0'; i++) g_last_err[i] = msg[i];
  g_last_err[i] = '\0';
}

}  // namespace

QELM_API const char *qelm_version(void) { return QELM_VERSION_STRING; }

QELM_API int qelm_abi_version(void) { return QELM_ABI_VERSION; }

QELM_API const char *qelm_last_error(void) { return g_last_err; }

QELM_API void qelm_free(void *ptr) { free(ptr); }

// ---- Audio header sniffing and format names ------------------------------

namespace {

constexpr size_t kSniffMin = 12;

const char *const kFormatNames[QELM_FORMAT_LAST] = {"m4a", "mp3", "aac", "flac", "ogg", "wav"};
const char kInvalidName[] = "invalid";

bool eq4(const uint8_t *p, const char *s) {
  return p[0] == static_cast<uint8_t>(s[0]) && p[1] == static_cast<uint8_t>(s[1]) &&
         p[2] == static_cast<uint8_t>(s[2]) && p[3] == static_cast<uint8_t>(s[3]);
}

}  // namespace

QELM_API int qelm_has_valid_audio_magic(const uint8_t *buf, size_t len) {
  if (buf == nullptr || len < kSniffMin) return 0;
  const uint8_t *box = buf + 4;
  if (eq4(box, "ftyp") || eq4(box, "moov") || eq4(box, "mdat") || eq4(box, "free") ||
      eq4(box, "wide"))
    return QELM_FORMAT_M4A;
  if (buf[0] == 0xFF && buf[1] >= 0xE0) return QELM_FORMAT_AAC;
  if (buf[0] == 'I' && buf[1] == 'D' && buf[2] == '3') return QELM_FORMAT_MP3;
  if (eq4(buf, "fLaC")) return QELM_FORMAT_FLAC;
  if (eq4(buf, "OggS")) return QELM_FORMAT_OGG;
  if (eq4(buf, "RIFF") || eq4(buf, "FORM")) return QELM_FORMAT_WAV;
  return QELM_FORMAT_NONE;
}

QELM_API const char *qelm_format_name(int fmt) {
  if (fmt >= 1 && fmt <= QELM_FORMAT_LAST) return kFormatNames[fmt - 1];
  return kInvalidName;
}

// ---- Cached file validation ---------------------------------------------

namespace {

constexpr size_t kHeaderRead = 64;

// O_NONBLOCK keeps an open from hanging on a FIFO put in place of a file;
// on a regular file it changes nothing. O_NOCTTY keeps a terminal from
// becoming the process's own.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The library installs no signal handler, but a host's handler installed
// without SA_RESTART, or a network or FUSE file system, can interrupt a
// call with EINTR. A call that only looks (a status query, an open for
// reading, a read) is made again, a few times at most, so that a file
// system that keeps answering EINTR can never hang a scan; still
// interrupted, it has failed like any other. A call that changes the
// directory is never repeated: an interrupted one may or may not have
// taken place, and the removal treats it as failed.
constexpr int kAttempts = 4;

template <typename Call>
auto retrying(Call call) -> decltype(call()) {
  auto r = call();
  for (int i = 1; i < kAttempts && r < 0 && errno == EINTR; i++) r = call();
  return r;
}

enum class Verdict {
  kValid,         // fmt holds the format code
  kNotRegular,
  kTooSmall,
  kStatFailed,    // the status query failed: not examined
  kOpenFailed,    // err holds the open's errno
  kReadFailed,    // the header read itself failed
  kUnrecognized,  // a header was read and not recognised
};

// A verdict and the file it is about: the one whose status gave the type
// and size and, when a header was read, whose first bytes were read.
struct Judgement {
  Verdict verdict;
  int fmt;
  int err;
  int64_t size;
  // The identity at the width of struct stat's own fields: 32-bit bionic
  // has a 32-bit dev_t and ino_t, but 64-bit st_dev and st_ino.
  decltype(stat::st_dev) dev;
  decltype(stat::st_ino) ino;
};
static_assert(sizeof(Judgement::dev) == sizeof(stat::st_dev) && sizeof(Judgement::ino) == sizeof(stat::st_ino));

Judgement judgement(Verdict verdict, const struct stat &st, int fmt = 0, int err = 0) {
  return {verdict, fmt, err, static_cast<int64_t>(st.st_size), st.st_dev, st.st_ino};
}

Judgement not_examined(Verdict verdict, int err = 0) { return {verdict, 0, err, 0, 0, 0}; }

// True when the status alone decides (not a regular file, or too short):
// *j then holds the verdict. A file is opened only once this says no.
bool judged_by_status(const struct stat &st, int64_t threshold, Judgement *j) {
  if (!S_ISREG(st.st_mode)) {
    *j = judgement(Verdict::kNotRegular, st);
    return true;
  }
  if (static_cast<int64_t>(st.st_size) < threshold) {
    *j = judgement(Verdict::kTooSmall, st);
    return true;
  }
  return false;
}

// Judges the open file `fd` and closes it: type and size from its own
// status, the header from one read of at most 64 bytes. Whatever a name
// led to before, this is the file judged.
Judgement judge_open_file(int fd, int64_t threshold) {
  struct stat st;
  Judgement j;
  if (retrying([&] { return fstat(fd, &st); }) != 0) {
    j = not_examined(Verdict::kStatFailed);
  } else if (!judged_by_status(st, threshold, &j)) {
    uint8_t hdr[kHeaderRead];
    const ssize_t n = retrying([&] { return read(fd, hdr, sizeof hdr); });
    if (n < 0) {
      j = judgement(Verdict::kReadFailed, st);
    } else {
      const int fmt = qelm_has_valid_audio_magic(hdr, static_cast<size_t>(n));
      j = judgement(fmt == 0 ? Verdict::kUnrecognized : Verdict::kValid, st, fmt);
    }
  }
  close(fd);
  return j;
}

}  // namespace

QELM_API int qelm_validate_file(const char *path, int64_t min_bytes) {
  if (path == nullptr || path[0] == '\0') {
    set_err(QELM_ERR_EMPTY_PATH);
    return -1;
  }
  const int64_t threshold = min_bytes > 0 ? min_bytes : QELM_DEFAULT_MIN_BYTES;
  // The status by path first, links followed, so that only a regular file
  // is ever opened; the opened file is then judged from its descriptor.
  struct stat st;
  Judgement j;
  if (retrying([&] { return stat(path, &st); }) != 0) {
    j = not_examined(Verdict::kStatFailed);
  } else if (!judged_by_status(st, threshold, &j)) {
    const int fd = retrying([&] { return openat(AT_FDCWD, path, kOpenFlags); });
    j = fd < 0 ? not_examined(Verdict::kOpenFailed, errno) : judge_open_file(fd, threshold);
  }
  switch (j.verdict) {
    case Verdict::kValid:
      set_err("");
      return j.fmt;
    case Verdict::kNotRegular:
      set_err(QELM_ERR_NOT_REGULAR);
      return 0;
    case Verdict::kTooSmall:
      set_err(QELM_ERR_TOO_SMALL);
      return 0;
    case Verdict::kStatFailed:
      set_err(QELM_ERR_STAT_FAILED);
      return -1;
    case Verdict::kOpenFailed:
      set_err(QELM_ERR_OPEN_FAILED);
      return -1;
    case Verdict::kReadFailed:  // a failed read is a read of no bytes
    case Verdict::kUnrecognized:
      break;
  }
  set_err(QELM_ERR_UNRECOGNIZED);
  return 0;
}

// ---- Safe file name from a stream URL -----------------------------------

namespace {

constexpr size_t kNameMax = 255;  // NAME_MAX of every Android file system
constexpr size_t kExtMax = 16;    // longest extension kept by a cut
constexpr char kFallbackName[] = "track.m4a";

constexpr int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool unsafe_byte(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<':
    case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

// Lookup tables built at compile time: the digit value of every byte (-1
// for none), and every byte as it stands in a name ('_' for unsafe ones).
struct NameTables {
  signed char hex[256];
  char safe[256];
};

constexpr NameTables make_name_tables() {
  NameTables t{};
  for (int c = 0; c < 256; c++) {
    t.hex[c] = static_cast<signed char>(hex_val(static_cast<char>(c)));
    t.safe[c] = unsafe_byte(static_cast<unsigned char>(c)) ? '_' : static_cast<char>(c);
  }
  return t;
}

constexpr NameTables kName = make_name_tables();

char *fallback_name() {
  char *out = static_cast<char *>(malloc(sizeof kFallbackName));
  if (out != nullptr) memcpy(out, kFallbackName, sizeof kFallbackName);
  return out;
}

size_t trim_trailing_dots_spaces(const char *s, size_t len) {
  while (len > 0 && (s[len - 1] == '.' || s[len - 1] == ' ')) len--;
  return len;
}

bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool escape_digits(const unsigned char *p) { return kName.hex[p[0]] >= 0 && kName.hex[p[1]] >= 0; }

unsigned char escape_value(const unsigned char *p) {
  return static_cast<unsigned char>(kName.hex[p[0]] * 16 + kName.hex[p[1]]);
}

// Decodes seg[*pos, n) in one pass into out, stopping once `limit` bytes are
// written when kBounded; *pos ends on the boundary of the last unit read. A
// '%' starts an escape only when two hex digits follow inside the segment;
// a decoded byte never starts one.
template <bool kBounded>
size_t decode_run(const unsigned char *seg, size_t n, size_t *pos, char *out, size_t limit) {
  size_t i = *pos, j = 0;
  while (i < n && (!kBounded || j < limit)) {
    unsigned char c = seg[i++];
    if (c == '%' && i + 1 < n && escape_digits(seg + i)) {
      c = escape_value(seg + i);
      i += 2;
    }
    out[j++] = kName.safe[c];
  }
  *pos = i;
  return j;
}

size_t decode_forward(const unsigned char *seg, size_t n, size_t *pos, char *out, size_t limit) {
  // Decoding never lengthens, so while the input left fits the limit only
  // the input needs watching.
  if (n - *pos <= limit) return decode_run<false>(seg, n, pos, out, limit);
  return decode_run<true>(seg, n, pos, out, limit);
}

// The decoded byte that ends at the unit boundary *end, stepping *end back
// over its unit. A '%' is never a hex digit, so the unit is an escape
// exactly when "%XY" ends there, and every position stepped to is again a
// boundary of the forward pass.
char decode_backward(const unsigned char *seg, size_t *end) {
  const size_t e = *end;
  if (e >= 3 && seg[e - 3] == '%' && escape_digits(seg + e - 2)) {
    *end = e - 3;
    return kName.safe[escape_value(seg + e - 2)];
  }
  *end = e - 1;
  return kName.safe[seg[e - 1]];
}

// Cuts a name to 255 bytes and returns its new length. `name` holds at
// least its first 256 bytes; `tail` holds its last `tail_len` bytes (it is
// `name` itself when the whole name is at hand). A final extension of at
// most 16 bytes, not at the name's first byte, is kept whole; the cut moves
// back over at most three UTF-8 continuation bytes so that no sequence is
// split; trailing dots and spaces then go as usual.
size_t cut_name(char *name, const char *tail, size_t tail_len) {
  const size_t room = tail_len < kExtMax ? tail_len : kExtMax;
  const char *last = tail + tail_len;
  const char *dot = static_cast<const char *>(memrchr(last - room, '.', room));
  const size_t ext_len = dot != nullptr && dot != name ? static_cast<size_t>(last - dot) : 0;
  size_t cut = kNameMax - ext_len;
  for (int back = 0; back < 3 && cut > 0 && utf8_continuation(static_cast<unsigned char>(name[cut])); back++)
    cut--;
  memmove(name + cut, last - ext_len, ext_len);
  return trim_trailing_dots_spaces(name, cut + ext_len);
}

// The name of a segment whose decoded form is longer than kNameMax + 1
// bytes: `out` already holds its first kNameMax + 1 decoded bytes, read
// from seg[0, pos). Only the end is decoded besides, backward: the trailing
// dots and spaces that go, and the last 16 bytes that may hold the
// extension. The work stays bounded however long the segment is.
size_t finish_long_name(const unsigned char *seg, size_t n, size_t pos, char *out) {
  constexpr size_t kHead = kNameMax + 1;
  size_t end = n;
  while (end > pos) {
    size_t unit = end;
    const char c = decode_backward(seg, &unit);
    if (c != '.' && c != ' ') break;
    end = unit;
  }
  if (end == pos) {  // the rest trims away: the name is what `out` holds
    const size_t len = trim_trailing_dots_spaces(out, kHead);
    return len > kNameMax ? cut_name(out, out, len) : len;
  }
  // The name is longer than kHead and ends at `end`; gather its last bytes,
  // from the tail first and then, if it is short, from the end of `out`.
  char tail[kExtMax];
  size_t filled = 0;
  for (size_t from_head = 0; filled < kExtMax; filled++) {
    tail[kExtMax - 1 - filled] = end > pos ? decode_backward(seg, &end) : out[kHead - 1 - from_head++];
  }
  return cut_name(out, tail, kExtMax);
}

}  // namespace

QELM_API char *qelm_safe_filename(const char *stream_url) {
  if (stream_url == nullptr || stream_url[0] == '\0') return fallback_name();

  // The cut: the first '?' or '#', whichever comes first.
  const char *end = strchrnul(stream_url, '?');
  const char *hash = static_cast<const char *>(memchr(stream_url, '#', static_cast<size_t>(end - stream_url)));
  if (hash != nullptr) end = hash;
  while (end > stream_url && end[-1] == '/') end--;
  const char *slash = static_cast<const char *>(memrchr(stream_url, '/', static_cast<size_t>(end - stream_url)));
  const char *seg = slash != nullptr ? slash + 1 : stream_url;
  const size_t raw_len = static_cast<size_t>(end - seg);
  if (raw_len == 0) return fallback_name();

  // Decoding only shortens, so raw_len bytes hold the name; the extra 16
  // also hold the fallback name for every raw_len.
  char *out = static_cast<char *>(malloc(raw_len + 16));
  if (out == nullptr) return nullptr;

  const auto *raw = reinterpret_cast<const unsigned char *>(seg);
  size_t pos = 0;
  size_t j = decode_forward(raw, raw_len, &pos, out, kNameMax + 1);
  if (pos < raw_len) {
    j = finish_long_name(raw, raw_len, pos, out);
  } else {
    j = trim_trailing_dots_spaces(out, j);
    if (j > kNameMax) j = cut_name(out, out, j);
  }
  if (j == 0) {
    memcpy(out, kFallbackName, sizeof kFallbackName);
    return out;
  }
  out[j] = '\0';
  return out;
}

// ---- HTTP status and byte counts ----------------------------------------

namespace {

// Writes the unit text at the end of a buffer whose end is `end` and returns
// where it starts.
template <size_t N>
char *put_unit(char *end, const char (&unit)[N]) {
  memcpy(end - (N - 1), unit, N - 1);
  return end - (N - 1);
}

// Writes the decimal digits of v at the end of a buffer whose end is `end`
// and returns the first digit's position.
char *put_u64(char *end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Writes num / 2^shift with `decimals` decimals (1 or 2), rounded to the
// nearest and ties to even, exactly as the C library's "%.Nf" rounds a
// double that holds that quotient, but always with '.' as the separator.
// num is an integer that a double holds exactly. Returns the start of the
// text, which ends at `end`.
char *put_fixed(char *end, uint64_t num, unsigned shift, unsigned decimals) {
  const uint64_t scale = decimals == 1 ? 10 : 100;
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  // Split so that nothing overflows: the fraction times 100 fits easily.
  const uint64_t frac_scaled = (num & mask) * scale;
  uint64_t q = (num >> shift) * scale + (frac_scaled >> shift);
  const uint64_t rem = frac_scaled & mask;
  const uint64_t half = uint64_t{1} << (shift - 1);
  if (rem > half || (rem == half && (q & 1) != 0)) q++;
  uint64_t frac = q % scale;
  for (unsigned d = 0; d < decimals; d++) {
    *--end = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  *--end = '.';
  return put_u64(end, q / scale);
}

}  // namespace

QELM_API int qelm_validate_http_status(int status_code) {
  return status_code >= 200 && status_code <= 299 ? 0 : -1;
}

QELM_API int qelm_format_bytes(int64_t bytes, char *buf, size_t buf_len) {
  if (buf == nullptr || buf_len == 0) return -1;
  if (bytes < 0) bytes = 0;

  // Built right to left at the end of a local buffer, then copied with the
  // truncation rule of snprintf: at most buf_len - 1 characters and a NUL.
  char text[QELM_FORMAT_BYTES_MAX + 8];
  char *const end = text + sizeof text;
  const uint64_t b = static_cast<uint64_t>(bytes);
  char *start;
  if (b < (1u << 10)) {
    start = put_u64(put_unit(end, " B"), b);
  } else if (b < (1u << 20)) {
    start = put_fixed(put_unit(end, " KB"), b, 10, 1);
  } else if (b < (1u << 30)) {
    start = put_fixed(put_unit(end, " MB"), b, 20, 1);
  } else {
    // A count above 2^53 is first rounded to the nearest double, as the
    // conversion to double before the division does; the result is still
    // an integer (at most 2^63) and the division by 2^30 is exact.
    const double d = static_cast<double>(bytes);
    start = put_fixed(put_unit(end, " GB"), static_cast<uint64_t>(d), 30, 2);
  }
  const size_t len = static_cast<size_t>(end - start);
  const size_t copied = len < buf_len ? len : buf_len - 1;
  memcpy(buf, start, copied);
  buf[copied] = '\0';
  return len < buf_len ? static_cast<int>(len) : -1;
}

// ---- Cache directory scan -----------------------------------------------

namespace {

// Judges the entry `name` of `dir_fd`, whose type the directory gave as
// `d_type`, from one file: the type and size come from the status of the
// file whose header is read.
//
// A regular entry is opened first, without following links, and judged
// from its descriptor: open, fstat, read, close, the same four calls as a
// status query by name and an open. An entry replaced by a link meanwhile
// fails that open with ELOOP and is judged as a link; one replaced by a
// FIFO opens without blocking and is judged by its status. When the open
// fails otherwise, the status by name still judges a short file, and
// whether a file whose reading was refused is a regular file.
//
// A link, or an entry of unknown type, is queried by name first, links
// followed, so that a device behind a link is not opened (one swapped in
// at that very instant is opened without blocking, and never read); the
// opened file is then judged from its descriptor.
Judgement judge_entry(int dir_fd, const char *name, unsigned char d_type) {
  struct stat st;
  Judgement j;
  if (d_type == DT_REG) {
    const int fd = retrying([&] { return openat(dir_fd, name, kOpenFlags | O_NOFOLLOW); });
    if (fd >= 0) return judge_open_file(fd, QELM_DEFAULT_MIN_BYTES);
    const int err = errno;
    if (err != ELOOP) {
      if (retrying([&] { return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0)
        return not_examined(Verdict::kStatFailed);
      if (judged_by_status(st, QELM_DEFAULT_MIN_BYTES, &j)) return j;
      return judgement(Verdict::kOpenFailed, st, 0, err);
    }
  }
  if (retrying([&] { return fstatat(dir_fd, name, &st, 0); }) != 0) return not_examined(Verdict::kStatFailed);
  if (judged_by_status(st, QELM_DEFAULT_MIN_BYTES, &j)) return j;
  const int fd = retrying([&] { return openat(dir_fd, name, kOpenFlags); });
  if (fd < 0) return judgement(Verdict::kOpenFailed, st, 0, errno);
  return judge_open_file(fd, QELM_DEFAULT_MIN_BYTES);
}

// A purge removes a file only when it was examined and found invalid, or
// when reading it was refused for lack of access. A file that could not be
// examined for any other reason (no descriptors left, an I/O error) may be
// good music: it is left for the next scan to judge.
bool purgeable(const Judgement &j) {
  switch (j.verdict) {
    case Verdict::kTooSmall:
    case Verdict::kUnrecognized:
      return true;
    case Verdict::kOpenFailed:
      return j.err == EACCES || j.err == EPERM;
    default:
      return false;
  }
}

// Entry types that are never regular files, not even through a link, and
// so need no status query.
bool never_regular(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return true;
    default:
      return false;
  }
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return INT64_MAX;
  return sum;
}

// The names that one removal works with carry a tag that no other removal
// uses: "qelm-<pid>-<tid>-<t>-<n>", the process and the thread, the
// monotonic time at which the scan made its first removal (no two scans
// of one thread start at the same nanosecond), and the removal's number in
// the scan. The library keeps no count between calls.
struct RemovalTag {
  char text[96];
  size_t len;
};

struct TagSource {
  uint64_t pid, tid, start_ns, removals;
};

// Asked for once per scan, at its first removal.
TagSource tag_source() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return {static_cast<uint64_t>(getpid()), static_cast<uint64_t>(gettid()), ns, 0};
}

RemovalTag next_tag(TagSource *src) {
  RemovalTag tag;
  char *const end = tag.text + sizeof tag.text;
  const uint64_t parts[] = {++src->removals, src->start_ns, src->tid};
  char *p = end;
  for (uint64_t part : parts) {
    p = put_u64(p, part);
    *--p = '-';
  }
  p = put_unit(put_u64(p, src->pid), "qelm-");
  tag.len = static_cast<size_t>(end - p);
  memmove(tag.text, p, tag.len);
  tag.text[tag.len] = '\0';
  return tag;
}

// Writes into `out` (kNameMax + 1 bytes) the visible name `name` with
// " (tag)" before its final extension: "song.m4a", "1" -> "song (1).m4a".
// The part before the tag is shortened when the whole would pass kNameMax
// bytes, without splitting a UTF-8 sequence; it keeps the name's first
// byte, so the result is visible too.
void sibling_name(char *out, const char *name, const char *tag, size_t tag_len) {
  const size_t len = strlen(name);
  const size_t room = len - 1 < kExtMax ? len - 1 : kExtMax;
  const char *dot = static_cast<const char *>(memrchr(name + len - room, '.', room));
  const size_t ext_len = dot != nullptr ? static_cast<size_t>(name + len - dot) : 0;
  const size_t fixed = ext_len + tag_len + 3;
  size_t stem_len = len - ext_len;
  if (stem_len + fixed > kNameMax) {
    stem_len = kNameMax - fixed;
    for (int back = 0; back < 3 && stem_len > 1 && utf8_continuation(static_cast<unsigned char>(name[stem_len]));
         back++)
      stem_len--;
  }
  char *p = out;
  memcpy(p, name, stem_len);
  p += stem_len;
  memcpy(p, " (", 2);
  memcpy(p + 2, tag, tag_len);
  p += 2 + tag_len;
  *p++ = ')';
  memcpy(p, name + len - ext_len, ext_len);
  p[ext_len] = '\0';
}

constexpr unsigned kNumberedSiblings = 99;

// Gives the entry at `hidden` back under a visible name, replacing nothing:
// linkat fails with EEXIST rather than replace. First under `name`; when
// another file took the name meanwhile, under the first free of
// "name (1)" ... "name (99)". When links are refused (FAT-like storage,
// another user's file under protected hard links) or fail, the entry is
// renamed to "name (tag)", which no other writer uses, just as none uses
// the hidden name. Only a file system that refuses all of that leaves the
// entry under `hidden` (or `hidden` as a second name of it).
void give_back(int dir_fd, const char *hidden, const char *name, const RemovalTag &tag) {
  char sibling[kNameMax + 1];
  const char *to = name;
  for (unsigned n = 1; linkat(dir_fd, hidden, dir_fd, to, 0) != 0; n++) {
    if (errno != EEXIST || n > kNumberedSiblings) {
      sibling_name(sibling, name, tag.text, tag.len);
      renameat(dir_fd, hidden, dir_fd, sibling);
      return;
    }
    char digits[4];
    const char *first = put_u64(digits + sizeof digits, n);
    sibling_name(sibling, name, first, static_cast<size_t>(digits + sizeof digits - first));
    to = sibling;
  }
  unlinkat(dir_fd, hidden, 0);
}

enum class Removal {
  kRemoved,
  kUntouched,   // gone already, or the rename failed: nothing changed
  kReplaced,   // another file had taken the name: it was given back
  kFailed,     // the file system failed part-way: the entry was given back
};

// Removes the entry `name` only if it still is the judged file. The name
// is first taken from every other writer by renaming the entry to a hidden
// name of this removal's own (no scan examines a hidden name); the file it
// names now is compared with the judged one (device and inode, links
// followed as when it was judged) and unlinked when it is the same. A
// rename and a status query more than a bare unlink. (renameat2 with
// RENAME_NOREPLACE would spare the comparison's undo, but bionic has it
// only from API 30.)
Removal remove_judged(int dir_fd, const char *name, const Judgement &j, const RemovalTag &tag) {
  char hidden[sizeof tag.text + 1];
  hidden[0] = '.';
  memcpy(hidden + 1, tag.text, tag.len + 1);
  if (renameat(dir_fd, name, dir_fd, hidden) != 0) return Removal::kUntouched;
  struct stat st;
  const bool queried = retrying([&] { return fstatat(dir_fd, hidden, &st, 0); }) == 0;
  const bool same = queried && st.st_dev == j.dev && st.st_ino == j.ino;
  if (same && unlinkat(dir_fd, hidden, 0) == 0) return Removal::kRemoved;
  give_back(dir_fd, hidden, name, tag);
  return queried && !same ? Removal::kReplaced : Removal::kFailed;
}

}  // namespace

QELM_API char *qelm_scan_dir_json(const char *dir_path, int purge_invalid) {
  if (dir_path == nullptr || dir_path[0] == '\0') {
    set_err(QELM_ERR_EMPTY_DIR_PATH);
    return nullptr;
  }
  DIR *dir = opendir(dir_path);
  if (dir == nullptr) {
    set_err(QELM_ERR_OPENDIR_FAILED);
    return nullptr;
  }
  const int dir_fd = dirfd(dir);

  // Any failed document operation leaves `report_ok` false: the walk and
  // the removals still run in full, but no incomplete report is returned.
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_val *files = yyjson_mut_arr(doc);
  bool report_ok = root != nullptr && files != nullptr;
  yyjson_mut_doc_set_root(doc, root);

  uint64_t valid_count = 0;
  uint64_t purged_count = 0;
  int64_t total_bytes = 0;
  // Once a removal had to be undone because the file system failed, this
  // scan removes nothing more: the entry given back may come up again in
  // the walk, and the next scan will try again.
  bool purging = purge_invalid != 0;
  TagSource tags{};

  for (const struct dirent *de; (de = readdir(dir)) != nullptr;) {
    const char *name = de->d_name;
    if (name[0] == '.' || never_regular(de->d_type)) continue;
    const Judgement j = judge_entry(dir_fd, name, de->d_type);
    if (j.verdict == Verdict::kValid) {
      valid_count++;
      total_bytes = saturating_add(total_bytes, j.size);
      if (report_ok) {
        yyjson_mut_val *file = yyjson_mut_obj(doc);
        report_ok = file != nullptr && yyjson_mut_obj_add_strcpy(doc, file, "name", name) &&
                    yyjson_mut_obj_add_sint(doc, file, "bytes", j.size) &&
                    yyjson_mut_obj_add_str(doc, file, "format", qelm_format_name(j.fmt)) &&
                    yyjson_mut_arr_append(files, file);
      }
    } else if (purging && purgeable(j)) {
      if (tags.pid == 0) tags = tag_source();
      switch (remove_judged(dir_fd, name, j, next_tag(&tags))) {
        case Removal::kRemoved: purged_count++; break;
        case Removal::kFailed: purging = false; break;
        case Removal::kUntouched:
        case Removal::kReplaced: break;
      }
    }
  }
  closedir(dir);

  char *out = nullptr;
  if (report_ok && yyjson_mut_obj_add_uint(doc, root, "validCount", valid_count) &&
      yyjson_mut_obj_add_uint(doc, root, "purgedCount", purged_count) &&
      yyjson_mut_obj_add_sint(doc, root, "totalBytes", total_bytes) &&
      yyjson_mut_obj_add_val(doc, root, "files", files))
    out = yyjson_mut_write(doc, 0, nullptr);
  yyjson_mut_doc_free(doc);
  set_err("");
  return out;
}

// ---- Built-in self-test -------------------------------------------------

QELM_API int qelm_selftest(void) {
  static const uint8_t m4a[12] = {0x00, 0x00, 0x00, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '};
  static const uint8_t html[12] = {'<', '!', 'D', 'O', 'C', 'T', 'Y', 'P', 'E', ' ', 'h', 't'};
  if (qelm_has_valid_audio_magic(m4a, sizeof m4a) != QELM_FORMAT_M4A) return 1;
  if (qelm_has_valid_audio_magic(html, sizeof html) != QELM_FORMAT_NONE) return 2;

  char *name = qelm_safe_filename("https://cdn.example.org/music/u/all/Song%20%232.m4a?v=1");
  const bool name_ok = name != nullptr && strcmp(name, "Song #2.m4a") == 0;
  qelm_free(name);
  if (!name_ok) return 4;

  char b[32];
  if (qelm_format_bytes(15369751, b, sizeof b) <= 0 || strcmp(b, "14.7 MB") != 0) return 5;
  return 0;
}
