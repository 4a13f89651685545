// Reads a scan report back with a strict JSON parser and judges its form,
// with no test framework, so that the fuzzers use it as the tests do
// (report.h wraps it for GoogleTest). A well-formed report is one line of
// compact JSON, exactly as the library's writer puts it, that holds
// validCount, purgedCount, totalBytes and files, in that order, and for each
// file name, bytes and format, in that order; the counts are whole numbers
// from 0 to INT64_MAX, each format is a format name, validCount is the
// number of files and totalBytes their sum (saturated at INT64_MAX).
#ifndef QELM_TESTS_REPORT_READER_H
#define QELM_TESTS_REPORT_READER_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include <string>
#include <vector>

#include "qelm.h"

namespace qelm_test {

struct ReportFile {
  std::string name;
  int64_t bytes;
  std::string format;
  bool operator==(const ReportFile &o) const { return name == o.name && bytes == o.bytes && format == o.format; }
  bool operator<(const ReportFile &o) const { return name < o.name; }
};

struct Report {
  bool ok = false;     // read and well-formed: the fields below are what it says
  std::string reason;  // when !ok, why: "no report", or the first fault found
                       // (the fields then hold what was read before it)
  uint64_t valid_count = 0;
  uint64_t purged_count = 0;
  int64_t total_bytes = 0;
  std::vector<ReportFile> files;  // in the report's order
};

namespace report_detail {

inline std::string keys_of(yyjson_val *obj) {
  std::string keys;
  yyjson_obj_iter it = yyjson_obj_iter_with(obj);
  for (yyjson_val *k; (k = yyjson_obj_iter_next(&it)) != nullptr;)
    keys += (keys.empty() ? "" : ",") + std::string(yyjson_get_str(k), yyjson_get_len(k));
  return keys;
}

// An integer from 0 to INT64_MAX, the range of every count and size.
inline bool is_count(yyjson_val *v) { return yyjson_is_uint(v) && yyjson_get_uint(v) <= uint64_t{INT64_MAX}; }

inline bool is_format_name(yyjson_val *v) {
  for (int fmt = 1; fmt <= QELM_FORMAT_LAST; fmt++)
    if (yyjson_equals_str(v, qelm_format_name(fmt))) return true;
  return false;
}

// The first thing wrong with the form of the report in `doc` (read from
// `text`, `len` bytes), or "" when it is well-formed; fills `r` as it goes.
inline std::string judge(yyjson_doc *doc, const char *text, size_t len, Report *r) {
  size_t written_len = 0;
  char *written = yyjson_write(doc, 0, &written_len);
  const bool compact = written != nullptr && written_len == len && memcmp(written, text, len) == 0;
  free(written);
  if (!compact) return "not one line of compact JSON as the library writes it";

  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) return "the report is not an object";
  const std::string keys = keys_of(root);
  if (keys != "validCount,purgedCount,totalBytes,files")
    return "members " + keys + ", not validCount,purgedCount,totalBytes,files";
  yyjson_val *valid = yyjson_obj_get(root, "validCount");
  yyjson_val *purged = yyjson_obj_get(root, "purgedCount");
  yyjson_val *total = yyjson_obj_get(root, "totalBytes");
  yyjson_val *files = yyjson_obj_get(root, "files");
  if (!is_count(valid)) return "validCount is not a count";
  if (!is_count(purged)) return "purgedCount is not a count";
  if (!is_count(total)) return "totalBytes is not a count";
  if (!yyjson_is_arr(files)) return "files is not an array";
  r->valid_count = yyjson_get_uint(valid);
  r->purged_count = yyjson_get_uint(purged);
  r->total_bytes = static_cast<int64_t>(yyjson_get_uint(total));

  int64_t sum = 0;
  size_t idx, max;
  yyjson_val *f;
  yyjson_arr_foreach(files, idx, max, f) {
    const std::string which = "file " + std::to_string(idx) + ": ";
    if (!yyjson_is_obj(f)) return which + "not an object";
    const std::string file_keys = keys_of(f);
    if (file_keys != "name,bytes,format") return which + "members " + (file_keys + ", not name,bytes,format");
    yyjson_val *name = yyjson_obj_get(f, "name");
    yyjson_val *bytes = yyjson_obj_get(f, "bytes");
    yyjson_val *format = yyjson_obj_get(f, "format");
    if (!yyjson_is_str(name)) return which + "name is not a string";
    if (!is_count(bytes)) return which + "bytes is not a count";
    if (!yyjson_is_str(format) || !is_format_name(format)) return which + "format is not a format name";
    const auto size = static_cast<int64_t>(yyjson_get_uint(bytes));
    sum = size > INT64_MAX - sum ? INT64_MAX : sum + size;
    r->files.push_back({std::string(yyjson_get_str(name), yyjson_get_len(name)), size, yyjson_get_str(format)});
  }
  if (r->valid_count != r->files.size())
    return "validCount " + std::to_string(r->valid_count) + " for " + std::to_string(r->files.size()) + " files";
  if (r->total_bytes != sum)
    return "totalBytes " + std::to_string(r->total_bytes) + " where the files' bytes sum to " + std::to_string(sum);
  return "";
}

}  // namespace report_detail

// Reads `text` (NULL: no report) with no reader flag: RFC 8259 JSON and
// valid UTF-8 only.
inline Report read_report(const char *text) {
  Report r;
  if (text == nullptr) {
    r.reason = "no report";
    return r;
  }
  const size_t len = strlen(text);
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text), len, 0, nullptr, &err);
  if (doc == nullptr) {
    r.reason = "not strict JSON: " + std::string(err.msg) + " at byte " + std::to_string(err.pos);
    return r;
  }
  r.reason = report_detail::judge(doc, text, len, &r);
  yyjson_doc_free(doc);
  r.ok = r.reason.empty();
  return r;
}

}  // namespace qelm_test

#endif
