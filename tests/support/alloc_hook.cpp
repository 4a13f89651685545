#include "alloc_hook.h"

#include <errno.h>
#include <malloc.h>

// glibc's own allocator, under the names it exports for interposers.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Fixed storage: the allocator must not allocate to keep its books.
constexpr size_t kMaxLive = 4096;

struct State {
  bool armed;
  qelm_alloc::Mode mode;
  long fail_at;
  qelm_alloc::Stats stats;
  void *live[kMaxLive];
} g;

void track(void *p) {
  if (p == nullptr) return;
  g.stats.bytes += malloc_usable_size(p);
  if (g.stats.bytes > g.stats.peak_bytes) g.stats.peak_bytes = g.stats.bytes;
  if (g.stats.live == kMaxLive) {
    g.stats.overflow = true;
    return;
  }
  g.live[g.stats.live++] = p;
}

// Forgets p if it was allocated while armed; blocks from before are no
// business of the books.
void untrack(void *p) {
  if (p == nullptr) return;
  for (size_t i = g.stats.live; i-- > 0;) {
    if (g.live[i] == p) {
      const size_t usable = malloc_usable_size(p);
      g.stats.bytes -= usable < g.stats.bytes ? usable : g.stats.bytes;
      g.live[i] = g.live[--g.stats.live];
      return;
    }
  }
}

// True when this allocation call must fail.
bool inject_now() {
  if (!g.armed) return false;
  const long call = ++g.stats.calls;
  bool fail = false;
  if (g.mode == qelm_alloc::Mode::kFailOnce) fail = call == g.fail_at;
  if (g.mode == qelm_alloc::Mode::kFailFrom) fail = call >= g.fail_at;
  if (fail) {
    g.stats.failed = true;
    errno = ENOMEM;
  }
  return fail;
}

}  // namespace

namespace qelm_alloc {

void arm(Mode mode, long n) {
  g.armed = false;
  g.mode = mode;
  g.fail_at = n;
  g.stats = Stats{};
  g.armed = true;
}

void disarm() { g.armed = false; }

const Stats &stats() { return g.stats; }

}  // namespace qelm_alloc

extern "C" {

void *malloc(size_t size) {
  if (inject_now()) return nullptr;
  void *p = __libc_malloc(size);
  if (g.armed) track(p);
  return p;
}

void *calloc(size_t n, size_t size) {
  if (inject_now()) return nullptr;
  void *p = __libc_calloc(n, size);
  if (g.armed) track(p);
  return p;
}

void *realloc(void *old, size_t size) {
  if (old == nullptr) return malloc(size);
  if (inject_now()) return nullptr;
  if (g.armed) untrack(old);
  void *p = __libc_realloc(old, size);
  if (g.armed) track(p != nullptr ? p : old);
  return p;
}

void free(void *p) {
  if (g.armed) untrack(p);
  __libc_free(p);
}

}  // extern "C"
