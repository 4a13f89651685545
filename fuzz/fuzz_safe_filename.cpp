// Every name satisfies the invariants of a safe file name and equals the
// plain derivation's, and the URL is read no further than its terminator (the copy below ends exactly there).
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "qelm.h"
#include "reference.h"

using qelm_test::broken_name_invariant;
using qelm_test::reference_safe_filename;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t len = strnlen(reinterpret_cast<const char *>(data), size);
  char *url = static_cast<char *>(malloc(len + 1));
  memcpy(url, data, len);
  url[len] = '\0';

  const std::string before = qelm_last_error();

  char *name = qelm_safe_filename(url);
  if (name == nullptr) abort();  // only a failed allocation may give NULL

  if (broken_name_invariant(url, name) != nullptr) abort();
  if (reference_safe_filename(url) != name) abort();
  if (before != qelm_last_error()) abort();

  qelm_free(name);
  free(url);
  return 0;
}
