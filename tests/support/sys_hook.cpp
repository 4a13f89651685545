#include "sys_hook.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace qelm_sys {
namespace {

struct State {
  bool armed = false;
  bool busy = false;  // an interlude is running: its calls pass untouched
  std::vector<Fault> faults;
  std::vector<Interlude> interludes;
  std::array<long, kCallKinds> counts{};
  long failures = 0;
  std::vector<Open> opened;
  size_t read_limit = 0;  // 0: reads as asked
};

// Per thread, so that an armed test thread never disturbs another; a plain
// pointer, so that a call made while the thread's storage is being torn down
// reads nothing that has been destroyed.
thread_local State *t_state = nullptr;

State &state() {
  if (t_state == nullptr) t_state = new State;
  return *t_state;
}

// The last name of a path, or of the file that descriptor fd was opened as.
std::string name_of_file(const char *path, int fd) {
  std::string p = path != nullptr ? path : "";
  if (path == nullptr && fd >= 0) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) p.assign(target, static_cast<size_t>(n));
  }
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// True when this occurrence must fail; errno is then set.
bool intercept(Call call, const char *path, int fd = -1) {
  State *s = t_state;
  if (s == nullptr || !s->armed || s->busy) return false;
  const long n = ++s->counts[static_cast<size_t>(call)];
  if (call == Call::kOpenat) s->opened.push_back({path != nullptr ? path : "", 0});
  for (Interlude &i : s->interludes) {
    if (i.call != call || i.nth != n || !i.action) continue;
    s->busy = true;
    i.action();
    s->busy = false;
  }
  for (const Fault &f : s->faults) {
    if (f.call != call || n < f.nth) continue;
    if (f.times != kForever && n >= f.nth + f.times) continue;
    if (!f.name.empty() && name_of_file(path, fd) != f.name) continue;
    s->failures++;
    errno = f.err;
    return true;
  }
  return false;
}

// The next definition of `name` after this binary's own: the C library's,
// or a sanitizer's interceptor.
template <typename F>
F next(const char *name) {
  void *p = dlsym(RTLD_NEXT, name);
  if (p == nullptr) {
    fprintf(stderr, "sys_hook: no next definition of %s\n", name);
    abort();
  }
  return reinterpret_cast<F>(p);
}

// The length that a read of the calling thread asks for.
size_t read_length(size_t len) {
  const State *s = t_state;
  if (s == nullptr || !s->armed || s->busy || s->read_limit == 0) return len;
  return len < s->read_limit ? len : s->read_limit;
}

// Notes what an open that went ahead opened.
int noted_open(int fd) {
  State *s = t_state;
  if (fd < 0 || s == nullptr || !s->armed || s->busy || s->opened.empty()) return fd;
  // The fstat that the headers name (whichever symbol that is), passed
  // through untouched: the wrappers let a busy thread's calls go ahead.
  const int saved = errno;
  struct stat st;
  s->busy = true;
  if (fstat(fd, &st) == 0) s->opened.back().type = st.st_mode & S_IFMT;
  s->busy = false;
  errno = saved;
  return fd;
}

int open_mode(int flags, va_list ap) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? va_arg(ap, int) : 0;
}

}  // namespace

const char *name_of(Call call) {
  static const char *const names[kCallKinds] = {"openat",   "read",   "fstat",    "fstatat",   "stat",
                                                "renameat", "linkat", "unlinkat", "renameat2", "mkdirat"};
  return names[static_cast<size_t>(call)];
}

void arm(std::vector<Fault> faults, std::vector<Interlude> interludes) {
  State &s = state();
  s.armed = false;
  s.faults = std::move(faults);
  s.interludes = std::move(interludes);
  s.counts = {};
  s.failures = 0;
  s.opened.clear();
  s.read_limit = 0;
  s.armed = true;
}

void limit_reads(size_t bytes) { state().read_limit = bytes; }

void disarm() { state().armed = false; }

long count(Call call) { return state().counts[static_cast<size_t>(call)]; }

long failures() { return state().failures; }

const std::vector<Open> &opened() { return state().opened; }

}  // namespace qelm_sys

using qelm_sys::Call;
using qelm_sys::intercept;
using qelm_sys::next;
using qelm_sys::noted_open;
using qelm_sys::read_length;

// The names the C library's headers make the library call, each defined
// here under its own symbol name (an asm label), whatever the headers
// redirect: with _FILE_OFFSET_BITS=64 glibc's headers turn openat into
// openat64 and stat into stat64, and with _TIME_BITS=64 on a 32-bit target
// stat, fstat and fstatat into __stat64_time64, __fstat64_time64 and
// __fstatat64_time64, so a wrapper written as `int openat(...)` would
// define openat64 twice. Every name is defined on every target (a 64-bit C
// library has no time64 names, and nothing calls those wrappers there);
// the structure a status call fills is passed through untouched, so its
// layout does not matter here.
#define QELM_SYS_WRAPPER(ret, symbol, params)              \
  extern "C" ret symbol##_wrapper params __asm__(#symbol); \
  extern "C" ret symbol##_wrapper params

#define QELM_OPENAT(symbol)                                                       \
  QELM_SYS_WRAPPER(int, symbol, (int dir_fd, const char *path, int flags, ...)) { \
    va_list ap;                                                                   \
    va_start(ap, flags);                                                          \
    const int mode = qelm_sys::open_mode(flags, ap);                              \
    va_end(ap);                                                                   \
    if (intercept(Call::kOpenat, path)) return -1;                                \
    static const auto real = next<int (*)(int, const char *, int, ...)>(#symbol); \
    return noted_open(real(dir_fd, path, flags, mode));                           \
  }
#define QELM_OPENAT_2(symbol)                                                \
  QELM_SYS_WRAPPER(int, symbol, (int dir_fd, const char *path, int flags)) { \
    if (intercept(Call::kOpenat, path)) return -1;                           \
    static const auto real = next<int (*)(int, const char *, int)>(#symbol); \
    return noted_open(real(dir_fd, path, flags));                            \
  }
#define QELM_FSTAT(symbol)                                        \
  QELM_SYS_WRAPPER(int, symbol, (int fd, void *st)) {             \
    if (intercept(Call::kFstat, nullptr, fd)) return -1;          \
    static const auto real = next<int (*)(int, void *)>(#symbol); \
    return real(fd, st);                                          \
  }
#define QELM_FSTATAT(symbol)                                                           \
  QELM_SYS_WRAPPER(int, symbol, (int dir_fd, const char *path, void *st, int flags)) { \
    if (intercept(Call::kFstatat, path)) return -1;                                    \
    static const auto real = next<int (*)(int, const char *, void *, int)>(#symbol);   \
    return real(dir_fd, path, st, flags);                                              \
  }
#define QELM_STAT(symbol)                                                  \
  QELM_SYS_WRAPPER(int, symbol, (const char *path, void *st)) {            \
    if (intercept(Call::kStat, path)) return -1;                           \
    static const auto real = next<int (*)(const char *, void *)>(#symbol); \
    return real(path, st);                                                 \
  }

QELM_OPENAT(openat)
QELM_OPENAT(openat64)
// Fortified builds.
QELM_OPENAT_2(__openat_2)
QELM_OPENAT_2(__openat64_2)

QELM_SYS_WRAPPER(ssize_t, read, (int fd, void *buf, size_t len)) {
  if (intercept(Call::kRead, nullptr, fd)) return -1;
  static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
  return real(fd, buf, read_length(len));
}

QELM_SYS_WRAPPER(ssize_t, __read_chk, (int fd, void *buf, size_t len, size_t buf_len)) {
  if (intercept(Call::kRead, nullptr, fd)) return -1;
  static const auto real = next<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk");
  return real(fd, buf, read_length(len), buf_len);
}

QELM_FSTAT(fstat)
QELM_FSTAT(fstat64)
QELM_FSTAT(__fstat64_time64)
QELM_FSTATAT(fstatat)
QELM_FSTATAT(fstatat64)
QELM_FSTATAT(__fstatat64_time64)
QELM_STAT(stat)
QELM_STAT(stat64)
QELM_STAT(__stat64_time64)

QELM_SYS_WRAPPER(int, renameat, (int old_dir, const char *old_path, int new_dir, const char *new_path)) {
  if (intercept(Call::kRenameat, old_path)) return -1;
  static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
  return real(old_dir, old_path, new_dir, new_path);
}

QELM_SYS_WRAPPER(int, renameat2,
                 (int old_dir, const char *old_path, int new_dir, const char *new_path, unsigned flags)) {
  if (intercept(Call::kRenameat2, old_path)) return -1;
  static const auto real = next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  return real(old_dir, old_path, new_dir, new_path, flags);
}

QELM_SYS_WRAPPER(int, linkat, (int old_dir, const char *old_path, int new_dir, const char *new_path, int flags)) {
  if (intercept(Call::kLinkat, old_path)) return -1;
  static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
  return real(old_dir, old_path, new_dir, new_path, flags);
}

QELM_SYS_WRAPPER(int, unlinkat, (int dir_fd, const char *path, int flags)) {
  if (intercept(Call::kUnlinkat, path)) return -1;
  static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
  return real(dir_fd, path, flags);
}

QELM_SYS_WRAPPER(int, mkdirat, (int dir_fd, const char *path, mode_t mode)) {
  if (intercept(Call::kMkdirat, path)) return -1;
  static const auto real = next<int (*)(int, const char *, mode_t)>("mkdirat");
  return real(dir_fd, path, mode);
}
