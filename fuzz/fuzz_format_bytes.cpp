// Byte formatting never writes past buf_len; a result other than -1 is the
// text's length; a text that does not fit is a prefix of the full one.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "qelm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  int64_t bytes;
  memcpy(&bytes, data, sizeof bytes);
  const size_t buf_len = data[8] % 24;

  char full[QELM_FORMAT_BYTES_MAX];
  const int full_len = qelm_format_bytes(bytes, full, sizeof full);
  if (full_len <= 0 || static_cast<size_t>(full_len) != strlen(full)) abort();
  for (const char *p = full; *p; p++)
    if (*p == ',') abort();  // the separator is '.' in every locale

  // Exactly buf_len addressable bytes: a write past them is reported.
  char *buf = static_cast<char *>(malloc(buf_len == 0 ? 1 : buf_len));
  const int r = qelm_format_bytes(bytes, buf, buf_len);
  if (buf_len == 0) {
    if (r != -1) abort();
  } else if (r == -1) {
    const size_t kept = strlen(buf);
    if (kept != buf_len - 1 || static_cast<size_t>(full_len) < buf_len) abort();
    if (memcmp(buf, full, kept) != 0) abort();
  } else {
    if (r != full_len || strcmp(buf, full) != 0) abort();
  }
  free(buf);
  if (qelm_format_bytes(bytes, nullptr, buf_len) != -1) abort();
  return 0;
}
