// A test-only interposer for the system calls with which the library
// examines and removes files. A test binary that links the qelm_sys_hook
// object library defines these C library functions itself, so the
// library's calls (through its PLT) reach them first; each forwards to the
// next definition in the lookup order (the C library, or a sanitizer's
// interceptor in front of it).
//
// Nothing changes until a thread arms it, and then only that thread's calls
// are affected: it counts them, makes chosen occurrences fail with a chosen
// errno (once, a few times in a row, or from then on), and runs an action
// right before a chosen occurrence goes ahead, as another writer moving a
// file at the worst moment would.
//
// Names: glibc 2.33 and later export fstatat, fstat and stat as functions;
// a build with _FILE_OFFSET_BITS=64 (every build of this tree) calls
// fstatat64, fstat64, stat64 and openat64 instead, and a 32-bit one with
// _TIME_BITS=64 (this tree's too) __fstatat64_time64, __fstat64_time64 and
// __stat64_time64; fortified builds call __openat_2, __openat64_2 and
// __read_chk. All of these are covered, on every target, and renameat2 and mkdirat besides. (Code built
// against glibc older than 2.33 calls __fxstatat and its kin, which are
// not.)
#ifndef QELM_TESTS_SYS_HOOK_H
#define QELM_TESTS_SYS_HOOK_H

#include <functional>
#include <string>
#include <vector>

namespace qelm_sys {

enum class Call { kOpenat, kRead, kFstat, kFstatat, kStat, kRenameat, kLinkat, kUnlinkat, kRenameat2, kMkdirat };
constexpr int kCallKinds = 10;

const char *name_of(Call call);

constexpr long kForever = -1;

// The occurrences nth, nth + 1, ... (counted per call from arming, 1-based)
// fail with `err`: `times` of them, or all from nth on with kForever. A
// failing call does not reach the C library. With a `name`, only the
// occurrences on a file of that name fail (the last name of the call's
// path, or for read and fstat the file the descriptor was opened as);
// nth and times still count every occurrence of the call.
struct Fault {
  Call call;
  long nth;
  int err;
  long times = 1;
  std::string name{};  // an initialiser, so that a row may leave it out
};

// Runs `action` right before the nth occurrence of `call` goes ahead; the
// action's own calls are neither counted nor failed.
struct Interlude {
  Call call;
  long nth;
  std::function<void()> action;
};

// Arms the calling thread (and only it) afresh.
void arm(std::vector<Fault> faults, std::vector<Interlude> interludes = {});
void disarm();

// From now until the thread is armed again, each read of the armed thread
// returns at most `bytes` bytes, as a FUSE file system with direct I/O may.
void limit_reads(size_t bytes);

// Since the calling thread was last armed: how often `call` was made (failed
// occurrences included), how many injected failures happened, and each
// openat: its path argument and the type of what it opened (the S_IFMT
// bits of its status; 0 when the open failed).
struct Open {
  std::string path;
  unsigned type;
};
long count(Call call);
long failures();
const std::vector<Open> &opened();

}  // namespace qelm_sys

#endif
