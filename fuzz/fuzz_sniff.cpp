// Sniffing gives 0 to QELM_FORMAT_LAST, 0 below 12 bytes, and looks at bytes 0 to 7 only:
// neither the bytes after the eighth nor a length past 12 change the result.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "qelm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int fmt = qelm_has_valid_audio_magic(data, size);
  if (fmt < 0 || fmt > QELM_FORMAT_LAST) abort();
  if (size < 12) {
    if (fmt != 0) abort();
    return 0;
  }
  // Only eight bytes are addressable here: a read of byte 8 or later is a
  // heap overflow that AddressSanitizer reports.
  uint8_t *eight = static_cast<uint8_t *>(malloc(8));
  memcpy(eight, data, 8);
  if (qelm_has_valid_audio_magic(eight, 12) != fmt) abort();
  if (qelm_has_valid_audio_magic(eight, SIZE_MAX) != fmt) abort();
  if (qelm_has_valid_audio_magic(eight, 11) != 0) abort();
  free(eight);
  return 0;
}
