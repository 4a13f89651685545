// Reads a scan report back with a strict JSON parser and checks its shape:
// the members, their order and their types.
#ifndef QELM_TESTS_REPORT_H
#define QELM_TESTS_REPORT_H

#include <gtest/gtest.h>
#include <yyjson.h>

#include <string>
#include <vector>

namespace qelm_test {

struct ReportFile {
  std::string name;
  int64_t bytes;
  std::string format;
  bool operator==(const ReportFile &o) const {
    return name == o.name && bytes == o.bytes && format == o.format;
  }
  bool operator<(const ReportFile &o) const { return name < o.name; }
};

struct Report {
  bool ok = false;  // parsed and well-shaped
  uint64_t valid_count = 0;
  uint64_t purged_count = 0;
  int64_t total_bytes = 0;
  std::vector<ReportFile> files;
};

inline std::vector<std::string> keys_of(yyjson_val *obj) {
  std::vector<std::string> keys;
  yyjson_obj_iter it = yyjson_obj_iter_with(obj);
  for (yyjson_val *k; (k = yyjson_obj_iter_next(&it)) != nullptr;) keys.push_back(yyjson_get_str(k));
  return keys;
}

// Parses with no reader flag: RFC 8259 JSON only, valid UTF-8 only.
inline Report parse_report(const char *text) {
  Report r;
  if (text == nullptr) return r;
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text), strlen(text), 0, nullptr, &err);
  EXPECT_NE(doc, nullptr) << "not strict JSON: " << err.msg << " at " << err.pos << " in " << text;
  if (doc == nullptr) return r;
  yyjson_val *root = yyjson_doc_get_root(doc);
  bool ok = yyjson_is_obj(root) &&
            keys_of(root) == std::vector<std::string>{"validCount", "purgedCount", "totalBytes", "files"};
  yyjson_val *vc = yyjson_obj_get(root, "validCount");
  yyjson_val *pc = yyjson_obj_get(root, "purgedCount");
  yyjson_val *tb = yyjson_obj_get(root, "totalBytes");
  yyjson_val *files = yyjson_obj_get(root, "files");
  ok = ok && yyjson_is_uint(vc) && yyjson_is_uint(pc) && yyjson_is_int(tb) && yyjson_is_arr(files);
  if (ok) {
    r.valid_count = yyjson_get_uint(vc);
    r.purged_count = yyjson_get_uint(pc);
    r.total_bytes = yyjson_get_sint(tb);
    if (yyjson_is_uint(tb) && yyjson_get_uint(tb) > static_cast<uint64_t>(INT64_MAX)) ok = false;
    size_t idx, max;
    yyjson_val *f;
    yyjson_arr_foreach(files, idx, max, f) {
      yyjson_val *name = yyjson_obj_get(f, "name");
      yyjson_val *bytes = yyjson_obj_get(f, "bytes");
      yyjson_val *format = yyjson_obj_get(f, "format");
      if (!yyjson_is_obj(f) || keys_of(f) != std::vector<std::string>{"name", "bytes", "format"} ||
          !yyjson_is_str(name) || !yyjson_is_int(bytes) || !yyjson_is_str(format)) {
        ok = false;
        break;
      }
      r.files.push_back({std::string(yyjson_get_str(name), yyjson_get_len(name)), yyjson_get_sint(bytes),
                         yyjson_get_str(format)});
    }
  }
  EXPECT_TRUE(ok) << "report of the wrong shape: " << text;
  r.ok = ok;
  yyjson_doc_free(doc);
  return r;
}

}  // namespace qelm_test

#endif
