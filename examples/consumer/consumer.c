/* A host's call sequence: scan a cache directory, read the report, release
 * it; validate one file and read why it is not valid. */
#include <stdio.h>

#include <qelm.h>

int main(int argc, char **argv) {
  if (qelm_abi_version() != QELM_ABI_VERSION) {
    fprintf(stderr, "built for ABI %d, running with a library of ABI %d\n", QELM_ABI_VERSION, qelm_abi_version());
    return 1;
  }
  const char *dir = argc > 1 ? argv[1] : ".";
  char *report = qelm_scan_dir_json(dir, 0);
  if (report == NULL) {
    fprintf(stderr, "scan failed: %s\n", qelm_last_error()[0] ? qelm_last_error() : "no report");
    return 1;
  }
  printf("%s\n", report);
  qelm_free(report);

  if (qelm_validate_file(argv[0], 0) <= 0) printf("%s is no audio file: %s\n", argv[0], qelm_last_error());
  char size[QELM_FORMAT_BYTES_MAX];
  qelm_format_bytes(15369751, size, sizeof size);
  printf("library %s, ABI %d, self-test %d, %s\n", qelm_version(), qelm_abi_version(), qelm_selftest(), size);
  return 0;
}
