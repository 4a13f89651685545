/* A parent project's program: the library it built speaks the header it
 * compiled against, passes its self-test and writes a scan report (yyjson's
 * writer, compiled in or installed). With PARENT_READS_JSON, the parent's
 * own yyjson reads that report back: its reader is there and is the
 * parent's, whatever this tree compiled in. */
#include <stdio.h>
#include <string.h>

#include <qelm.h>
#ifdef PARENT_READS_JSON
#include <yyjson.h>

/* 0 when the parent's yyjson parses the report as an empty scan. */
static int read_back(const char *report) {
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts((char *)report, strlen(report), 0, NULL, &err);
  if (doc == NULL) {
    fprintf(stderr, "the parent's yyjson cannot read the report: %s at %zu\n", err.msg, err.pos);
    return 1;
  }
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *files = yyjson_obj_get(root, "files");
  int ok =
      yyjson_get_uint(yyjson_obj_get(root, "validCount")) == 0 && yyjson_is_arr(files) && yyjson_arr_size(files) == 0;
  yyjson_doc_free(doc);
  if (!ok) fprintf(stderr, "the parent's yyjson reads another report: %s\n", report);
  return ok ? 0 : 1;
}
#endif

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: parent_app EMPTY_DIR\n");
    return 2;
  }
  if (qelm_abi_version() != QELM_ABI_VERSION || strcmp(qelm_version(), QELM_VERSION_STRING) != 0) {
    fprintf(stderr, "library %s, ABI %d; header %s, ABI %d\n", qelm_version(), qelm_abi_version(), QELM_VERSION_STRING,
            QELM_ABI_VERSION);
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
#ifdef PARENT_READS_JSON
  if (read_back(report) != 0) {
    qelm_free(report);
    return 1;
  }
  printf("parent_app: the parent's yyjson %s read the report\n", YYJSON_VERSION_STRING);
#endif
  qelm_free(report);
  printf("parent_app: library %s, ABI %d, self-test passed, scan report written\n", qelm_version(), qelm_abi_version());
  return 0;
}
