// Reads what qelm-cache printed: its tables (rows_under, names_under,
// row_of, the plan's parts), the library's report (read_report), what a
// terminal would not show (first_unseen); and what a directory holds, by
// name and by identity, in the order a walk reads it.
#ifndef QELM_TESTS_TOOL_TABLES_H
#define QELM_TESTS_TOOL_TABLES_H

#include <dirent.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "utf8.h"

namespace qelm_test {

inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

inline size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The first code point in `text` that a terminal would not show as itself
// (utf8.h's list, a byte outside UTF-8), other than a line end; "" if none.
inline std::string first_unseen(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t len = utf8_decode(p + i, text.size() - i, &cp);
    if (len == 0) return "byte " + std::to_string(p[i]) + " at " + std::to_string(i);
    if (cp != '\n' && cp != '\r' && utf8_is_unseen(cp)) return "U+" + std::to_string(cp) + " at " + std::to_string(i);
    i += len;
  }
  return "";
}

inline std::vector<std::string> visible_names(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  for (struct dirent *e; (e = readdir(d)) != nullptr;)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The rows of the table under the line `heading` in `text`: the lines after
// the column header, up to the first line without the two-space gap between
// columns. (Line ends of a terminal are taken off.)
inline std::vector<std::string> rows_under(const std::string &text, const std::string &heading) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  bool found = false, header = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!found) {
      found = line == heading;
      header = found;
    } else if (header) {
      header = false;
    } else if (has(line, "  ")) {
      rows.push_back(line);
    } else {
      break;
    }
  }
  return rows;
}

// The NAME column of the table under `heading`, sorted.
inline std::vector<std::string> names_under(const std::string &text, const std::string &heading) {
  std::vector<std::string> names;
  for (const std::string &row : rows_under(text, heading)) names.push_back(row.substr(row.rfind("  ") + 2));
  std::sort(names.begin(), names.end());
  return names;
}

// The row of a table whose NAME column is `name`, without its line end.
inline std::string row_of(const std::string &text, const std::string &name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.size() > name.size() + 2 &&
        line.compare(line.size() - name.size() - 2, std::string::npos, "  " + name) == 0)
      return line;
  return "";
}

// What a dry run lists under "a purge removes:", or a purge under "removed N files:".
inline std::vector<std::string> planned_removals(const std::string &dry_run) {
  return names_under(dry_run, "a purge removes:");
}
inline std::vector<std::string> left_by_plan(const std::string &dry_run) {
  return names_under(dry_run, "a purge leaves:");
}
inline std::vector<std::string> removed_rows(const std::string &purge, size_t n) {
  return names_under(purge, "removed " + std::to_string(n) + (n == 1 ? " file:" : " files:"));
}

inline std::vector<std::string> minus(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The entries of dir in the order a walk of it reads them.
inline std::vector<std::string> walk_order(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  for (struct dirent *e; (e = readdir(d)) != nullptr;)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Links to invalid files of their own directory, and leftovers carrying
// the names of invalid files, by what a walk of the directory reaches
// first. Each group i is a target t<i>.bin, a link l<i>
// The size of what each entry leads to, links followed; -1 for none.
inline std::map<std::string, int64_t> sizes_of(const std::string &dir) {
  std::map<std::string, int64_t> sizes;
  for (const auto &name : walk_order(dir)) {
    struct stat st;
    sizes[name] = stat((dir / name).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  return sizes;
}

// Each entry of dir, by name, as the entry itself (links not followed).
using Identity = std::pair<dev_t, ino_t>;
inline std::map<std::string, Identity> identities(const std::string &dir) {
  std::map<std::string, Identity> ids;
  for (const auto &name : walk_order(dir)) {
    struct stat st;
    if (lstat((dir / name).c_str(), &st) == 0) ids[name] = {st.st_dev, st.st_ino};
  }
  return ids;
}

// The names of `before` that no longer lead to the same entry in `after`, sorted.
inline std::vector<std::string> changed(const std::map<std::string, Identity> &before,
                                        const std::map<std::string, Identity> &after) {
  std::vector<std::string> names;
  for (const auto &[name, id] : before) {
    const auto now = after.find(name);
    if (now == after.end() || now->second != id) names.push_back(name);
  }
  return names;
}

// The rows of the table under `heading` that give an entry back: each
// NAME with the name after its "as".
inline std::map<std::string, std::string> put_back_under(const std::string &text, const std::string &heading) {
  std::map<std::string, std::string> back;
  for (const std::string &row : rows_under(text, heading)) {
    const size_t as = row.rfind("  as ");
    if (as == std::string::npos) continue;
    const std::string head = row.substr(0, as);
    back[head.substr(head.rfind("  ") + 2)] = row.substr(as + 5);
  }
  return back;
}

inline std::vector<std::string> keys_of(const std::map<std::string, std::string> &m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto &kv : m) keys.push_back(kv.first);
  return keys;
}

// A report's numbers and names.
struct Report {
  bool present = false;
  uint64_t purged = 0;
  std::vector<std::string> listed;
};

inline Report read_report(const std::string &json) {
  Report r;
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  if (doc == nullptr) return r;
  yyjson_val *root = yyjson_doc_get_root(doc);
  r.present = true;
  r.purged = yyjson_get_uint(yyjson_obj_get(root, "purgedCount"));
  size_t idx, max;
  yyjson_val *f;
  yyjson_arr_foreach(yyjson_obj_get(root, "files"), idx, max, f) {
    r.listed.push_back(yyjson_get_str(yyjson_obj_get(f, "name")));
  }
  yyjson_doc_free(doc);
  std::sort(r.listed.begin(), r.listed.end());
  return r;
}

}  // namespace qelm_test

#endif
