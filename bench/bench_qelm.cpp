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

#include "qelm.h"

// ---- A counting allocator, for the scan's peak heap ----------------------

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
struct {
  bool on;
  size_t current;
  size_t peak;
} g_heap;

void heap_add(void *p) {
  if (p == nullptr || !g_heap.on) return;
  g_heap.current += malloc_usable_size(p);
  if (g_heap.current > g_heap.peak) g_heap.peak = g_heap.current;
}
void heap_sub(void *p) {
  if (p != nullptr && g_heap.on) g_heap.current -= std::min(g_heap.current, malloc_usable_size(p));
}
}  // namespace

extern "C" {
void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  heap_add(p);
  return p;
}
void *calloc(size_t n, size_t s) {
  void *p = __libc_calloc(n, s);
  heap_add(p);
  return p;
}
void *realloc(void *old, size_t n) {
  heap_sub(old);
  void *p = __libc_realloc(old, n);
  heap_add(p != nullptr ? p : old);
  return p;
}
void free(void *p) {
  heap_sub(p);
  __libc_free(p);
}
}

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

const uint8_t kHeaders[6][12] = {
    {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '},
    {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0x21, 0, 0},
    {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0, 0, 0, 0, 0},
    {'f', 'L', 'a', 'C', 0, 0, 0, 0x22, 0x10, 0, 0x10, 0},
    {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0},
    {'R', 'I', 'F', 'F', 0x24, 0x08, 0, 0, 'W', 'A', 'V', 'E'},
};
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
  static const char *const words[] = {"Night", "Caf\xC3\xA9", "Don't", "Stop", "\"Live\"", "Blue", "M\xC3\xBCller",
                                      "Sky", "Fire", "Rain", "\xE2\x99\xAA", "Road"};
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
      write_sparse(dfd, name, kHeaders[fmt], 12, 2048 + static_cast<off_t>(rng() % (8u << 20)));
      valid++;
      last_valid = name;
    } else if (roll < 80) {
      write_sparse(dfd, name + ".part", kHeaders[fmt], 12, static_cast<off_t>(rng() % 1024));
    } else if (roll < 90) {
      write_sparse(dfd, name + ".html", "<!DOCTYPE html>", 15, 4096);
    } else if (roll < 95) {
      write_sparse(dfd, "." + name, kHeaders[fmt], 12, 4096);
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
  nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 32,
       FTW_DEPTH | FTW_PHYS);
}

size_t floor_scan(const char *dir_path, bool purge);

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
  for (int i = 0; i < 2; i++) floor_scan(c.path.c_str(), false);
  return caches[entries] = c;
}

// The least work that gives the same report: one fstatat per visible entry
// whose type is not known to be non-regular, one openat + 64-byte read +
// close per file of at least 1024 bytes, the header classified inline. No
// JSON, no allocation.
size_t floor_scan(const char *dir_path, bool purge) {
  DIR *dir = opendir(dir_path);
  if (dir == nullptr) abort();
  const int dfd = dirfd(dir);
  size_t valid = 0;
  int64_t total = 0;
  for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
    if (e->d_name[0] == '.' || e->d_type == DT_DIR) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    bool ok = false;
    if (st.st_size >= 1024) {
      int fd = openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        uint8_t hdr[64];
        ssize_t n = read(fd, hdr, sizeof hdr);
        close(fd);
        ok = n >= 12 && (hdr[0] == 0xFF || hdr[0] == 'I' || hdr[0] == 'f' || hdr[0] == 'O' ||
                         hdr[0] == 'R' || hdr[4] == 'f');
      }
    }
    if (ok) {
      valid++;
      total += st.st_size;
    } else if (purge) {
      unlinkat(dfd, e->d_name, 0);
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
        if (floor_scan(c.path.c_str(), false) != c.valid) abort();
      });
  state.counters["entries"] = static_cast<double>(c.entries);
}
BENCHMARK(BM_Scan)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// A purging scan: both the library and the floor purge a fresh copy of the
// same directory; the rebuild is outside the timed region.
void BM_ScanPurge(benchmark::State &state) {
  const size_t entries = static_cast<size_t>(state.range(0));
  const std::string a = g_root + "/purge-a", b = g_root + "/purge-b";
  size_t valid;
  paired(
      state, static_cast<double>(entries),
      [&] {
        char *r = qelm_scan_dir_json(a.c_str(), 1);
        if (r == nullptr) abort();
        qelm_free(r);
      },
      [&] { floor_scan(b.c_str(), true); },
      [&] {
        for (const std::string &p : {a, b}) {
          remove_tree(p);
          if (mkdir(p.c_str(), 0755) != 0) abort();
          fill_cache(p, entries, 99, &valid);
        }
      });
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ScanPurge)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Peak heap of one scan per listed file.
void BM_ScanPeakHeap(benchmark::State &state) {
  const Cache &c = cache_of(static_cast<size_t>(state.range(0)));
  size_t peak = 0;
  for (auto _ : state) {
    g_heap = {true, 0, 0};
    char *r = qelm_scan_dir_json(c.path.c_str(), 0);
    qelm_free(r);
    peak = g_heap.peak;
    g_heap.on = false;
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_bytes_per_file"] = static_cast<double>(peak) / static_cast<double>(c.valid);
  state.counters["listed"] = static_cast<double>(c.valid);
}
BENCHMARK(BM_ScanPeakHeap)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Sniffing against the call overhead ----------------------------------

void BM_Sniff(benchmark::State &state) {
  static uint8_t table[16][12];
  for (int i = 0; i < 6; i++) memcpy(table[i], kHeaders[i], 12);
  const char *others[] = {"<!DOCTYPE ht", "\0\0\0\x10moov", "\0\0\0\x10mdat", "\0\0\0\x10" "free",
                          "\0\0\0\x10wide", "FORM\0\0\0\0AIFF", "\xFF\xFB\x90\x64", "ID3\x03", "PK\x03\x04",
                          "\x89PNG\r\n\x1A\n"};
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
BENCHMARK(BM_Sniff)->UseManualTime()->MinTime(1);

// ---- Safe file names against malloc + memcpy + free -----------------------

// A stream URL as a CDN hands it out: a host, a path, a title whose words
// are joined by "%20" with now and then an unsafe or non-ASCII byte, and,
// for the longer ones, a signed query. `dense` makes the whole URL one
// segment of escapes and unsafe bytes instead: the worst case.
std::string url_of_length(size_t length, bool dense) {
  static const char *const words[] = {"Night", "Song", "Live", "Blue", "Caf%C3%A9", "Sky", "Road", "Fire:Ice",
                                      "Rain", "One", "Remix", "x|y"};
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
BENCHMARK(BM_SafeFilename)
    ->ArgNames({"bytes", "dense"})
    ->Args({40, 0})
    ->Args({300, 0})
    ->Args({4000, 0})
    ->Args({300, 1})
    ->Args({4000, 1})
    ->UseManualTime()
    ->MinTime(1);

// ---- Byte formatting against a bare snprintf -------------------------------

void BM_FormatBytes(benchmark::State &state) {
  const int64_t values[] = {0, 17, 1023, 1024, 1536, 1048575, 15369751, 734003200, 1073741824, 1207959552,
                            int64_t{5} << 40, INT64_MAX};
  constexpr int kCalls = 1 << 12;
  char buf[32];
  paired(
      state, kCalls,
      [&] {
        for (int i = 0; i < kCalls; i++) benchmark::DoNotOptimize(qelm_format_bytes(values[i % 12], buf, sizeof buf));
      },
      [&] {
        for (int i = 0; i < kCalls; i++) {
          const int64_t b = values[i % 12];
          int r;
          if (b < 1024) r = snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(b));
          else if (b < 1048576) r = snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(b) / 1024.0);
          else if (b < 1073741824) r = snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(b) / 1048576.0);
          else r = snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(b) / 1073741824.0);
          benchmark::DoNotOptimize(r);
        }
      });
}
BENCHMARK(BM_FormatBytes)->UseManualTime()->MinTime(1);

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("QELM_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/qelm-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return 1;
  g_root = buf.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_tree(g_root);
  return 0;
}
