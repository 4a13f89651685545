// Every name satisfies the invariants of a safe file name, and the URL is
// read no further than its terminator (the copy below ends exactly there).
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "qelm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t len = strnlen(reinterpret_cast<const char *>(data), size);
  char *url = static_cast<char *>(malloc(len + 1));
  memcpy(url, data, len);
  url[len] = '\0';

  const char *before = qelm_last_error();
  char saved[256];
  strcpy(saved, before);

  char *name = qelm_safe_filename(url);
  if (name == nullptr) abort();  // only a failed allocation may give NULL
  const size_t n = strlen(name);

  // raw_len: the last segment before the first '?' or '#', trailing slashes dropped.
  size_t end = strcspn(url, "?#");
  while (end > 0 && url[end - 1] == '/') end--;
  size_t seg = end;
  while (seg > 0 && url[seg - 1] != '/') seg--;
  const size_t raw_len = end - seg;

  if (n == 0) abort();
  if (strcmp(name, "track.m4a") != 0 && n > raw_len) abort();
  if (n > 255) abort();
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || strchr("\"*/:<>?\\|", c) != nullptr) abort();
  }
  if (name[n - 1] == '.' || name[n - 1] == ' ') abort();
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) abort();
  if (strcmp(qelm_last_error(), saved) != 0) abort();

  qelm_free(name);
  free(url);
  return 0;
}
