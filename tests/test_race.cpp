// Purging scans against writers, for a few seconds each: writers that
// rename finished downloads over broken entries, or delete broken entries
// and fetch them again, or whose broken entries the scans may not read;
// and purging scans killed at random moments. No finished download is ever
// lost, every removal is counted exactly once, and nothing is left under a
// hidden name. Downloads are told apart by their content, so the tests run
// on file systems without hard links too. This binary also runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "report.h"
#include "row_names.h"

using namespace qelm_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriters = 2;
constexpr size_t kBrokenPool = 1;  // broken entries a writer keeps in place
constexpr size_t kLivePool = 8;    // finished downloads a writer keeps in place
const auto kDuration = std::chrono::seconds(3);

// A finished download: a valid file whose first bytes after the header say
// which one it is ("dl:<writer>:<number>").
std::string download_id(int writer, long k) { return "dl:" + std::to_string(writer) + ":" + std::to_string(k); }

void write_download(const std::string &path, const std::string &id) {
  Bytes head = header_for(QELM_FORMAT_MP3);
  head.insert(head.end(), id.begin(), id.end());
  head.push_back('\n');
  write_file(path, head, 8192);
}

// The download a file is, or "" for any other file.
std::string id_in(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = pread(fd, buf, sizeof buf, 0);
  close(fd);
  if (n < 16 || memcmp(buf + 12, "dl:", 3) != 0) return "";
  const char *end = static_cast<const char *>(memchr(buf + 12, '\n', static_cast<size_t>(n) - 12));
  return end != nullptr ? std::string(static_cast<const char *>(buf + 12), end) : "";
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  if (d != nullptr) closedir(d);
  return names;
}

struct Download {
  std::string name;  // where the writer put it
  std::string id;
};

// Where the downloads are at the end: visible under their names, under
// another visible name (given back next to it), or nowhere.
struct Whereabouts {
  long at_name = 0, moved = 0, lost = 0;
  long hidden = 0;         // entries under the library's hidden prefix
  long other_visible = 0;  // visible entries that are no download
};

Whereabouts find(const std::string &dir, const std::vector<Download> &downloads) {
  Whereabouts w;
  std::map<std::string, std::string> where;  // id -> visible name
  for (const auto &n : names_in(dir)) {
    if (n.rfind(QELM_HIDDEN_PREFIX, 0) == 0) w.hidden++;
    if (n[0] == '.') continue;
    const std::string id = id_in(std::string(dir).append("/").append(n));
    if (id.empty())
      w.other_visible++;
    else
      where[id] = n;
  }
  for (const Download &d : downloads) {
    const auto it = where.find(d.id);
    if (it == where.end())
      w.lost++;
    else if (it->second == d.name)
      w.at_name++;
    else
      w.moved++;
  }
  return w;
}

enum class WriterKind {
  kRenameOver,        // renames the download over the broken entry
  kDeleteAndRefetch,  // deletes the broken entry, then renames the download to its name
  kUnreadable,        // renames the download over a broken entry the scans may not read
};

struct Tally {
  long broken = 0;             // broken entries created
  long replaced = 0;           // ...of which the writer removed itself
  long errors = 0;             // a writer's own call failed unexpectedly
  std::vector<Download> left;  // downloads not retired (or missing when retired)
};

// A writer: broken entries appear under fresh names, as downloads start;
// the oldest is then replaced by a finished download. The rename-over
// writer exchanges the names, so that it learns whether the broken entry
// was still there and removes it itself when it was. Finished downloads
// stay a while; a writer retires one by renaming it away and checking that
// it is its own (one missing at that moment is looked for at the end).
void write_loop(const TempDir &d, int w, WriterKind kind, Clock::time_point deadline, Tally *t) {
  std::deque<std::string> broken;
  std::deque<Download> live;
  const std::string scratch = d / (".scratch-" + std::to_string(w));
  const std::string retired = d / (".retired-" + std::to_string(w));
  for (long k = 0; Clock::now() < deadline; k++) {
    const std::string name = "w" + std::to_string(w) + "-" + std::to_string(k) + ".m4a";
    // Made under a hidden name, then put in place whole.
    if (k % 2 == 0)
      write_file(scratch, header_for(QELM_FORMAT_M4A), 100);
    else
      write_file(scratch, bytes_of("<!DOCTYPE html>"), 4096);
    if (kind == WriterKind::kUnreadable && chmod(scratch.c_str(), 0) != 0) t->errors++;
    if (rename(scratch.c_str(), (d / name).c_str()) != 0) t->errors++;
    t->broken++;
    broken.push_back(name);
    if (broken.size() < kBrokenPool) continue;

    const std::string target = broken.front();
    broken.pop_front();
    const Download download{target, download_id(w, k)};
    if (kind == WriterKind::kDeleteAndRefetch) {
      if (unlink((d / target).c_str()) == 0)
        t->replaced++;
      else if (errno != ENOENT)
        t->errors++;  // ENOENT: a scan removed it
      write_download(scratch, download.id);
      if (rename(scratch.c_str(), (d / target).c_str()) != 0) t->errors++;
      live.push_back(download);
    } else {
      write_download(scratch, download.id);
      if (renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, (d / target).c_str(), RENAME_EXCHANGE) == 0) {
        t->replaced++;
        live.push_back(download);
      } else if (errno != ENOENT) {  // ENOENT: a scan removed the broken entry first
        t->errors++;
      }
      unlink(scratch.c_str());  // the broken entry, or the unused download
    }

    while (live.size() > kLivePool) {
      const Download old = live.front();
      live.pop_front();
      if (rename((d / old.name).c_str(), retired.c_str()) != 0) {
        t->left.push_back(old);  // being given back right now, or lost: seen at the end
        continue;
      }
      if (id_in(retired) != old.id) t->errors++;
      unlink(retired.c_str());
    }
  }
  t->left.insert(t->left.end(), live.begin(), live.end());
}

bool can_exchange(const TempDir &d) {
  write_file(d / ".a", {}, 0);
  write_file(d / ".b", {}, 0);
  const bool ok = renameat2(AT_FDCWD, (d / ".a").c_str(), AT_FDCWD, (d / ".b").c_str(), RENAME_EXCHANGE) == 0;
  d.clear();
  return ok;
}

// Whether a scan without root's privileges is refused a file of mode 0.
bool can_refuse_reading(const TempDir &d) {
  write_file(d / ".probe", {}, 0);
  const bool ok =
      chmod((d / ".probe").c_str(), 0) == 0 && as_unprivileged(d.path(), [&] {
                                                 const int fd = open((d / ".probe").c_str(), O_RDONLY | O_CLOEXEC);
                                                 if (fd >= 0) close(fd);
                                                 return std::string(fd < 0 && errno == EACCES ? "refused" : "read");
                                               }) == "refused";
  d.clear();
  return ok;
}

// Purging scans in a child process without root's privileges (where this
// process has them), until `deadline`; the child starts when `go` is
// written to and reports "<scans> <purged> <failed scans>".
struct ScannerChild {
  pid_t pid;
  int go, report;
};

ScannerChild start_unprivileged_scanner(const TempDir &d, Clock::duration duration) {
  int go[2], report[2];
  if (pipe(go) != 0 || pipe(report) != 0) abort();
  const uid_t nobody = 65534;
  if (geteuid() == 0 && chown(d.path().c_str(), nobody, nobody) != 0) abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(report[0]);
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(3);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(4);
    const Clock::time_point deadline = Clock::now() + duration;
    unsigned long long scans = 0, purged = 0, failed = 0;
    while (Clock::now() < deadline) {
      char *out = qelm_scan_dir_json(d.path().c_str(), 1);
      const Report r = read_report(out);
      qelm_free(out);
      if (!r.ok) failed++;  // no report, or not a well-formed one
      purged += r.purged_count;
      scans++;
    }
    char text[96];
    const int n = snprintf(text, sizeof text, "%llu %llu %llu", scans, purged, failed);
    _exit(write(report[1], text, static_cast<size_t>(n)) == n ? 0 : 5);
  }
  close(go[0]);
  close(report[1]);
  return {pid, go[1], report[0]};
}

struct StressCase {
  const char *what;
  WriterKind writer;
  int scanners;  // purging threads in this process (0: one unprivileged child)
};

void PrintTo(const StressCase &c, std::ostream *os) { *os << c.what; }

const StressCase kStressCases[] = {
    {"downloads renamed over broken entries, three scanners", WriterKind::kRenameOver, 3},
    {"broken entries deleted and fetched again, three scanners", WriterKind::kDeleteAndRefetch, 3},
    {"downloads renamed over broken entries a scanner may not read", WriterKind::kUnreadable, 0},
};

class Stress : public ::testing::TestWithParam<StressCase> {};

}  // namespace

TEST_P(Stress, NoDownloadIsLostAndEveryRemovalIsCountedOnce) {
  const StressCase &c = GetParam();
  TempDir d;
  if (c.writer != WriterKind::kDeleteAndRefetch && !can_exchange(d))
    GTEST_SKIP() << "the file system cannot exchange names";
  if (c.writer == WriterKind::kUnreadable && !can_refuse_reading(d))
    GTEST_SKIP() << "the file system does not refuse reading a file of mode 0";

  const bool in_place = can_give_back_in_place(d);
  const Clock::time_point deadline = Clock::now() + kDuration;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> purged{0};
  std::atomic<long> scans{0}, failed_scans{0};
  std::vector<std::thread> scanners;
  scanners.reserve(static_cast<size_t>(c.scanners));
  ScannerChild child{-1, -1, -1};
  if (c.scanners == 0) {
    child = start_unprivileged_scanner(d, kDuration);
    ASSERT_EQ(write(child.go, "g", 1), 1);
    close(child.go);
  }
  for (int i = 0; i < c.scanners; i++) {
    scanners.emplace_back([&] {
      while (!stop.load()) {
        char *report = qelm_scan_dir_json(d.path().c_str(), 1);
        const Report r = read_report(report);
        qelm_free(report);
        if (!r.ok) failed_scans++;  // no report, or not a well-formed one
        purged += r.purged_count;
        scans++;
      }
    });
  }
  std::vector<Tally> tallies(kWriters);
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] { write_loop(d, w, c.writer, deadline, &tallies[w]); });
  for (auto &t : writers) t.join();
  stop = true;
  for (auto &t : scanners) t.join();
  if (c.scanners == 0) {
    char text[96] = {};
    ssize_t n = read(child.report, text, sizeof text - 1);
    close(child.report);
    int status = 0;
    waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && n > 0) << "the scanning child failed";
    char *field = text;
    const unsigned long long child_scans = strtoull(field, &field, 10);
    const unsigned long long child_purged = strtoull(field, &field, 10);
    const unsigned long long child_failed = strtoull(field, &field, 10);
    ASSERT_EQ(*field, '\0') << text;
    scans += static_cast<long>(child_scans);
    purged += child_purged;
    failed_scans += static_cast<long>(child_failed);
    // This process may read them: make the broken entries left readable.
    for (const auto &n2 : names_in(d.path())) chmod((d / n2).c_str(), 0644);
  }

  // A last purge takes the broken entries still in place.
  char *report = qelm_scan_dir_json(d.path().c_str(), 1);
  ASSERT_NE(report, nullptr);
  purged += parse_report(report).purged_count;
  qelm_free(report);

  Tally all;
  for (const Tally &t : tallies) {
    all.broken += t.broken;
    all.replaced += t.replaced;
    all.errors += t.errors;
    all.left.insert(all.left.end(), t.left.begin(), t.left.end());
  }
  const Whereabouts w = find(d.path(), all.left);
  printf(
      "%s: %ld scans, %ld broken entries, %ld removed by the writers, %ld downloads left: %ld lost, %ld under "
      "another name\n",
      c.what, scans.load(), all.broken, all.replaced, static_cast<long>(all.left.size()), w.lost, w.moved);
  EXPECT_EQ(failed_scans.load(), 0);
  EXPECT_EQ(all.errors, 0);
  EXPECT_GT(all.replaced, 0);
  EXPECT_EQ(w.lost, 0) << "finished downloads were removed";
  // Without links and renameat2's flag (exFAT through FUSE over libfuse 2),
  // a displaced download comes back next to its name, never over another.
  if (in_place) {
    EXPECT_EQ(w.moved, 0) << "finished downloads were given back under another name";
  }
  EXPECT_EQ(purged.load(), static_cast<uint64_t>(all.broken - all.replaced))
      << "removals counted differ from the broken entries that the scans removed";
  EXPECT_EQ(w.hidden, 0) << "entries left under a hidden name";
  EXPECT_EQ(w.other_visible, 0) << "broken entries left";
}

INSTANTIATE_TEST_SUITE_P(Race, Stress, ::testing::ValuesIn(kStressCases),
                         row_names(kStressCases, [](const StressCase &c) { return c.what; }));

// ---- Purging scans killed at random moments --------------------------------

namespace {

// The long names' runs are smaller: a name lookup on FAT-like storage
// through FUSE reads the directory, and those runs share the file-system
// label's time with the short names' run.
int g_kills = 100;
int g_broken_at_start = 1000;
int g_broken_per_kill = 200;  // added before each scanner starts

// How the kill test names its entries: "b-<k>.m4a", or names as long as a
// download's can be that differ only in their last bytes (ASCII, and CJK
// of three bytes a character), which a give-back must not cut.
enum class Names { kShort, kLongAscii, kLongCjk };

Names g_names = Names::kShort;

std::string entry_name(const std::string &kind, long k) {
  std::string tail = kind + "-" + std::to_string(k) + ".m4a";
  switch (g_names) {
    case Names::kShort:
      break;
    case Names::kLongAscii:
      return std::string(234 - tail.size(), 'x') + tail;
    case Names::kLongCjk: {
      std::string cjk;
      while (cjk.size() + 3 + tail.size() <= 232) cjk += "\xE6\x9B\xB2";
      return cjk + std::string(232 - cjk.size() - tail.size(), '_') + tail;
    }
  }
  return tail;
}

// A writer process: broken entries, and downloads renamed over older
// broken entries (one download per name), each written to `log` once it
// is in place; until `stop` reads end of file.
void kill_test_writer(const TempDir &d, const std::string &log, int stop) {
  const int log_fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) _exit(2);
  fcntl(stop, F_SETFL, O_NONBLOCK);
  for (long k = g_broken_at_start;; k++) {
    char c;
    if (read(stop, &c, 1) == 0) break;
    write_file(d / entry_name("b", k), bytes_of("<!DOCTYPE html>"), 4096);
    const std::string target = entry_name("b", k - g_broken_at_start / 2);
    const std::string id = download_id(0, k);
    write_download(d / ".dl", id);
    if (rename((d / ".dl").c_str(), (d / target).c_str()) != 0) _exit(3);
    const std::string line = std::string(target).append(" ").append(id).append("\n");
    if (write(log_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    usleep(200);
  }
  close(log_fd);
  _exit(0);
}

std::vector<Download> read_log(const std::string &log) {
  std::vector<Download> out;
  FILE *f = fopen(log.c_str(), "r");
  if (f == nullptr) return out;
  char name[256], id[64];
  while (fscanf(f, "%255s %63s", name, id) == 2) out.push_back({name, id});  // no spaces in the names
  fclose(f);
  return out;
}

}  // namespace

// Purging scans in child processes, each killed with SIGKILL after 1 to 50
// ms while a writer renames downloads over broken entries: whatever the
// kills left under hidden names, one later purging scan finishes or undoes
// it all. No hidden name stays, no download is lost or hidden, no broken
// entry is left.
class Kill : public ::testing::TestWithParam<Names> {};

TEST_P(Kill, APurgeAfterAnyNumberOfKillsLeavesNothingHidden) {
  g_names = GetParam();
  const bool short_names = g_names == Names::kShort;
  g_kills = short_names ? 100 : 25;
  g_broken_at_start = short_names ? 1000 : 250;
  g_broken_per_kill = short_names ? 200 : 50;
  TempDir d, logs;
  const bool in_place = can_give_back_in_place(d);
  for (int k = 0; k < g_broken_at_start; k++) write_file(d / entry_name("b", k), bytes_of("<!DOCTYPE html>"), 4096);
  const std::string log = logs / "placed";
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(stop[1]);
    kill_test_writer(d, log, stop[0]);
  }
  close(stop[0]);

  std::mt19937 rng(20260101);
  std::set<std::string> left_by_kills;  // hidden names seen right after a kill
  for (int i = 0; i < g_kills; i++) {
    for (int k = 0; k < g_broken_per_kill; k++)
      write_file(d / entry_name("p" + std::to_string(i), k), bytes_of("<!DOCTYPE html>"), 4096);
    const pid_t scanner = fork();
    if (scanner == 0) {
      for (;;) qelm_free(qelm_scan_dir_json(d.path().c_str(), 1));
    }
    const struct timespec wait = {0, static_cast<long>(1 + rng() % 20) * 1000000L};
    nanosleep(&wait, nullptr);
    kill(scanner, SIGKILL);
    waitpid(scanner, nullptr, 0);
    for (const auto &n : names_in(d.path()))
      if (n.rfind(QELM_HIDDEN_PREFIX, 0) == 0) left_by_kills.insert(n);
  }
  close(stop[1]);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";

  const std::vector<Download> placed = read_log(log);
  const Whereabouts before = find(d.path(), placed);
  char *report = qelm_scan_dir_json(d.path().c_str(), 1);
  ASSERT_NE(report, nullptr);
  qelm_free(report);
  const Whereabouts after = find(d.path(), placed);
  printf(
      "%d kills, %zu downloads placed; hidden names left by the kills: %zu; after the last kill: %ld "
      "hidden names, %ld downloads not visible; after one purge: %ld hidden names, %ld downloads lost, %ld under "
      "another name\n",
      g_kills, placed.size(), left_by_kills.size(), before.hidden, before.lost, after.hidden, after.lost, after.moved);
  EXPECT_GT(placed.size(), 0u);
  EXPECT_EQ(after.hidden, 0) << "hidden names left";
  EXPECT_EQ(after.lost, 0) << "downloads lost or still hidden";
  EXPECT_EQ(after.other_visible, 0) << "broken entries left";
  // Where the file system can give back without replacing, every download
  // is back under exactly its own name, however long.
  if (in_place) {
    EXPECT_EQ(after.moved, 0) << "downloads under another name";
  }
}

std::string names_row(const ::testing::TestParamInfo<Names> &row) {
  const char *const rows[] = {"short", "long_ascii", "long_cjk"};
  return rows[static_cast<int>(row.param)];
}

INSTANTIATE_TEST_SUITE_P(Names, Kill, ::testing::Values(Names::kShort, Names::kLongAscii, Names::kLongCjk), names_row);
