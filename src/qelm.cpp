// qelm: the offline audio cache model. One translation unit, a plain C ABI,
// no C++ runtime: no exceptions, no RTTI, no new/delete, no static
// constructors. Every exported function is declared in qelm.h and bound to
// the version node QELM_1.0 by qelm.map.

#include "qelm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include "examine.h"
#include "leftover.h"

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
  if (eq4(box, "ftyp") || eq4(box, "moov") || eq4(box, "mdat") || eq4(box, "free") || eq4(box, "wide"))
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

constexpr size_t kHeaderRead = EXAMINE_HEADER_BYTES;
constexpr int kOpenFlags = EXAMINE_OPEN_FLAGS;

// The library installs no signal handler, but a host's handler installed
// without SA_RESTART, or a network or FUSE file system, can interrupt a
// call with EINTR. A call that only looks (a status query, an open for
// reading, a read) is made again, a few times at most, so that a file
// system that keeps answering EINTR can never hang a scan; still
// interrupted, it has failed like any other. A call that changes the
// directory is never repeated: an interrupted one may or may not have
// taken place, and the removal treats it as failed.
constexpr int kAttempts = EXAMINE_ATTEMPTS;

template <typename Call>
auto retrying(Call call) -> decltype(call()) {
  auto r = call();
  for (int i = 1; i < kAttempts && r < 0 && errno == EINTR; i++) r = call();
  return r;
}

enum class Verdict {
  kValid,  // fmt holds the format code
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
  // A purging scan's descriptor of the judged file, held until its removal
  // is decided, so that no other file can be given its inode number
  // meanwhile; -1 when none is held.
  int pin;
  bool through_link;  // judged as the file that the name leads to
};

Judgement judgement(Verdict verdict, const struct stat &st, int fmt = 0, int err = 0) {
  return {verdict, fmt, err, static_cast<int64_t>(st.st_size), st.st_dev, st.st_ino, -1, false};
}

Judgement not_examined(Verdict verdict, int err = 0) { return {verdict, 0, err, 0, 0, 0, -1, false}; }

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

// Reads the first bytes of the file as a buffered read would: until
// kHeaderRead bytes or the end of the file, since a file system may return
// fewer bytes than asked (FUSE with direct I/O does). Returns the count, or
// -1 when a read fails.
ssize_t read_header(int fd, uint8_t *hdr) {
  size_t got = 0;
  while (got < kHeaderRead) {
    const ssize_t n = retrying([&] { return read(fd, hdr + got, kHeaderRead - got); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Judges the open file `fd`, which stays open: type and size from its own
// status, the header from its first bytes. Whatever a name led to before,
// this is the file judged.
Judgement judge_descriptor(int fd, int64_t threshold) {
  struct stat st;
  Judgement j;
  if (retrying([&] { return fstat(fd, &st); }) != 0) return not_examined(Verdict::kStatFailed);
  if (judged_by_status(st, threshold, &j)) return j;
  uint8_t hdr[kHeaderRead];
  const ssize_t n = read_header(fd, hdr);
  if (n < 0) return judgement(Verdict::kReadFailed, st);
  const int fmt = qelm_has_valid_audio_magic(hdr, static_cast<size_t>(n));
  return judgement(fmt == 0 ? Verdict::kUnrecognized : Verdict::kValid, st, fmt);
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
    if (fd < 0) {
      j = not_examined(Verdict::kOpenFailed, errno);
    } else {
      j = judge_descriptor(fd, threshold);
      close(fd);
    }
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

constexpr size_t kNameMax = QELM_NAME_BYTES_MAX;
constexpr size_t kExtMax = QELM_EXTENSION_BYTES_MAX;
constexpr char kFallbackName[] = "track.m4a";
constexpr size_t kHiddenPrefixLen = sizeof QELM_HIDDEN_PREFIX - 1;

constexpr int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool unsafe_byte(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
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

// Cuts a name to kNameMax bytes and returns its new length. `name` holds at
// least its first 256 bytes; `tail` holds its last `tail_len` bytes (it is
// `name` itself when the whole name is at hand). A final extension of at
// most kExtMax bytes, not at the name's first byte, is kept whole; the cut
// moves back over at most three UTF-8 continuation bytes so that no
// sequence is split; trailing dots and spaces then go as usual.
size_t cut_name(char *name, const char *tail, size_t tail_len) {
  const size_t room = tail_len < kExtMax ? tail_len : kExtMax;
  const char *last = tail + tail_len;
  const char *dot = static_cast<const char *>(memrchr(last - room, '.', room));
  const size_t ext_len = dot != nullptr && dot != name ? static_cast<size_t>(last - dot) : 0;
  size_t cut = kNameMax - ext_len;
  // name[0, kNameMax] is written before any cut; the analyser cannot see it.
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
  for (int back = 0; back < 3 && cut > 0 && utf8_continuation(static_cast<unsigned char>(name[cut])); back++) cut--;
  memmove(name + cut, last - ext_len, ext_len);
  return trim_trailing_dots_spaces(name, cut + ext_len);
}

// The name of a segment whose decoded form is longer than kNameMax + 1
// bytes: `out` already holds its first kNameMax + 1 decoded bytes, read
// from seg[0, pos). Only the end is decoded besides, backward: the trailing
// dots and spaces that go, and the last kExtMax bytes that may hold the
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
  // The hidden prefix is a purge's own: a download saved under such a name
  // could be taken for what an interrupted removal left behind.
  if (j >= kHiddenPrefixLen && memcmp(out, QELM_HIDDEN_PREFIX, kHiddenPrefixLen) == 0) out[0] = '_';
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

QELM_API int qelm_validate_http_status(int status_code) { return status_code >= 200 && status_code <= 299 ? 0 : -1; }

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

// renameat2 with RENAME_NOREPLACE gives an entry back in one call that
// fails rather than replace, for any kind of entry and without hard links.
// glibc has it; bionic declares it from API 30 only, and a library built for
// an older API level must call neither it nor the system call directly
// (an app's seccomp filter may forbid that there): such a build gives back
// through hard links alone.
#if defined(__GLIBC__) || (defined(__ANDROID__) && __ANDROID_API__ >= 30)
#define QELM_HAVE_RENAMEAT2 1
#else
#define QELM_HAVE_RENAMEAT2 0
#endif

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

// A purge removes a file only when it was examined and found invalid, or
// when reading that very file was refused for lack of access (EACCES). A
// file that could not be examined for any other reason (no descriptors
// left, an I/O error, an open refused with EPERM by an on-access scanner or
// a security module) may be good music: it is left for a later scan.
bool purgeable(const Judgement &j) {
  switch (j.verdict) {
    case Verdict::kTooSmall:
    case Verdict::kUnrecognized:
      return true;
    case Verdict::kOpenFailed:
      return j.err == EACCES;
    default:
      return false;
  }
}

// A purging scan keeps `fd` open as the pin of a file it will remove, and
// closes it otherwise.
Judgement held(Judgement j, int fd, bool pin) {
  if (pin && purgeable(j)) {
    j.pin = fd;
  } else {
    close(fd);
  }
  return j;
}

// A file whose open for reading was refused counts as unreadable only when
// the refusal is proven to be that of the file compared at its removal: the
// entry is pinned by an O_PATH descriptor (which opens nothing, not even a
// device), and exactly that file is opened again through /proc/self/fd,
// which checks the same permissions. A file that opens then, or cannot be
// held, is left for a later scan, and so is every file without /proc.
Judgement judge_refused(int dir_fd, const char *name, bool follow) {
  const int path_fd = retrying([&] { return openat(dir_fd, name, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)); });
  if (path_fd < 0) return not_examined(Verdict::kOpenFailed, errno);
  struct stat st;
  Judgement j;
  if (retrying([&] { return fstat(path_fd, &st); }) != 0) {
    const int err = errno;
    close(path_fd);
    return not_examined(Verdict::kStatFailed, err);
  }
  if (judged_by_status(st, QELM_DEFAULT_MIN_BYTES, &j)) return held(j, path_fd, true);
  char buf[32];
  char *const end = buf + sizeof buf - 1;
  *end = '\0';
  const char *again = put_unit(put_u64(end, static_cast<uint64_t>(path_fd)), "/proc/self/fd/");
  const int fd = retrying([&] { return openat(AT_FDCWD, again, kOpenFlags); });
  const int err = fd < 0 ? errno : 0;  // 0: the refusal was not that file's
  if (fd >= 0) close(fd);
  return held(judgement(Verdict::kOpenFailed, st, 0, err), path_fd, true);
}

// Judges the entry `name` of `dir_fd`, whose type the directory gave as
// `d_type`, from one file: the type and size come from the status of the
// file whose header is read. With `pin` (a purging scan), a file found
// purgeable stays open in the judgement until its removal is decided.
//
// A regular entry is opened first, without following links, and judged
// from its descriptor: open, fstat, read, close, the same four calls as a
// status query by name and an open. An entry replaced by a link meanwhile
// fails that open with ELOOP and is judged as a link; one replaced by a
// FIFO opens without blocking and is judged by its status.
//
// A link, or an entry of unknown type, is queried by name first, links
// followed, so that a device behind a link is not opened (one swapped in
// at that very instant is opened without blocking, and never read); the
// opened file is then judged from its descriptor. A purging scan opens a
// short target too, to pin it.
Judgement judge_entry(int dir_fd, const char *name, unsigned char d_type, bool pin) {
  int fd = -1;
  bool follow = d_type != DT_REG;
  if (!follow) {
    fd = retrying([&] { return openat(dir_fd, name, kOpenFlags | O_NOFOLLOW); });
    follow = fd < 0 && errno == ELOOP;
  }
  Judgement j;
  if (follow) {
    struct stat st;
    if (retrying([&] { return fstatat(dir_fd, name, &st, 0); }) != 0) {
      j = not_examined(Verdict::kStatFailed, errno);
      j.through_link = true;
      return j;
    }
    if (judged_by_status(st, QELM_DEFAULT_MIN_BYTES, &j) && !(pin && j.verdict == Verdict::kTooSmall)) {
      j.through_link = true;
      return j;
    }
    fd = retrying([&] { return openat(dir_fd, name, kOpenFlags); });
  }
  if (fd >= 0) {
    j = held(judge_descriptor(fd, QELM_DEFAULT_MIN_BYTES), fd, pin);
  } else if (pin && errno == EACCES) {
    j = judge_refused(dir_fd, name, follow);
  } else {
    j = not_examined(Verdict::kOpenFailed, errno);
  }
  j.through_link = follow;
  return j;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return INT64_MAX;
  return sum;
}

// ---- Names of a removal ----

uint64_t realtime_ns() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The names, staleness and process identity of a removal are the rules of
// common/leftover.h, which the tool's plan compiles too.
constexpr size_t kPathMax = LEFTOVER_NAME_BYTES + kNameMax + 2;  // "<dir>/<name>"
constexpr size_t kLinkMax = PATH_MAX;

struct Purge {
  int dir_fd;
  bool on;                        // false once a removal failed part-way
  bool rename2_refused;           // the file system refused renameat2's flag once
  bool made;                      // the removal directory `own` exists
  char own[LEFTOVER_NAME_BYTES];  // ".qelm-<pid>-<start>-<tid>-<t>", or "" until first needed
  size_t own_len;
  unsigned fallbacks;  // give-backs under a fallback name so far
  int64_t now_s;       // the clock for leftovers, read at the first one
};

// The name of the scan's removal directory, chosen when first needed: the
// process (with its start time, so that a reused pid is told apart), the
// thread, and the time. No two scans of one thread start at the same
// nanosecond, unless the clock is set back, and then the mkdirat fails.
const char *own_name(Purge *p) {
  if (p->own_len == 0) {
    const uint64_t pid = static_cast<uint64_t>(getpid());
    const LeftoverOwner owner = {pid, leftover_process_start(pid), static_cast<uint64_t>(gettid()), realtime_ns()};
    p->own_len = leftover_directory_name(p->own, &owner);
  }
  return p->own;
}

// Makes the removal directory at the scan's first removal; a scan that
// cannot make it removes nothing.
bool own_directory(Purge *p) {
  if (p->made) return true;
  if (mkdirat(p->dir_fd, own_name(p), 0700) != 0) {
    p->on = false;
    return false;
  }
  p->made = true;
  return true;
}

// "<own>/<name>".
void in_own(Purge *p, const char *name, char *out) {
  const char *own = own_name(p);
  memcpy(out, own, p->own_len);
  out[p->own_len] = '/';
  memcpy(out + p->own_len + 1, name, strlen(name) + 1);
}

// The tag of the fallback name a give-back may need: a first-release
// leftover's own (unique to its removal), else this scan's, numbered.
struct Fallback {
  const char *tag;  // nullptr: this scan's
  size_t len;
};

// ---- Giving back ----

// Moves (or links) the entry `from` to `to`, replacing nothing but, for a
// directory, an empty directory. Returns 0 when done, else -1 with errno:
// EEXIST when `to` is taken, ENOENT when `from` is gone, anything else
// when the file system refused every way.
int place(Purge *p, const char *from, const char *to) {
#if QELM_HAVE_RENAMEAT2
  if (!p->rename2_refused) {
    if (renameat2(p->dir_fd, from, p->dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST || errno == ENOENT) return -1;
    // EINVAL: a file system without rename flags (FUSE over libfuse 2);
    // ENOSYS: an old kernel. Links are the way for the rest of the scan.
    if (errno == EINVAL || errno == ENOSYS) p->rename2_refused = true;
  }
#endif
  if (linkat(p->dir_fd, from, p->dir_fd, to, 0) == 0) {
    unlinkat(p->dir_fd, from, 0);
    return 0;
  }
  const int err = errno;
  if (err == EEXIST || err == ENOENT) return -1;
  // A directory has no hard links, but a rename of one replaces nothing
  // except an empty directory: it comes back in one call, which a kill
  // cannot split.
  struct stat st;
  if (fstatat(p->dir_fd, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    errno = err;
    return -1;
  }
  if (renameat(p->dir_fd, from, p->dir_fd, to) == 0) return 0;
  if (errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR) errno = EEXIST;
  return -1;
}

bool same_entry(int dir_fd, const char *a, const char *b) {
  struct stat sa, sb;
  return fstatat(dir_fd, a, &sa, AT_SYMLINK_NOFOLLOW) == 0 && fstatat(dir_fd, b, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

constexpr unsigned kNumberedSiblings = QELM_PUT_BACK_SIBLINGS;

// Gives the entry at `from` back under the visible name `name`, replacing
// nothing: first under `name`; when another entry holds the name, under
// the first free of "name (1)" ... "name (kNumberedSiblings)"; and when
// `name` already is that entry (a give-back interrupted after its link),
// by dropping `from`. Where neither renameat2's flag nor links are to be
// had (exFAT or FAT through FUSE over libfuse 2, FUSE pass-throughs of
// external storage, a library built for Android below API 30 on FAT-like
// storage or on another user's file under protected hard links), a
// directory still comes back under its name (a rename), and anything else
// under "name (tag).ext", which no other writer uses. Only a file system
// that refuses all of that leaves the entry at `from`.
void give_back(Purge *p, const char *from, const char *name, const Fallback &fallback) {
  char sibling[kNameMax + 1];
  const char *to = name;
  for (unsigned n = 1;; n++) {
    if (place(p, from, to) == 0 || errno == ENOENT) return;
    if (errno != EEXIST) break;
    // The name already is that entry: a give-back interrupted after its
    // link (on FUSE that shows each link under its own inode number, one
    // file of equal bytes under two names, which loses nothing dropped).
    if (n == 1 && (same_entry(p->dir_fd, from, name) || leftover_same_file(p->dir_fd, from, name))) {
      unlinkat(p->dir_fd, from, 0);
      return;
    }
    if (n > kNumberedSiblings) break;
    leftover_sibling_name(sibling, name, n);
    to = sibling;
  }
  if (fallback.tag != nullptr) {
    leftover_fallback_name(sibling, name, fallback.tag, fallback.len, 0);
  } else {
    const char *own = own_name(p);
    leftover_fallback_name(sibling, name, own + 1, p->own_len - 1, ++p->fallbacks);
  }
  renameat(p->dir_fd, from, p->dir_fd, sibling);
}

// ---- Removal ----

enum class Removal {
  kRemoved,
  kUntouched,  // gone already, or the rename failed: nothing changed
  kReplaced,   // another entry had taken the name: it was given back
  kFailed,     // the file system failed part-way: the entry was given back
};

// The text of the link `name`, or false when it is none (or too long).
bool link_text(int dir_fd, const char *name, char (&text)[kLinkMax]) {
  const ssize_t n = readlinkat(dir_fd, name, text, sizeof text);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
  text[n] = '\0';
  return true;
}

// The status of what the entry `moved` (in the removal directory) is, or
// with `through_link` leads to, as it would from the scanned directory: a
// link's text is followed from there, since a relative link leads
// elsewhere from inside the removal directory.
bool identity_at(int dir_fd, const char *moved, bool through_link, struct stat *st) {
  if (!through_link) return retrying([&] { return fstatat(dir_fd, moved, st, AT_SYMLINK_NOFOLLOW); }) == 0;
  char text[kLinkMax];
  if (!link_text(dir_fd, moved, text)) return retrying([&] { return fstatat(dir_fd, moved, st, 0); }) == 0;
  return retrying([&] { return fstatat(dir_fd, text, st, 0); }) == 0;
}

// Removes the entry `from` only if it still is the judged file, which the
// judgement holds open: no other file can have its inode number meanwhile.
// The entry is first taken from every other writer by moving it into the
// scan's removal directory under `name`, its whole name (the name it comes
// back under if the removal is interrupted); the entry it names there is
// compared with the judged file (device and inode; links followed when the
// judgement followed them) and unlinked when it is the same. A rename and a
// status query more than a bare unlink.
Removal remove_judged(Purge *p, const char *from, const char *name, const Judgement &j, const Fallback &fallback) {
  char hidden[kPathMax];
  if (!own_directory(p) || (in_own(p, name, hidden), renameat(p->dir_fd, from, p->dir_fd, hidden) != 0)) {
    close(j.pin);
    return Removal::kUntouched;
  }
  struct stat st;
  const bool queried = identity_at(p->dir_fd, hidden, j.through_link, &st);
  const int err = errno;
  const bool same = queried && st.st_dev == j.dev && st.st_ino == j.ino;
  // The pin goes before the unlink: linked in the removal directory, the
  // file keeps its inode number anyway, and a file system that keeps an
  // open file it unlinks under a name of its own (FUSE's ".fuse_hidden…")
  // would keep that name in the removal directory, which then could not
  // be removed at the end of the scan.
  close(j.pin);
  if (same && unlinkat(p->dir_fd, hidden, 0) == 0) return Removal::kRemoved;
  give_back(p, hidden, name, fallback);
  return !same && (queried || examine_leads_nowhere(err)) ? Removal::kReplaced : Removal::kFailed;
}

// Removes an entry whose judgement holds its file (j.pin, which the
// removal lets go of) and counts the removal; a removal that failed
// part-way ends the purge.
void purge_entry(Purge *p, const char *from, const char *name, const Judgement &j, const Fallback &fallback,
                 uint64_t *purged) {
  const Removal removal = remove_judged(p, from, name, j, fallback);
  switch (removal) {
    case Removal::kRemoved:
      (*purged)++;
      break;
    case Removal::kFailed:
      p->on = false;
      break;
    case Removal::kUntouched:
    case Removal::kReplaced:
      break;
  }
}

// ---- Leftovers of interrupted removals ----

// Finishes or undoes one removal that another scan left unfinished: the
// entry at `from` (of type `d_type`) is judged like any other entry; an
// invalid file is removed and counted, anything else (a valid file, a
// directory, a link that leads nowhere) comes back under `name`. One that
// cannot be examined now stays for a later scan.
void recover_entry(Purge *p, const char *from, const char *name, unsigned char d_type, const Fallback &fallback,
                   uint64_t *purged) {
  if (never_regular(d_type)) {
    give_back(p, from, name, fallback);
    return;
  }
  // A link that a removal directory holds is judged by where it leads from
  // the scanned directory, where it comes back.
  char text[kLinkMax];
  const bool nested = strchr(from, '/') != nullptr;
  const bool via_text = nested && (d_type == DT_LNK || d_type == DT_UNKNOWN) && link_text(p->dir_fd, from, text);
  const Judgement j =
      judge_entry(p->dir_fd, via_text ? text : from, via_text ? static_cast<unsigned char>(DT_LNK) : d_type, true);
  if (j.pin >= 0) {
    purge_entry(p, from, name, j, fallback, purged);
  } else if (j.verdict == Verdict::kValid || j.verdict == Verdict::kNotRegular ||
             (j.verdict == Verdict::kStatFailed && examine_leads_nowhere(j.err))) {
    give_back(p, from, name, fallback);
  }
}

// Finishes or undoes what a removal directory holds, each entry under its
// own name, then removes the directory, which fails while anything stays.
// A file under such a name is no removal's: it is never touched.
void recover_directory(Purge *p, const char *hidden, uint64_t *purged) {
  const int fd = retrying([&] { return openat(p->dir_fd, hidden, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  const size_t hidden_len = strlen(hidden);
  char from[kPathMax];
  memcpy(from, hidden, hidden_len);
  from[hidden_len] = '/';
  for (const struct dirent *de; p->on && (de = readdir(dir)) != nullptr;) {
    if (de->d_name[0] == '.') continue;  // no removal puts such a name here
    memcpy(from + hidden_len + 1, de->d_name, strlen(de->d_name) + 1);
    recover_entry(p, from, de->d_name, de->d_type, Fallback{nullptr, 0}, purged);
  }
  closedir(dir);
  unlinkat(p->dir_fd, hidden, AT_REMOVEDIR);
}

// A removal in progress holds its entries from its move to their unlink or
// give-back: microseconds, unless its process is stopped. A hidden name is
// a leftover when no removal in progress can own it: its process has ended
// (or its pid now belongs to a process that started later), or its scan's
// first removal was more than QELM_LEFTOVER_AGE_SECONDS away from the
// clock, either way. Taking over what a stopped removal still holds is
// safe all the same: every step of a removal is a rename, link or unlink
// that fails once the entry is gone.
void recover_leftover(Purge *p, const char *hidden, unsigned char d_type, uint64_t *purged) {
  Leftover l;
  const enum leftover_kind kind = leftover_parse(hidden, &l);
  if (kind == LEFTOVER_NONE || (p->own_len != 0 && strcmp(hidden, p->own) == 0)) return;
  if (kind == LEFTOVER_DIRECTORY && d_type != DT_DIR && d_type != DT_UNKNOWN) return;
  if (p->now_s == 0) p->now_s = static_cast<int64_t>(realtime_ns() / 1000000000u);
  if (!leftover_is_stale(&l, p->now_s)) {
    // A removal directory of a scan still at work is its own; but an empty
    // one holds nothing of anyone's, and rmdir takes only an empty one (a
    // scan that then finds its directory gone removes nothing more). One
    // stays behind where FUSE kept a file that another scan held open, as
    // ".fuse_hidden…", when its owner's scan ended.
    if (kind == LEFTOVER_DIRECTORY) unlinkat(p->dir_fd, hidden, AT_REMOVEDIR);
    return;
  }
  if (kind == LEFTOVER_DIRECTORY) {
    recover_directory(p, hidden, purged);
  } else {
    recover_entry(p, hidden, l.name, d_type, Fallback{l.tag, l.tag_len}, purged);
  }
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
  Purge purge{dir_fd, purge_invalid != 0, false, false, {}, 0, 0, 0};

  for (const struct dirent *de; (de = readdir(dir)) != nullptr;) {
    const char *name = de->d_name;
    if (name[0] == '.') {
      if (purge.on) recover_leftover(&purge, name, de->d_type, &purged_count);
      continue;
    }
    if (never_regular(de->d_type)) continue;
    const Judgement j = judge_entry(dir_fd, name, de->d_type, purge.on);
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
    } else if (j.pin >= 0) {
      purge_entry(&purge, name, name, j, Fallback{nullptr, 0}, &purged_count);
    }
  }
  // The removal directory goes with the scan; it stays, a leftover for a
  // later purge, only while something it holds could not be given back.
  if (purge.made) unlinkat(dir_fd, purge.own, AT_REMOVEDIR);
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
