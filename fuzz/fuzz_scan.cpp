// Turns the input into a small cache directory (arbitrary names, sizes and
// first bytes; subdirectories and links), scans it, and checks the report
// against what the directory holds: strict JSON listing exactly the visible
// valid files, or no report only when a listed name is not UTF-8; after a
// purge, exactly the visible invalid files are gone.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <string>

#include "qelm.h"
#include "utf8.h"

namespace {

std::string g_dir;

void remove_dir() {
  nftw(g_dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
       FTW_DEPTH | FTW_PHYS);
}

void empty_dir() {
  nftw(g_dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *f) { return f->level > 0 ? remove(p) : 0; },
       8, FTW_DEPTH | FTW_PHYS);
}

struct Entry {
  bool listed;   // visible and valid
  bool removed;  // visible, regular and invalid: gone after a purge
  bool either;   // a link whose target a purge may remove first: it may stay
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/tmp/qelm-fuzz-scan-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  empty_dir();
  const int purge = data[0] & 1;
  size_t pos = 1;
  std::map<std::string, Entry> want;
  std::string last_file;
  for (int count = 0; count < 8 && pos + 4 <= size; count++) {
    const size_t name_len = 1 + data[pos++] % 24;
    if (pos + name_len + 3 > size) break;
    std::string name(reinterpret_cast<const char *>(data + pos), name_len);
    pos += name_len;
    for (char &c : name)
      if (c == '/' || c == '\0') c = '_';
    const int kind = data[pos++] % 4;
    const int64_t file_size = (data[pos] | (data[pos + 1] << 8)) % 3000;
    pos += 2;
    if (name == "." || name == ".." || want.count(name)) continue;
    const std::string path = g_dir + "/" + name;
    const bool visible = name[0] != '.';
    if (kind == 1) {
      if (mkdir(path.c_str(), 0755) != 0) continue;
      want[name] = {false, false, false};
      continue;
    }
    if (kind == 2 && !last_file.empty()) {
      if (symlink(last_file.c_str(), path.c_str()) != 0) continue;
      const bool target_goes = want[last_file].removed;
      // A link is judged by its target's status and header.
      struct stat st;
      stat(path.c_str(), &st);
      uint8_t head[64] = {0};
      int fd = open(path.c_str(), O_RDONLY);
      ssize_t n = fd >= 0 ? read(fd, head, sizeof head) : 0;
      if (fd >= 0) close(fd);
      const bool valid = st.st_size >= QELM_DEFAULT_MIN_BYTES && qelm_has_valid_audio_magic(head, n > 0 ? size_t(n) : 0) != 0;
      want[name] = {visible && valid, visible && !valid, visible && target_goes};
      continue;
    }
    uint8_t head[64] = {0};
    const size_t head_len = std::min<size_t>({size - pos, 16, static_cast<size_t>(file_size)});
    memcpy(head, data + pos, head_len);
    pos += head_len;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) continue;
    if (write(fd, head, head_len) != static_cast<ssize_t>(head_len) || ftruncate(fd, file_size) != 0) abort();
    close(fd);
    const bool valid = file_size >= QELM_DEFAULT_MIN_BYTES && qelm_has_valid_audio_magic(head, 64) != 0;
    want[name] = {visible && valid, visible && !valid, false};
    last_file = name;
  }

  char *out = qelm_scan_dir_json(g_dir.c_str(), purge);
  if (strcmp(qelm_last_error(), "") != 0) abort();

  bool any_bad_listed = false;
  std::map<std::string, int> listed;
  for (const auto &[name, e] : want) {
    if (e.listed) listed[name]++;
    if (e.listed && !utf8_well_formed(name.data(), name.size())) any_bad_listed = true;
  }
  if (out == nullptr) {
    if (!any_bad_listed) abort();
  } else {
    if (any_bad_listed) abort();
    yyjson_doc *doc = yyjson_read(out, strlen(out), 0);
    if (doc == nullptr) abort();
    yyjson_val *files = yyjson_obj_get(yyjson_doc_get_root(doc), "files");
    if (!yyjson_is_arr(files)) abort();
    std::map<std::string, int> got;
    size_t idx, max;
    yyjson_val *f;
    yyjson_arr_foreach(files, idx, max, f) {
      yyjson_val *n = yyjson_obj_get(f, "name");
      got[std::string(yyjson_get_str(n), yyjson_get_len(n))]++;
    }
    if (got != listed) abort();
    if (yyjson_get_uint(yyjson_obj_get(yyjson_doc_get_root(doc), "validCount")) != listed.size()) abort();
    yyjson_doc_free(doc);
  }
  qelm_free(out);

  for (const auto &[name, e] : want) {
    struct stat st;
    const bool present = lstat((g_dir + "/" + name).c_str(), &st) == 0;
    if (!(purge && e.either) && present == (purge && e.removed)) abort();
  }
  return 0;
}
