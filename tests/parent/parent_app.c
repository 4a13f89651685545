/* A parent project's program: the library it built speaks the header it
 * compiled against, passes its self-test and writes a scan report (yyjson's
 * writer, compiled in or installed). */
#include <stdio.h>
#include <string.h>

#include <qelm.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: parent_app EMPTY_DIR\n");
    return 2;
  }
  if (qelm_abi_version() != QELM_ABI_VERSION || strcmp(qelm_version(), QELM_VERSION_STRING) != 0) {
    fprintf(stderr, "library %s, ABI %d; header %s, ABI %d\n", qelm_version(), qelm_abi_version(),
            QELM_VERSION_STRING, QELM_ABI_VERSION);
    return 1;
  }
  int failed_check = qelm_selftest();
  if (failed_check != 0) {
    fprintf(stderr, "self-test failed: check %d\n", failed_check);
    return 1;
  }
  const char *expected = "{\"validCount\":0,\"purgedCount\":0,\"totalBytes\":0,\"files\":[]}";
  char *report = qelm_scan_dir_json(argv[1], 0);
  if (report == NULL || strcmp(report, expected) != 0) {
    fprintf(stderr, "scan of an empty directory: %s (%s)\n", report ? report : "NULL", qelm_last_error());
    qelm_free(report);
    return 1;
  }
  qelm_free(report);
  printf("parent_app: library %s, ABI %d, self-test passed, scan report written\n", qelm_version(),
         qelm_abi_version());
  return 0;
}
