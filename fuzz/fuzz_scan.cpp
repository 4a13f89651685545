// Turns the input into a small cache directory (arbitrary names, sizes and
// first bytes; subdirectories and links), scans it, and checks the whole
// report against what the directory holds: a well-formed report
// (report_reader.h: strict JSON, members in order, counts that add up)
// listing exactly the visible valid files with their sizes and formats, and
// no report only when a listed name is not UTF-8; after a purge, exactly
// the visible invalid files are gone and purgedCount counts them.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "qelm.h"
#include "report_reader.h"
#include "utf8.h"

namespace {

using qelm_test::ReportFile;

// The cache directory, emptied before each input and removed at exit.
qelm_test::TempDir *g_dir;

struct Entry {
  bool listed;      // visible and valid
  bool removed;     // visible, regular and invalid: gone after a purge
  bool either;      // a link whose target a purge may remove first: it may stay
  ReportFile file;  // as the report lists it, when listed
};

// The format name and size that a scan reports for the file at `path`
// (links followed), read as the library reads it: the status and the first
// 64 bytes.
ReportFile judged(const std::string &name, const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {name, 0, "invalid"};
  uint8_t head[64] = {0};
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t n = fd >= 0 ? read(fd, head, sizeof head) : 0;
  if (fd >= 0) close(fd);
  const int fmt = st.st_size >= QELM_DEFAULT_MIN_BYTES ? qelm_has_valid_audio_magic(head, n > 0 ? size_t(n) : 0) : 0;
  return {name, st.st_size, qelm_format_name(fmt)};
}

[[noreturn]] void fail(const std::string &what, const char *report) {
  fprintf(stderr, "fuzz_scan: %s\nreport: %s\n", what.c_str(), report != nullptr ? report : "(none)");
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_dir = new qelm_test::TempDir;
  atexit([] { delete g_dir; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  g_dir->clear();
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
    const std::string path = *g_dir / name;
    const bool visible = name[0] != '.';
    if (kind == 1) {
      if (mkdir(path.c_str(), 0755) != 0) continue;
      want[name] = {false, false, false, {}};
      continue;
    }
    if (kind == 2 && !last_file.empty()) {
      if (symlink(last_file.c_str(), path.c_str()) != 0) continue;
      // A link is judged by its target's status and header.
      const ReportFile file = judged(name, path);
      const bool valid = file.format != "invalid";
      want[name] = {visible && valid, visible && !valid, visible && want[last_file].removed, file};
      continue;
    }
    uint8_t head[16] = {0};
    const size_t head_len = std::min<size_t>({size - pos, sizeof head, static_cast<size_t>(file_size)});
    memcpy(head, data + pos, head_len);
    pos += head_len;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) continue;
    if (write(fd, head, head_len) != static_cast<ssize_t>(head_len) || ftruncate(fd, file_size) != 0) abort();
    close(fd);
    const ReportFile file = judged(name, path);
    const bool valid = file.format != "invalid";
    want[name] = {visible && valid, visible && !valid, false, file};
    last_file = name;
  }

  char *out = qelm_scan_dir_json(g_dir->path().c_str(), purge);
  if (strcmp(qelm_last_error(), "") != 0) fail(std::string("last-error text ") + qelm_last_error(), out);

  // What a purge removed, and that nothing else went.
  uint64_t removed = 0;
  for (const auto &[name, e] : want) {
    const bool present = qelm_test::exists_nofollow(*g_dir / name);
    if (!present) removed++;
    if (!(purge && e.either) && present == (purge && e.removed))
      fail(name + (present ? " is still there" : " is gone"), out);
  }

  std::vector<ReportFile> listed;
  int64_t total = 0;
  bool any_bad_listed = false;
  for (const auto &[name, e] : want) {
    if (!e.listed) continue;
    listed.push_back(e.file);
    total = e.file.bytes > INT64_MAX - total ? INT64_MAX : total + e.file.bytes;
    if (!utf8_well_formed(name.data(), name.size())) any_bad_listed = true;
  }
  if (out == nullptr) {
    if (!any_bad_listed) fail("no report, and every listed name is UTF-8", out);
    return 0;
  }
  if (any_bad_listed) fail("a report, though a listed name is not UTF-8", out);
  qelm_test::Report r = qelm_test::read_report(out);
  if (!r.ok) fail(r.reason, out);
  std::sort(r.files.begin(), r.files.end());  // `listed` is in name order already
  if (r.files != listed) fail("files other than the visible valid ones", out);
  if (r.valid_count != listed.size()) fail("validCount is not the number of valid files", out);
  if (r.total_bytes != total) fail("totalBytes is not the valid files' sum", out);
  if (r.purged_count != removed) fail("purgedCount is not the number of files removed", out);
  qelm_free(out);
  return 0;
}
