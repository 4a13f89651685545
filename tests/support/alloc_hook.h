// An allocator that replaces malloc, calloc, realloc and free for the whole
// process (the library, yyjson and the C library's own opendir all reach
// it). It does nothing until armed; armed, it counts, or makes allocations
// fail: only the n-th call (a transient shortage), or every call from the
// n-th on (memory that stays exhausted). Link the qelm_alloc_hook object
// library to use it; it cannot coexist with a sanitizer's allocator.
#ifndef QELM_ALLOC_HOOK_H
#define QELM_ALLOC_HOOK_H

#include <stddef.h>

namespace qelm_alloc {

enum class Mode {
  kCount,     // nothing fails; live blocks and bytes are tracked
  kFailOnce,  // the n-th call fails, later ones succeed
  kFailFrom,  // the n-th and every later call fail
};

struct Stats {
  long calls;         // allocation calls since arming
  bool failed;        // an injected failure happened
  size_t live;        // blocks allocated since arming and not yet freed
  bool overflow;      // more live blocks than the books can hold
  size_t bytes;       // usable bytes of those blocks
  size_t peak_bytes;  // the most `bytes` has been since arming
};

// Starts counting afresh; `n` is 1-based and ignored by kCount.
void arm(Mode mode, long n = 0);
void disarm();
const Stats &stats();

}  // namespace qelm_alloc

#endif
