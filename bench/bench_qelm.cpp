// Each function next to its floor, in the same binary and the same run.
// Every benchmark times the work and its floor in alternating batches within
// each iteration, so that the ratio is taken under the same machine load;
// the counters carry both per-item costs and their ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_hook.h"
#ifdef QELM_BENCH_DEEP
#include "deep.h"
#endif
#include "qelm.h"
#include "qelm_audio_headers.h"
#include "reference.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()> &f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs `work` and `floor` alternately (the order flips every iteration),
// after `between` (untimed), and reports the work's time as the iteration
// time and per-item counters.
void paired(benchmark::State &state, double items, const std::function<void()> &work,
            const std::function<void()> &floor_fn, const std::function<void()> &between = {}) {
  double work_s = 0, floor_s = 0;
  bool work_first = true;
  for (auto _ : state) {
    if (between) between();
    double w, f;
    if (work_first) {
      w = seconds_of(work);
      f = seconds_of(floor_fn);
    } else {
      f = seconds_of(floor_fn);
      w = seconds_of(work);
    }
    work_first = !work_first;
    work_s += w;
    floor_s += f;
    state.SetIterationTime(w);
  }
  const double n = static_cast<double>(state.iterations()) * items;
  state.counters["ns_per_item"] = work_s * 1e9 / n;
  state.counters["floor_ns_per_item"] = floor_s * 1e9 / n;
  state.counters["ratio"] = work_s / floor_s;
}

// ---- Generated cache directories ------------------------------------------

const char *const kExt[6] = {".m4a", ".mp3", ".aac", ".flac", ".ogg", ".wav"};

void write_sparse(int dir_fd, const std::string &name, const void *head, size_t head_len, off_t size) {
  int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  if (head_len > 0 && write(fd, head, head_len) != static_cast<ssize_t>(head_len)) abort();
  if (ftruncate(fd, size) != 0) abort();
  close(fd);
}

// A name of about 30 bytes with spaces, quotes and UTF-8, as titles have.
std::string track_name(std::mt19937 &rng, int i) {
  static const char *const words[] = {"Night",         "Caf\xC3\xA9", "Don't", "Stop", "\"Live\"",     "Blue",
                                      "M\xC3\xBCller", "Sky",         "Fire",  "Rain", "\xE2\x99\xAA", "Road"};
  std::string s = std::to_string(i) + " ";
  while (s.size() < 24) s += std::string(words[rng() % 12]) + " ";
  return s;
}

struct Cache {
  std::string path;
  size_t entries = 0;
  size_t valid = 0;
};

// About 70% valid audio of all six formats (sparse, 2 KiB to 8 MiB), 20%
// invalid or short files, 5% hidden, 5% subdirectories and links.
void fill_cache(const std::string &path, size_t entries, uint32_t seed, size_t *valid_out) {
  std::mt19937 rng(seed);
  int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) abort();
  size_t valid = 0;
  std::string last_valid;
  for (size_t i = 0; i < entries; i++) {
    const unsigned roll = rng() % 100;
    const int fmt = static_cast<int>(rng() % 6);
    std::string name = track_name(rng, static_cast<int>(i));
    if (roll < 70) {
      name += kExt[fmt];
      write_sparse(dfd, name, qelm_test::kAudioHeaders[fmt].bytes, 12, 2048 + static_cast<off_t>(rng() % (8u << 20)));
      valid++;
      last_valid = name;
    } else if (roll < 80) {
      write_sparse(dfd, name + ".part", qelm_test::kAudioHeaders[fmt].bytes, 12, static_cast<off_t>(rng() % 1024));
    } else if (roll < 90) {
      write_sparse(dfd, name + ".html", "<!DOCTYPE html>", 15, 4096);
    } else if (roll < 95) {
      write_sparse(dfd, "." + name, qelm_test::kAudioHeaders[fmt].bytes, 12, 4096);
    } else if (roll < 98 || last_valid.empty()) {
      if (mkdirat(dfd, name.c_str(), 0755) != 0) abort();
    } else {
      if (symlinkat(last_valid.c_str(), dfd, (name + ".lnk").c_str()) != 0) abort();
      valid++;
    }
  }
  close(dfd);
  *valid_out = valid;
}

std::string g_root;

void remove_tree(const std::string &path) {
  nftw(
      path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 32,
      FTW_DEPTH | FTW_PHYS);
}

// What the floor does with an invalid file when purging.
enum class FloorPurge {
  kNone,
  kSound,  // the least that removes only the judged file: rename, status, unlink
};

size_t floor_scan(const char *dir_path, FloorPurge purge);

const Cache &cache_of(size_t entries) {
  static std::map<size_t, Cache> caches;
  auto it = caches.find(entries);
  if (it != caches.end()) return it->second;
  Cache c;
  c.path = g_root + "/cache-" + std::to_string(entries);
  c.entries = entries;
  if (mkdir(c.path.c_str(), 0755) != 0) abort();
  fill_cache(c.path, entries, static_cast<uint32_t>(entries), &c.valid);
  // Warm the kernel's caches so that every size is measured in the same state.
  for (int i = 0; i < 2; i++) floor_scan(c.path.c_str(), FloorPurge::kNone);
  return caches[entries] = c;
}

// The least work that gives the same report when names are trusted: one
// fstatat per visible entry whose type is not known to be non-regular, one
// openat + 64-byte read + close per file of at least 1024 bytes, the header
// classified inline. No JSON, no allocation. The library makes the same
// four calls for a valid regular file (it opens first and queries the
// descriptor, so that what it judges is what it read). When purging, the
// floor removes an invalid file soundly: it takes the name with a rename to
// a hidden name, checks the file there with a status query, and unlinks it
// (the library also holds the judged file open until then, which costs no
// call: the close it makes anyway comes later).
size_t floor_scan(const char *dir_path, FloorPurge purge) {
  DIR *dir = opendir(dir_path);
  if (dir == nullptr) abort();
  const int dfd = dirfd(dir);
  size_t valid = 0;
  int64_t total = 0;
  unsigned removals = 0;
  for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
    if (e->d_name[0] == '.' || e->d_type == DT_DIR) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    bool ok = false;
    if (st.st_size >= QELM_DEFAULT_MIN_BYTES) {
      int fd = openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        uint8_t hdr[64];
        ssize_t n = read(fd, hdr, sizeof hdr);
        close(fd);
        ok = n >= 12 &&
             (hdr[0] == 0xFF || hdr[0] == 'I' || hdr[0] == 'f' || hdr[0] == 'O' || hdr[0] == 'R' || hdr[4] == 'f');
      }
    }
    if (ok) {
      valid++;
      total += st.st_size;
    } else if (purge == FloorPurge::kSound) {
      char hidden[32];
      snprintf(hidden, sizeof hidden, ".floor-%u", removals++);
      struct stat at;
      if (renameat(dfd, e->d_name, dfd, hidden) == 0 && fstatat(dfd, hidden, &at, AT_SYMLINK_NOFOLLOW) == 0)
        unlinkat(dfd, hidden, 0);
    }
  }
  closedir(dir);
  benchmark::DoNotOptimize(total);
  return valid;
}

void BM_Scan(benchmark::State &state) {
  const Cache &c = cache_of(static_cast<size_t>(state.range(0)));
  paired(
      state, static_cast<double>(c.entries),
      [&] {
        char *r = qelm_scan_dir_json(c.path.c_str(), 0);
        if (r == nullptr) abort();
        qelm_free(r);
      },
      [&] {
        if (floor_scan(c.path.c_str(), FloorPurge::kNone) != c.valid) abort();
      });
  state.counters["entries"] = static_cast<double>(c.entries);
}

// A purging scan: both the library and the floor purge a fresh copy of the
// same directory; the rebuild is outside the timed region. Besides the
// ratio: the files removed per scan, and what each removal costs beyond the
// floor's sound removal (rename, status query, unlink).
void BM_ScanPurge(benchmark::State &state) {
  const size_t entries = static_cast<size_t>(state.range(0));
  const std::string a = g_root + "/purge-a", b = g_root + "/purge-b";
  size_t valid;
  double removed = 0;
  paired(
      state, static_cast<double>(entries),
      [&] {
        char *r = qelm_scan_dir_json(a.c_str(), 1);
        if (r == nullptr) abort();
        const char *count = strstr(r, "\"purgedCount\":");
        removed = count != nullptr ? strtod(count + 14, nullptr) : 0;
        qelm_free(r);
      },
      [&] { floor_scan(b.c_str(), FloorPurge::kSound); },
      [&] {
        for (const std::string &p : {a, b}) {
          remove_tree(p);
          if (mkdir(p.c_str(), 0755) != 0) abort();
          fill_cache(p, entries, 99, &valid);
        }
      });
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["removed"] = removed;
  if (removed > 0) {
    const double extra_per_entry = state.counters["ns_per_item"] - state.counters["floor_ns_per_item"];
    state.counters["extra_ns_per_removal"] = extra_per_entry * static_cast<double>(entries) / removed;
  }
}

// Peak heap of one scan per listed file.
void BM_ScanPeakHeap(benchmark::State &state) {
  const Cache &c = cache_of(static_cast<size_t>(state.range(0)));
  size_t peak = 0;
  for (auto _ : state) {
    qelm_alloc::arm(qelm_alloc::Mode::kCount);
    char *r = qelm_scan_dir_json(c.path.c_str(), 0);
    qelm_free(r);
    qelm_alloc::disarm();
    peak = qelm_alloc::stats().peak_bytes;
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_bytes_per_file"] = static_cast<double>(peak) / static_cast<double>(c.valid);
  state.counters["listed"] = static_cast<double>(c.valid);
}

// ---- Sniffing against the call overhead ----------------------------------

void BM_Sniff(benchmark::State &state) {
  static uint8_t table[16][12];
  for (int i = 0; i < 6; i++) memcpy(table[i], qelm_test::kAudioHeaders[i].bytes, 12);
  // "\x10" "free" is split so that the escape ends before the 'f'.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  const char *others[] = {"<!DOCTYPE ht",
                          "\0\0\0\x10moov",
                          "\0\0\0\x10mdat",
                          "\0\0\0\x10"
                          "free",
                          "\0\0\0\x10wide",
                          "FORM\0\0\0\0AIFF",
                          "\xFF\xFB\x90\x64",
                          "ID3\x03",
                          "PK\x03\x04",
                          "\x89PNG\r\n\x1A\n"};
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (int i = 0; i < 10; i++) memcpy(table[6 + i], others[i], 12);
  constexpr int kCalls = 1 << 14;
  paired(
      state, kCalls,
      [&] {
        int sum = 0;
        for (int i = 0; i < kCalls; i++) sum += qelm_has_valid_audio_magic(table[i & 15], 12);
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        int sum = 0;
        for (int i = 0; i < kCalls; i++) sum += qelm_abi_version();
        benchmark::DoNotOptimize(sum);
      });
}

// ---- Safe file names against malloc + memcpy + free -----------------------

// A stream URL as a CDN hands it out: a host, a path, a title whose words
// are joined by "%20" with now and then an unsafe or non-ASCII byte, and,
// for the longer ones, a signed query. `dense` makes the whole URL one
// segment of escapes and unsafe bytes instead: the worst case.
std::string url_of_length(size_t length, bool dense) {
  static const char *const words[] = {"Night", "Song",     "Live", "Blue", "Caf%C3%A9", "Sky",
                                      "Road",  "Fire:Ice", "Rain", "One",  "Remix",     "x|y"};
  std::mt19937 rng(static_cast<uint32_t>(length));
  std::string url = "https://cdn.example.org/a/";
  if (dense) {
    static const char *const parts[] = {"%20", "a", ":", "%C3%A9", "|", "b", "%2C", "%5B1%5D"};
    while (url.size() + 4 < length) url += parts[rng() % 8];
    url.resize(length - 4);
    return url + ".m4a";
  }
  std::string title;
  const size_t title_room = std::min<size_t>(length - url.size() - 4, 60);
  while (title.size() < title_room) title += (title.empty() ? "" : "%20") + std::string(words[rng() % 12]);
  title.resize(title_room);
  url += title + ".m4a";
  if (url.size() < length) {
    static const char token[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    url += "?sig=";
    while (url.size() < length) url += token[rng() % 64];
    url.resize(length);
  }
  return url;
}

void BM_SafeFilename(benchmark::State &state) {
  const std::string url = url_of_length(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  constexpr int kCalls = 256;
  paired(
      state, kCalls,
      [&] {
        for (int i = 0; i < kCalls; i++) {
          char *n = qelm_safe_filename(url.c_str());
          benchmark::DoNotOptimize(n);
          qelm_free(n);
        }
      },
      [&] {
        for (int i = 0; i < kCalls; i++) {
          char *n = static_cast<char *>(malloc(url.size() + 1));
          memcpy(n, url.c_str(), url.size() + 1);
          benchmark::DoNotOptimize(n);
          free(n);
        }
      });
  state.counters["url_bytes"] = static_cast<double>(url.size());
  state.counters["GB_per_s"] = static_cast<double>(url.size()) / state.counters["ns_per_item"];
}

// ---- Byte formatting against a bare snprintf -------------------------------

void BM_FormatBytes(benchmark::State &state) {
  const int64_t values[] = {
      0, 17, 1023, 1024, 1536, 1048575, 15369751, 734003200, 1073741824, 1207959552, int64_t{5} << 40, INT64_MAX};
  constexpr int kCalls = 1 << 12;
  char buf[32];
  paired(
      state, kCalls,
      [&] {
        for (int i = 0; i < kCalls; i++) benchmark::DoNotOptimize(qelm_format_bytes(values[i % 12], buf, sizeof buf));
      },
      [&] {
        for (int i = 0; i < kCalls; i++)
          benchmark::DoNotOptimize(qelm_test::snprintf_format_bytes(values[i % 12], buf, sizeof buf));
      });
}

// ---- The tool's deep check against reading each file whole (cat) ----------

#ifdef QELM_BENCH_DEEP
// A cache of real files: each of the formats made once by Debian's encoders
// from `seconds` of a tone, then copied under numbered names to `entries`
// files in all. Empty without ffmpeg.
struct DeepCache {
  std::vector<std::string> paths;
  std::vector<int> formats;
  std::vector<int64_t> sizes;
};

void copy_file(const std::string &from, const std::string &to) {
  static char buf[1 << 16];
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) abort();
  for (ssize_t got; (got = read(in, buf, sizeof buf)) > 0;)
    if (write(out, buf, static_cast<size_t>(got)) != got) abort();
  close(in);
  close(out);
}

const DeepCache &deep_cache(size_t entries, int seconds) {
  static std::map<size_t, DeepCache> caches;
  auto it = caches.find(entries);
  if (it != caches.end()) return it->second;
  DeepCache c;
  const std::string dir = g_root + "/deep-" + std::to_string(entries);
  if (mkdir(dir.c_str(), 0755) != 0) abort();
  static const struct {
    const char *name;
    int fmt;
    const char *args;
  } kinds[] = {
      {"m4a", QELM_FORMAT_M4A, "-c:a aac -b:a 128k"},         {"mp3", QELM_FORMAT_MP3, "-c:a libmp3lame -b:a 128k"},
      {"aac", QELM_FORMAT_AAC, "-c:a aac -b:a 128k -f adts"}, {"flac", QELM_FORMAT_FLAC, "-f flac"},
      {"ogg", QELM_FORMAT_OGG, "-c:a libvorbis -f ogg"},      {"wav", QELM_FORMAT_WAV, "-f wav"},
  };
  std::vector<std::string> made;
  for (const auto &k : kinds) {
    const std::string out = dir + "/source." + k.name;
    const std::string cmd = "ffmpeg -v error -f lavfi -i 'sine=frequency=440:duration=" + std::to_string(seconds) +
                            "' -f lavfi -i 'anoisesrc=d=" + std::to_string(seconds) +
                            ":a=0.05' -filter_complex amix=inputs=2 -ac 2 -ar 44100 " + k.args + " '" + out +
                            "' </dev/null >/dev/null 2>&1";
    // The encoder is the point: the files are what it writes.
    if (system(cmd.c_str()) != 0) return caches[entries] = DeepCache{};  // NOLINT(cert-env33-c)
    made.push_back(out);
  }
  for (size_t i = 0; i < entries; i++) {
    const size_t kind = i % made.size();
    const std::string path = dir + "/" + std::to_string(i) + "." + kinds[kind].name;
    copy_file(made[kind], path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) abort();
    c.paths.push_back(path);
    c.formats.push_back(kinds[kind].fmt);
    c.sizes.push_back(st.st_size);
  }
  for (const auto &m : made) unlink(m.c_str());
  return caches[entries] = c;
}

// What cat does with each file: reads it whole.
uint64_t read_whole(const std::string &path) {
  static char buf[1 << 17];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  uint64_t n = 0;
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) n += static_cast<uint64_t>(got);
  close(fd);
  return n;
}

void BM_DeepCheck(benchmark::State &state) {
  const DeepCache &c = deep_cache(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  if (c.paths.empty()) {
    state.SkipWithError("ffmpeg is missing: no files to check");
    return;
  }
  std::map<int, uint64_t> read_by_format, size_by_format;
  uint64_t read = 0, whole = 0;
  paired(
      state, static_cast<double>(c.paths.size()),
      [&] {
        read = 0;
        for (size_t i = 0; i < c.paths.size(); i++) {
          const DeepResult res = deep_check_path(c.paths[i].c_str(), c.formats[i]);
          if (res.verdict != DEEP_COMPLETE) abort();
          read += res.bytes_read;
          read_by_format[c.formats[i]] += res.bytes_read;
        }
      },
      [&] {
        whole = 0;
        for (const auto &p : c.paths) whole += read_whole(p);
      });
  for (size_t i = 0; i < c.paths.size(); i++) size_by_format[c.formats[i]] += static_cast<uint64_t>(c.sizes[i]);
  const double files = static_cast<double>(c.paths.size());
  state.counters["files"] = files;
  state.counters["bytes_read_per_file"] = static_cast<double>(read) / files;
  state.counters["file_bytes_per_file"] = static_cast<double>(whole) / files;
  state.counters["read_share"] = static_cast<double>(read) / static_cast<double>(whole);
  for (const auto &f : size_by_format) {
    // read_by_format summed over every iteration: per file and iteration.
    const double iterations = static_cast<double>(state.iterations());
    state.counters[std::string("read_share_") + qelm_format_name(f.first)] =
        static_cast<double>(read_by_format[f.first]) / iterations / static_cast<double>(f.second);
  }
}
#endif

// Every benchmark, at full size, or in smoke mode (QELM_BENCH_SMOKE=1) at
// small sizes and briefly: all of them run, nothing is judged.
void register_all(bool smoke) {
  using benchmark::RegisterBenchmark;
  const double min_time = smoke ? 0.01 : 1;
  auto *scan = RegisterBenchmark("BM_Scan", BM_Scan)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (int n : smoke ? std::vector<int>{200} : std::vector<int>{1000, 10000, 100000}) scan->Arg(n);
  scan->MinTime(smoke ? min_time : 2);
  RegisterBenchmark("BM_ScanPurge", BM_ScanPurge)
      ->Arg(smoke ? 200 : 2000)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(smoke ? 2 : 20);
  auto *heap = RegisterBenchmark("BM_ScanPeakHeap", BM_ScanPeakHeap)->Iterations(1)->Unit(benchmark::kMillisecond);
  for (int n : smoke ? std::vector<int>{200} : std::vector<int>{10000, 100000}) heap->Arg(n);
  RegisterBenchmark("BM_Sniff", BM_Sniff)->UseManualTime()->MinTime(min_time);
  auto *names = RegisterBenchmark("BM_SafeFilename", BM_SafeFilename)->ArgNames({"bytes", "dense"});
  for (int64_t bytes : {40, 300, 4000}) names->Args({bytes, 0});
  for (int64_t bytes : {300, 4000}) names->Args({bytes, 1});
  names->UseManualTime()->MinTime(min_time);
  RegisterBenchmark("BM_FormatBytes", BM_FormatBytes)->UseManualTime()->MinTime(min_time);
#ifdef QELM_BENCH_DEEP
  RegisterBenchmark("BM_DeepCheck", BM_DeepCheck)
      ->Args({smoke ? 60 : 1000, smoke ? 2 : 10})
      ->ArgNames({"files", "seconds"})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(smoke ? min_time : 2);
#endif
}

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("QELM_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/qelm-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return 1;
  g_root = buf.data();
  const char *smoke = getenv("QELM_BENCH_SMOKE");
  register_all(smoke != nullptr && strcmp(smoke, "1") == 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_tree(g_root);
  return 0;
}
