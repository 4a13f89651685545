// Purging scans on several threads while writers rename finished downloads
// over broken entries, for a few seconds: no finished download is ever
// lost, every removal is counted exactly once, and nothing is left under a
// hidden name. This binary also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "report.h"

using namespace qelm_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriters = 2;
constexpr int kScanners = 3;
constexpr size_t kBrokenPool = 1;  // broken entries a writer keeps in place
constexpr size_t kLivePool = 8;    // finished downloads a writer keeps in place
const auto kDuration = std::chrono::seconds(3);

struct Download {
  std::string name;  // where the writer put it
  std::string keep;  // a second, hidden name the writer holds on to
};

struct Tally {
  long broken = 0;    // broken entries created
  long replaced = 0;  // ...of which the writer replaced (and so removed) itself
  long lost = 0;      // finished downloads whose only name left is the writer's own
  long errors = 0;    // a writer's own call failed unexpectedly
};

nlink_t links_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

ino_t inode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A writer: broken entries appear under fresh names, as downloads start;
// the oldest is then replaced by a finished download, renamed over it
// (an exchange, so that the writer learns whether the broken entry was
// still there, and removes it itself when it was). Finished downloads
// stay a while; each keeps a second, hidden name, so that a download the
// scan removed is seen as a file with one name left.
void write_loop(const TempDir &d, int id, Clock::time_point deadline, Tally *t, std::vector<Download> *left) {
  std::deque<std::string> broken;
  std::deque<Download> live;
  const std::string scratch = ".scratch-" + std::to_string(id);
  for (long k = 0; Clock::now() < deadline; k++) {
    const std::string name = "w" + std::to_string(id) + "-" + std::to_string(k) + ".m4a";
    if (k % 2 == 0) write_file(d / name, header_for(QELM_FORMAT_M4A), 100);
    else write_file(d / name, bytes_of("<!DOCTYPE html>"), 4096);
    t->broken++;
    broken.push_back(name);
    if (broken.size() < kBrokenPool) continue;

    const std::string target = broken.front();
    broken.pop_front();
    const Download download{target, ".keep-" + std::to_string(id) + "-" + std::to_string(k)};
    write_file(d / scratch, header_for(QELM_FORMAT_MP3), 8192);
    if (link((d / scratch).c_str(), (d / download.keep).c_str()) != 0) t->errors++;
    if (renameat2(AT_FDCWD, (d / scratch).c_str(), AT_FDCWD, (d / target).c_str(), RENAME_EXCHANGE) == 0) {
      t->replaced++;
      live.push_back(download);
    } else if (errno == ENOENT) {
      unlink((d / download.keep).c_str());  // a scan removed the broken entry first
    } else {
      t->errors++;
    }
    unlink((d / scratch).c_str());  // the broken entry, or the unused download

    // Retire the oldest downloads. One that a scan is giving back at this
    // moment has a second name (the scan's) and is retired later.
    while (live.size() > kLivePool) {
      const Download &old = live.front();
      if (links_of(d / old.keep) == 1) {
        t->lost++;
      } else if (inode_of(d / old.name) != inode_of(d / old.keep) || unlink((d / old.name).c_str()) != 0) {
        break;
      }
      unlink((d / old.keep).c_str());
      live.pop_front();
    }
  }
  left->insert(left->end(), live.begin(), live.end());
}

}  // namespace

TEST(RaceStress, DownloadsRenamedOverBrokenEntriesDuringPurgesAreNeverLost) {
  TempDir d;
  write_file(d / ".a", {}, 0);
  write_file(d / ".b", {}, 0);
  if (renameat2(AT_FDCWD, (d / ".a").c_str(), AT_FDCWD, (d / ".b").c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "the file system cannot exchange names";
  d.clear();

  const Clock::time_point deadline = Clock::now() + kDuration;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> purged{0};
  std::atomic<long> scans{0}, failed_scans{0};
  std::vector<Tally> tallies(kWriters);
  std::vector<std::vector<Download>> left(kWriters);

  std::vector<std::thread> scanners;
  scanners.reserve(kScanners);
  for (int i = 0; i < kScanners; i++) {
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
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] { write_loop(d, w, deadline, &tallies[w], &left[w]); });
  for (auto &t : writers) t.join();
  stop = true;
  for (auto &t : scanners) t.join();

  // A last purge takes the broken entries still in place.
  char *report = qelm_scan_dir_json(d.path().c_str(), 1);
  ASSERT_NE(report, nullptr);
  purged += parse_report(report).purged_count;
  qelm_free(report);

  Tally all;
  for (const Tally &t : tallies) {
    all.broken += t.broken;
    all.replaced += t.replaced;
    all.lost += t.lost;
    all.errors += t.errors;
  }
  size_t downloads_left = 0;
  for (const auto &list : left) {
    for (const Download &dl : list) {
      if (links_of(d / dl.keep) == 1) {
        all.lost++;
      } else {
        EXPECT_EQ(inode_of(d / dl.name), inode_of(d / dl.keep)) << dl.name << " is not where it was put";
        downloads_left++;
      }
      unlink((d / dl.keep).c_str());
    }
  }
  printf("%ld scans, %ld broken entries, %ld replaced by a finished download, %ld downloads lost\n", scans.load(),
         all.broken, all.replaced, all.lost);
  EXPECT_EQ(failed_scans.load(), 0);
  EXPECT_EQ(all.errors, 0);
  EXPECT_GT(all.replaced, 0);
  EXPECT_EQ(all.lost, 0) << "finished downloads were removed";
  EXPECT_EQ(purged.load(), static_cast<uint64_t>(all.broken - all.replaced))
      << "removals counted differ from the broken entries that the scans removed";

  // Nothing is left but the downloads: no hidden name, no stray copy.
  size_t visible = 0;
  DIR *dir = opendir(d.path().c_str());
  ASSERT_NE(dir, nullptr);
  for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    EXPECT_NE(e->d_name[0], '.') << "left under a hidden name: " << e->d_name;
    visible++;
  }
  closedir(dir);
  EXPECT_EQ(visible, downloads_left);
}
