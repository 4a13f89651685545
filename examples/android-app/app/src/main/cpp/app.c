/* The app's own native code: it calls the library through qelm.h, as its
 * JNI code would. scripts/check-aar builds it for each ABI against the AAR's
 * prefab package. */
#include <qelm.h>

int app_cache_is_ready(const char *dir) {
  if (qelm_abi_version() != QELM_ABI_VERSION || qelm_selftest() != 0) return 0;
  char *report = qelm_scan_dir_json(dir, 0);
  int ready = report != NULL;
  qelm_free(report);
  return ready;
}
