// Random caches, each rebuilt exactly from its seed: every kind of entry a
// cache directory can hold, under plain, hostile and non-UTF-8 names, made
// in a random order (the order of creation is what varies the directory's
// own order on tmpfs and ext4). The entries:
//   valid files of each format, short ones, junk, empty files, hidden
//   names, subdirectories (one of them not searchable), FIFOs, files that
//   cannot be read (EACCES) or whose reads fail (EIO, by name through the
//   fault shim); links to valid and invalid files, dangling, looping, to a
//   directory, to a name that an invalid file holds and to a name that a
//   leftover gives back; leftovers of interrupted removals of ended and
//   live processes, begun now, long ago and after the clock, holding a
//   valid or invalid file, a directory or a link that leads nowhere, under
//   a name that is free, taken by a valid file or by an invalid one. A
//   leftover is a removal directory (several entries of one scan share
//   it; its process ended, is alive, or has a pid reused by a live
//   process) or a first-release hidden name; a removal directory may also
//   hold nothing, or only a hidden name, and a file may have its name.
// Sometimes the directory itself can be read but not searched.
// Permissions hold back only a user without root's power: build and use a
// cache as one (as_unprivileged).
#ifndef QELM_TESTS_RANDOM_CACHE_H
#define QELM_TESTS_RANDOM_CACHE_H

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "leftover.h"

namespace qelm_test {

// The hidden name that the n-th removal of a scan of process `pid`, begun
// at `start_s` (seconds of CLOCK_REALTIME), gives the entry `name` (the
// first release's hidden names).
inline std::string removal_name(int64_t pid, int64_t start_s, int n, const std::string &name) {
  return QELM_HIDDEN_PREFIX + std::to_string(pid) + "-7-" + std::to_string(start_s) + "123456789-" + std::to_string(n) +
         "-" + name;
}

// What a leftover holds.
enum class Held { kValid, kInvalid, kDirectory, kDanglingLink };

// A scan whose removals were interrupted: the process that made them (its
// pid and, for a removal directory, its start time as /proc tells it), its
// thread, and the time of its first removal. `first_release` scans hide
// each entry under a hidden name of its own; the others move it into their
// removal directory, which all of that scan's entries share.
struct RemovalScan {
  bool first_release = false;
  int64_t pid = 0;
  uint64_t start = 0;
  uint64_t tid = 7;
  int64_t t_s = 0;
};

// The name of the removal directory of `scan`.
inline std::string removal_directory_name(const RemovalScan &scan) {
  const LeftoverOwner owner{static_cast<uint64_t>(scan.pid), scan.start, scan.tid,
                            static_cast<uint64_t>(scan.t_s) * 1000000000u + 123456789u};
  char name[LEFTOVER_NAME_BYTES];
  leftover_directory_name(name, &owner);
  return name;
}

// The removal directory of `scan` in `dir`, made if it is not there yet;
// returns its name.
inline std::string removal_directory(const std::string &dir, const RemovalScan &scan) {
  std::string name = removal_directory_name(scan);
  if (mkdir((dir / name).c_str(), 0755) != 0 && errno != EEXIST) abort();
  return name;
}

// A leftover as a removal interrupted after its first step leaves it: the
// entry `name` of `dir`, made by `make` at the path it is given, hidden by
// the n-th removal of `scan`. Returns the path, relative to `dir`, under
// which the leftover shows there: a first-release hidden name, or
// "<removal directory>/<name>". Every leftover a test makes is made here,
// so that this is the one place that knows how a removal hides an entry.
inline std::string make_leftover(const std::string &dir, const RemovalScan &scan, int n, const std::string &name,
                                 const std::function<void(const std::string &)> &make) {
  std::string hidden =
      scan.first_release ? removal_name(scan.pid, scan.t_s, n, name) : removal_directory(dir, scan) + "/" + name;
  make(dir / hidden);
  return hidden;
}

// The same for a first-release scan of process `pid` begun at `start_s`.
inline std::string make_leftover(const std::string &dir, int64_t pid, int64_t start_s, int n, const std::string &name,
                                 const std::function<void(const std::string &)> &make) {
  RemovalScan scan;
  scan.first_release = true;
  scan.pid = pid;
  scan.t_s = start_s;
  return make_leftover(dir, scan, n, name, make);
}

struct RandomCache {
  std::vector<std::string> eio_reads;  // names whose reads fail (the fault shim's QELM_TOOL_EIO_READS)
  bool searchable = true;              // the directory itself
  std::vector<std::string> made;       // what was made, in order: the seed's story, for a failure
  // Each leftover by the name it shows under in the directory: the path
  // of the entry that a give-back brings back.
  std::map<std::string, std::string> leftover_entries;
  // Each removal directory made, by name: whether a purge may take it (its
  // process has ended or its pid was reused, or its time is old or new).
  std::map<std::string, bool> removal_directories;
};

// Builds the cache of `seed` in the empty directory `dir`. `live_pid` is a
// process that a purge takes to be alive, `ended_pid` one that is gone.
inline RandomCache make_random_cache(const std::string &dir, uint64_t seed, int64_t live_pid, int64_t ended_pid) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  RandomCache cache;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const int64_t times[] = {now, now - QELM_LEFTOVER_AGE_SECONDS - 60, now + QELM_LEFTOVER_AGE_SECONDS + 60};

  // The scans whose removal directories the cache holds: each of a process
  // that ended, that is alive (its real start time), or that has the pid
  // of a live process with another start time (the pid was reused).
  const uint64_t live_start = leftover_process_start(static_cast<uint64_t>(live_pid));
  std::vector<std::pair<RemovalScan, bool>> scans;  // each with whether a purge may take it
  for (int i = 0, count = 1 + static_cast<int>(pick(3)); i < count; i++) {
    RemovalScan scan;
    const int owner = static_cast<int>(pick(3));  // ended, alive, pid reused
    scan.pid = owner == 0 ? ended_pid : live_pid;
    scan.start = owner == 0 ? 4242 + pick(1000) : owner == 1 ? live_start : live_start + 1 + pick(1000);
    scan.tid = 1 + pick(100000);
    const size_t when = pick(3);
    scan.t_s = times[when];
    const bool ended = owner == 0 || (owner == 2 && live_start != 0);
    scans.emplace_back(scan, ended || when != 0);
  }
  const auto removal_directory_of = [&](const RemovalScan &scan, bool stale) {
    std::string name = removal_directory(dir, scan);
    cache.removal_directories[name] = stale;
    return name;
  };

  // Names: plain, with spaces and dashes, non-ASCII, hostile to a
  // terminal, and (rarely, since then the app gets no report) not UTF-8.
  int serial = 0;
  const auto fresh = [&](const char *ext) {
    static const char *const stems[] = {"song",      "Track - 01",    "-dash",      "\xE6\x9B\xB2", "rlo\xE2\x80\xAE",
                                        "tab\there", "nbsp\xC2\xA0x", "esc\x1B[2J", "back\\slash",  "caf\xC3\xA9"};
    std::string stem = stems[pick(sizeof stems / sizeof stems[0])];
    if (chance(3)) stem += "\xE9";  // not UTF-8
    return stem + std::to_string(serial++) + ext;
  };
  static const char *const exts[] = {".m4a", ".mp3", ".flac", ".ogg", ".aac", ".wav", ".bin", ""};
  const auto any_name = [&] { return fresh(exts[pick(sizeof exts / sizeof exts[0])]); };

  // Each step makes one entry (or a small group whose order matters);
  // the steps run in a random order.
  std::vector<std::function<void()>> steps;
  std::vector<std::string> names;                             // the entries made so far
  std::vector<std::pair<std::string, size_t>> carried_names;  // of the leftovers, with the scan of each (as `at`)
  const auto file = [&](const std::string &name, const Bytes &head, int64_t size) {
    write_file(dir / name, head, size);
    names.push_back(name);
    cache.made.push_back(name + " (" + std::to_string(size) + " bytes)");
  };
  const auto link = [&](const std::string &name, const std::string &target) {
    if (symlink(target.c_str(), (dir / name).c_str()) != 0) abort();
    names.push_back(name);
    cache.made.push_back(name + " -> " + target);
  };
  const auto valid_size = [&] { return static_cast<int64_t>(QELM_DEFAULT_MIN_BYTES + pick(4096)); };
  const auto format = [&] { return 1 + static_cast<int>(pick(QELM_FORMAT_LAST)); };

  const size_t n = 6 + pick(20);
  for (size_t i = 0; i < n; i++) {
    switch (pick(17)) {
      case 0:
      case 1:
        steps.push_back(
            [&, name = any_name(), fmt = format(), size = valid_size()] { file(name, header_for(fmt), size); });
        break;
      case 2:
        steps.push_back(
            [&, name = any_name(), fmt = format(), size = static_cast<int64_t>(1 + pick(QELM_DEFAULT_MIN_BYTES - 1))] {
              file(name, header_for(fmt), size);
            });
        break;
      case 3:
        steps.push_back([&, name = any_name(), size = valid_size()] { file(name, bytes_of("<!DOCTYPE html>"), size); });
        break;
      case 4:
        steps.push_back([&, name = any_name()] { file(name, {}, 0); });
        break;
      case 5:
        steps.push_back([&, name = "." + any_name()] { file(name, bytes_of("junk"), 10); });
        break;
      case 6:
        steps.push_back([&, name = fresh(""), searchable = chance(70)] {
          const std::string sub = dir / name;
          if (mkdir(sub.c_str(), 0755) != 0) abort();
          write_file(sub / "inner.bin", bytes_of("junk"), 10);
          if (!searchable && chmod(sub.c_str(), 0644) != 0) abort();
          cache.made.push_back(searchable ? name + "/" : name + "/ (not searchable)");
        });
        break;
      case 7:
        steps.push_back([&, name = fresh("")] {
          if (mkfifo((dir / name).c_str(), 0600) != 0) abort();
          cache.made.push_back(name + " (FIFO)");
        });
        break;
      case 8:
        steps.push_back([&, name = any_name(), fmt = format(), size = valid_size()] {
          file(name, header_for(fmt), size);
          if (chmod((dir / name).c_str(), 0) != 0) abort();
          cache.made.back() += " (mode 0)";
        });
        break;
      case 9: {
        const std::string name = fresh(".m4a");
        cache.eio_reads.push_back(name);
        steps.push_back([&, name, size = valid_size()] {
          file(name, header_for(QELM_FORMAT_M4A), size);
          cache.made.back() += " (reads fail)";
        });
        break;
      }
      case 10:  // links: dangling, looping, to a directory, to the device
        steps.push_back([&, name = any_name(), kind = pick(4)] {
          static const char *const targets[] = {"nowhere", "", ".", "/dev/null"};
          link(name, kind == 1 ? name : targets[kind]);
        });
        break;
      case 11:
      case 12:  // a link to another entry of the cache, which may be removed before or after the walk meets the link
        steps.push_back(
            [&, name = any_name(), at = rng()] { link(name, names.empty() ? "nowhere" : names[at % names.size()]); });
        break;
      case 13:  // a removal directory that holds nothing, or only a hidden name; a file under such a name
        steps.push_back([&, at = pick(scans.size()), kind = pick(3), other_tid = 1000000 + serial++] {
          const auto &[scan, stale] = scans[at];
          if (kind == 2) {
            RemovalScan other = scan;
            other.tid = static_cast<uint64_t>(other_tid);  // the name of no scan's directory
            const std::string name = removal_directory_name(other);
            file(name, header_for(QELM_FORMAT_M4A), QELM_DEFAULT_MIN_BYTES);
            cache.made.back() += " (a file under a removal directory's name)";
            return;
          }
          const std::string name = removal_directory_of(scan, stale);
          if (kind == 1) write_file(dir / name / ".part", bytes_of("junk"), 10);
          cache.made.push_back(name + (kind == 1 ? "/.part" : "/ (removal directory)"));
        });
        break;
      default: {  // a leftover, and with it perhaps an entry under its name and a link to that name
        const Held held = static_cast<Held>(pick(4));
        RemovalScan first_release;
        first_release.first_release = true;
        first_release.pid = chance(75) ? ended_pid : live_pid;
        first_release.t_s = times[pick(3)];
        const size_t at = chance(40) ? scans.size() : pick(scans.size());  // which scan's removal directory, if any
        // Now and then the name that a leftover of another scan carries
        // (or another first-release one): two leftovers, one name.
        const size_t again = carried_names.empty() ? 0 : pick(carried_names.size());
        const bool shared = !carried_names.empty() && chance(15) &&
                            std::none_of(carried_names.begin(), carried_names.end(), [&](const auto &c) {
                              return c.first == carried_names[again].first && c.second == at && at != scans.size();
                            });
        const std::string carried = shared ? carried_names[again].first : fresh(exts[pick(6)]);
        carried_names.emplace_back(carried, at);
        const int holder = shared ? 0 : static_cast<int>(pick(3));  // none, a valid file, an invalid file
        const int removal = serial++;
        steps.push_back([&, carried, held, first_release, at, removal, fmt = format(), size = valid_size()] {
          const RemovalScan &scan = at < scans.size() ? scans[at].first : first_release;
          if (at < scans.size()) removal_directory_of(scan, scans[at].second);
          std::string entry;
          const std::string shown = make_leftover(dir, scan, removal, carried, [&](const std::string &path) {
            entry = path;
            switch (held) {
              case Held::kValid:
                write_file(path, header_for(fmt), size);
                break;
              case Held::kInvalid:
                write_file(path, bytes_of("<!DOCTYPE html>"), size);
                break;
              case Held::kDirectory:
                if (mkdir(path.c_str(), 0755) != 0) abort();
                break;
              case Held::kDanglingLink:
                if (symlink("nowhere", path.c_str()) != 0) abort();
                break;
            }
          });
          static const char *const what[] = {"valid", "invalid", "directory", "dangling link"};
          cache.made.push_back(shown + " (leftover: " + what[static_cast<int>(held)] + ")");
          cache.leftover_entries[shown] = entry;
          names.push_back(shown);
        });
        if (holder > 0)
          steps.push_back([&, carried, holder, fmt = format(), size = valid_size()] {
            if (holder == 1) file(carried, header_for(fmt), size);
            if (holder == 2) file(carried, header_for(fmt), 1 + size % (QELM_DEFAULT_MIN_BYTES - 1));
          });
        if (!shared && chance(60)) steps.push_back([&, carried, name = "l" + carried] { link(name, carried); });
        break;
      }
    }
  }
  std::shuffle(steps.begin(), steps.end(), rng);
  for (const auto &step : steps) step();
  cache.searchable = !chance(8);
  return cache;
}

}  // namespace qelm_test

#endif
