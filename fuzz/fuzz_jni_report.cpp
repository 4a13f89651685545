// Holds the JNI bridge's hand-written report reader (bindings/jni/
// qelm_jni_report.c) against yyjson, on the library's reports (the seed
// corpus) and their mutations:
//   - a report as the library writes it (report_reader.h: strict JSON,
//     compact, members in order, counts that add up) is read, with the same
//     counts, names, sizes and formats, unless a name holds a NUL (which no
//     file name does), and then it is refused;
//   - whatever the bridge reads is strict JSON (RFC 8259, valid UTF-8) that
//     yyjson reads as exactly the four members and, for each file, the three,
//     with the same values: counts from 0 to INT64_MAX, names byte for byte,
//     formats by name.
// The bridge sees the report as a C string: the input up to its first NUL.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include <string>

#include "qelm.h"
#include "qelm_jni_report.h"
#include "report_reader.h"

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &text) {
  fprintf(stderr, "fuzz_jni_report: %s\nreport: %s\n", what.c_str(), text.c_str());
  abort();
}

bool is_count(yyjson_val *v, int64_t want) {
  return yyjson_is_uint(v) && yyjson_get_uint(v) <= uint64_t{INT64_MAX} &&
         static_cast<int64_t>(yyjson_get_uint(v)) == want;
}

// What yyjson reads in a text the bridge read, against the bridge's values;
// "" when they agree.
std::string judge_read(yyjson_val *root, const qelm_typed_report &t) {
  static const char *const kCounts[] = {"validCount", "purgedCount", "totalBytes"};
  if (!yyjson_is_obj(root) || yyjson_obj_size(root) != 4)
    return "the bridge read a text that is not one object of 4 members";
  for (int i = 0; i < 3; i++)
    if (!is_count(yyjson_obj_get(root, kCounts[i]), t.counts[i])) return std::string(kCounts[i]) + " differs";
  yyjson_val *files = yyjson_obj_get(root, "files");
  if (!yyjson_is_arr(files) || yyjson_arr_size(files) != t.count) return "files differ in number";
  size_t idx, max;
  yyjson_val *f;
  yyjson_arr_foreach(files, idx, max, f) {
    const std::string which = "file " + std::to_string(idx) + ": ";
    if (!yyjson_is_obj(f) || yyjson_obj_size(f) != 3) return which + "not an object of 3 members";
    yyjson_val *name = yyjson_obj_get(f, "name");
    yyjson_val *format = yyjson_obj_get(f, "format");
    if (!yyjson_is_str(name) || yyjson_get_len(name) != t.name_len[idx] ||
        memcmp(yyjson_get_str(name), t.names + t.name_at[idx], t.name_len[idx]) != 0)
      return which + "name differs";
    if (!is_count(yyjson_obj_get(f, "bytes"), t.sizes[idx])) return which + "bytes differs";
    if (t.formats[idx] < 1 || t.formats[idx] > QELM_FORMAT_LAST || !yyjson_is_str(format) ||
        !yyjson_equals_str(format, qelm_format_name(t.formats[idx])))
      return which + "format differs";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  qelm_typed_report t;
  memset(&t, 0, sizeof t);
  const bool read = qelm_typed_report_read(text.c_str(), &t) != 0;
  if (t.out_of_memory) fail("out of memory", text);

  // A file name never holds a NUL, so the library never writes \u0000; the
  // bridge refuses it rather than cut a name short.
  const qelm_test::Report strict = qelm_test::read_report(text.c_str());
  bool nul_in_name = false;
  for (const qelm_test::ReportFile &f : strict.files) nul_in_name |= f.name.find('\0') != std::string::npos;
  if (strict.ok && nul_in_name && read) fail("a name with a NUL is read", text);
  if (strict.ok && !nul_in_name) {
    if (!read) fail("a report as the library writes it is refused", text);
    if (static_cast<uint64_t>(t.counts[0]) != strict.valid_count ||
        static_cast<uint64_t>(t.counts[1]) != strict.purged_count || t.counts[2] != strict.total_bytes)
      fail("the counts differ from the strict reader's", text);
    if (t.count != strict.files.size()) fail("the number of files differs from the strict reader's", text);
    for (size_t i = 0; i < t.count; i++) {
      const qelm_test::ReportFile &f = strict.files[i];
      if (std::string(t.names + t.name_at[i], t.name_len[i]) != f.name || t.sizes[i] != f.bytes ||
          f.format != qelm_format_name(t.formats[i]))
        fail("file " + std::to_string(i) + " differs from the strict reader's", text);
    }
  }
  if (read) {
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, nullptr, &err);
    if (doc == nullptr) fail(std::string("the bridge read what is not strict JSON: ") + err.msg, text);
    const std::string wrong = judge_read(yyjson_doc_get_root(doc), t);
    yyjson_doc_free(doc);
    if (!wrong.empty()) fail(wrong, text);
  }
  qelm_typed_report_free(&t);
  return 0;
}
