// The caches the tool's tests run on: a small one (make_cache), one entry
// of every kind (make_every_kind), leftovers of interrupted removals
// (leftover_name, make_leftovers) and a cache as a real one is, in every
// walk order that matters (make_real_cache).
#ifndef QELM_TESTS_TOOL_CACHES_H
#define QELM_TESTS_TOOL_CACHES_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "random_cache.h"
#include "tool_run.h"
#include "tool_tables.h"

namespace qelm_test {

inline void make_cache(const TempDir &d) {
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "b.flac", header_for(QELM_FORMAT_FLAC), 15369751);
  write_file(d / "junk.bin", bytes_of("junk"), 500);
  write_file(d / ".hidden", bytes_of("junk"), 10);
  mkdir((d / "sub").c_str(), 0755);
}

// One entry of every kind. Link targets live in a hidden directory, which
// a scan never examines, so that no removal changes another entry's fate.
inline void make_every_kind(const TempDir &d) {
  write_file(d / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "short.bin", bytes_of("junk"), 500);
  write_file(d / "page.mp3", header_for(0), 5000);
  write_file(d / "locked.mp3", header_for(QELM_FORMAT_MP3), 4096);
  chmod((d / "locked.mp3").c_str(), 0);
  write_file(d / ".hidden", bytes_of("junk"), 10);
  mkdir((d / "sub").c_str(), 0755);
  write_file(d / "sub/junk", bytes_of("junk"), 10);
  mkfifo((d / "fifo").c_str(), 0600);
  mkdir((d / ".store").c_str(), 0755);
  write_file(d / ".store/valid", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / ".store/invalid", bytes_of("junk"), 700);
  if (symlink(".store/valid", (d / "link-valid").c_str()) != 0 ||
      symlink(".store/invalid", (d / "link-invalid").c_str()) != 0 ||
      symlink(".store/none", (d / "dangling").c_str()) != 0)
    abort();
}
// to it, a chain c<i> -> l<i> -> t<i>.bin and a roundabout r<i> ->
// ./sub/../t<i>.bin.
struct WalkOrders {
  std::vector<std::string> link_first;        // l<i> before t<i>.bin: the purge removes the link
  std::vector<std::string> target_first;      // t<i>.bin first: l<i> dangles, and stays
  std::vector<std::string> chain_after;       // c<i> after t<i>.bin, l<i> not removed by then: only
                                              // following l<i> shows that c<i> dangles
  std::vector<std::string> roundabout_after;  // r<i> after t<i>.bin, through a directory and ".."
  // Leftovers carrying the name d<i>.mp3 of an invalid file, by whether
  // the walk reaches that file first (the purge removes it, and the
  // leftover comes back under its name) or the leftover (which comes back
  // as "d<i> (1).mp3").
  std::vector<std::string> name_freed_first, leftover_first;
  bool complete() const {
    return !link_first.empty() && !target_first.empty() && !chain_after.empty() && !roundabout_after.empty() &&
           !name_freed_first.empty() && !leftover_first.empty();
  }
};

// The hidden name that the n-th removal of a scan of process `pid`, begun
// at `start_s` (seconds of CLOCK_REALTIME), gives the entry `name`.
inline std::string leftover_name(int64_t pid, int64_t start_s, int n, const std::string &name) {
  return removal_name(pid, start_s, n, name);
}

// Times of removals: now, longer ago than any removal takes, and as far
// after the clock.
struct RemovalTimes {
  int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t old = now - QELM_LEFTOVER_AGE_SECONDS - 60;
  int64_t future = now + QELM_LEFTOVER_AGE_SECONDS + 60;
};

// A live process other than this one, whose names a purge leaves while
// they are young.
constexpr int64_t kLivePid = 1;

struct RealCache {
  WalkOrders orders;
  Faults faults;
  size_t leftovers_put_back = 0;            // how many leftovers a purge gives back
  std::vector<std::string> leftovers_left;  // leftovers that a purge leaves, sorted
  std::vector<std::string> never_touched;   // hidden names that only look like a removal's
};

// Leftovers of interrupted removals: of an ended process and, by their
// age, of a live one, holding an invalid file, a short one, valid files
// (one whose name is free, one whose name a valid file holds, one whose
// name an invalid file holds until the purge removes it), a directory and
// a link that leads nowhere; one whose reads fail; a young one of a live
// process; and names that are not a removal's.
inline void make_leftovers(const TempDir &d, const RemovalTimes &t, int64_t gone, RealCache *cache) {
  write_file(d / leftover_name(gone, t.now, 1, "error-page.mp3"), header_for(0), 5000);
  write_file(d / leftover_name(kLivePid, t.old, 2, "cut.m4a"), header_for(QELM_FORMAT_M4A), 100);
  write_file(d / leftover_name(gone, t.now, 3, "back.m4a"), header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / leftover_name(kLivePid, t.future, 4, "good.m4a"), header_for(QELM_FORMAT_MP3), 4096);
  write_file(d / leftover_name(gone, t.now, 5, "page.mp3"), header_for(QELM_FORMAT_MP3), 8192);
  const std::string album = leftover_name(kLivePid, t.old, 6, "album");
  mkdir((d / album).c_str(), 0755);
  write_file(d / album / "x.m4a", header_for(QELM_FORMAT_M4A), 2048);
  if (symlink("nowhere", (d / leftover_name(gone, t.now, 7, "gone-link")).c_str()) != 0) abort();
  cache->leftovers_put_back = 5;  // back.m4a, good.m4a, page.mp3, album, gone-link; and those of WalkOrders
  const std::string unread = leftover_name(gone, t.now, 8, "unread.m4a");
  write_file(d / unread, header_for(QELM_FORMAT_M4A), 4096);
  cache->faults.eio_reads.push_back(unread);
  const std::string young = leftover_name(kLivePid, t.now, 9, "young.m4a");
  write_file(d / young, header_for(0), 4096);
  cache->leftovers_left = {unread, young};
  std::sort(cache->leftovers_left.begin(), cache->leftovers_left.end());
  cache->never_touched = {QELM_HIDDEN_PREFIX + std::to_string(gone) + "-7-1-1-",
                          QELM_HIDDEN_PREFIX + std::to_string(gone) + "-7-1-1-.song.m4a",
                          QELM_HIDDEN_PREFIX + std::string("0-7-1-1-song.m4a")};
  for (const auto &name : cache->never_touched) write_file(d / name, header_for(0), 4096);
}

// A cache as a real one is: an entry of every kind (a socket, links to a
// device, to a directory and to a file whose reads fail when kFailingFile's
// reads are made to fail, files whose opens an on-access scanner refuses),
// leftovers of interrupted removals, and groups of links to invalid files
// of the same directory and of leftovers carrying an invalid file's name,
// made in every order of creation (a directory that lists the newest first
// walks them backwards) and added until the walk reaches them in each of
// the orders of WalkOrders.
inline RealCache make_real_cache(const TempDir &d) {
  RealCache cache;
  make_every_kind(d);
  write_file(d / kFailingFile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / kRefusedFile, header_for(QELM_FORMAT_M4A), 4096);
  write_file(d / kRefusedShortFile, bytes_of("junk"), 500);
  cache.faults = {{kFailingFile}, {kRefusedFile, kRefusedShortFile}};
  const RemovalTimes times;
  const int64_t gone = ended_process();
  make_leftovers(d, times, gone, &cache);
  write_file(d / "note.txt", bytes_of("not audio at all, but long enough"), 3000);
  make_socket(d / "sock");
  if (symlink(kFailingFile, (d / "link-eio").c_str()) != 0 || symlink("/dev/null", (d / "link-device").c_str()) != 0 ||
      symlink("sub", (d / "link-dir").c_str()) != 0)
    abort();
  WalkOrders &orders = cache.orders;
  std::vector<int> creation = {0, 1, 2, 3};  // target, link, chain, roundabout
  const auto displaced = [&](int i) {
    return leftover_name(gone, times.now, 100 + i, "d" + std::to_string(i) + ".mp3");
  };
  int groups = 0;
  for (int i = 0; i < 96 && (i < 8 || !orders.complete()); i++, groups++) {
    const std::string n = std::to_string(i), t = "t" + n + ".bin", l = "l" + n, c = "c" + n, r = "r" + n;
    for (int what : {i % 2, 1 - i % 2}) {
      if (what == 0) write_file(d / ("d" + n + ".mp3"), header_for(0), 4096);
      if (what == 1) write_file(d / displaced(i), header_for(QELM_FORMAT_M4A), 4096);
    }
    for (int what : creation) {
      if (what == 0) write_file(d / t, bytes_of("junk"), 100 + i);
      if ((what == 1 && symlink(t.c_str(), (d / l).c_str()) != 0) ||
          (what == 2 && symlink(l.c_str(), (d / c).c_str()) != 0) ||
          (what == 3 && symlink(("./sub/../" + t).c_str(), (d / r).c_str()) != 0))
        abort();
    }
    std::next_permutation(creation.begin(), creation.end());
    orders = WalkOrders{};
    const std::vector<std::string> order = walk_order(d.path());
    const auto at = [&](const std::string &name) {
      return std::find(order.begin(), order.end(), name) - order.begin();
    };
    for (int k = 0; k <= i; k++) {
      const std::string m = std::to_string(k), tk = "t" + m + ".bin", lk = "l" + m, ck = "c" + m, rk = "r" + m;
      const bool link_removed = at(lk) < at(tk);
      (link_removed ? orders.link_first : orders.target_first).push_back(lk);
      if (at(tk) < at(ck) && !(link_removed && at(lk) < at(ck))) orders.chain_after.push_back(ck);
      if (at(tk) < at(rk)) orders.roundabout_after.push_back(rk);
      (at("d" + m + ".mp3") < at(displaced(k)) ? orders.name_freed_first : orders.leftover_first)
          .push_back(displaced(k));
    }
  }
  cache.leftovers_put_back += static_cast<size_t>(groups);
  return cache;
}

}  // namespace qelm_test

#endif
