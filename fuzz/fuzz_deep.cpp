// The deep check on arbitrary bytes, as each format: it never reads past
// the end, it ends, and its verdict holds together: a truncated file
// promises more than it holds, a damaged one is damaged inside it, and the
// check reads no more than the file twice over.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "deep.h"
#include "qelm.h"

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
};

int64_t read_input(void *ctx, int64_t offset, void *buf, size_t len) {
  const auto *in = static_cast<const Input *>(ctx);
  // A request past the end is a fault of the check, not of the input.
  if (offset < 0 || static_cast<uint64_t>(offset) > in->size || len > in->size - static_cast<size_t>(offset)) abort();
  memcpy(buf, in->data + offset, len);
  return static_cast<int64_t>(len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Input in = {data, size};
  const DeepReader r = {read_input, const_cast<Input *>(&in), static_cast<int64_t>(size)};
  for (int fmt = QELM_FORMAT_NONE; fmt <= QELM_FORMAT_LAST; fmt++) {
    const DeepResult res = deep_check(&r, fmt);
    if (res.held != static_cast<int64_t>(size)) abort();
    if (res.bytes_read > 2 * static_cast<uint64_t>(size) + 1024) abort();
    switch (res.verdict) {
      case DEEP_COMPLETE:
        if (fmt == QELM_FORMAT_NONE) abort();
        break;
      case DEEP_TRUNCATED:
        if (res.promise != PROMISE_UNKNOWN && res.promised <= res.held) abort();
        break;
      case DEEP_DAMAGED:
        if (res.at < 0 || res.at > static_cast<int64_t>(size)) abort();
        break;
      case DEEP_NOT_CHECKED:
        break;
      default:
        abort();
    }
    if (memchr(res.what, '\0', sizeof res.what) == nullptr) abort();
    char text[DEEP_TEXT_MAX];
    deep_describe(&res, text, sizeof text);
    if (strlen(text) == 0) abort();
  }
  return 0;
}
