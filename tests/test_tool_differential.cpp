// The dry run is the purge: on random caches (random_cache.h), the tool's
// check and dry run, then the real purge, with the same failing reads on
// both sides; what the dry run promised is held against what the
// directory holds afterwards, entry by entry by identity (each entry of a
// removal directory too: gone, back under which name, or still held; and
// the removal directory gone once the purge emptied it), and against the
// tool's own report of the purge; one cache in three holds a random cache
// in a subdirectory too and is scanned --recursive. A difference names the
// seed that rebuilds its cache.
//   QELM_DIFFERENTIAL_CACHES=N  how many caches (default 300; `make soak`
//                               runs 20000 from a new seed)
//   QELM_DIFFERENTIAL_SEED=S    the first seed (default 1)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "random_cache.h"
#include "tool_run.h"
#include "tool_tables.h"
#include "utf8.h"

using namespace qelm_test;

namespace {

// A name as the tool shows it: bytes outside UTF-8 and C0 controls as
// \xNN, a backslash doubled, other characters a terminal would not show as
// \u{XXXX}.
std::string shown_name(const std::string &raw) {
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(raw.data());
  char buf[16];
  for (size_t i = 0; i < raw.size();) {
    uint32_t cp = 0;
    size_t len = utf8_decode(p + i, raw.size() - i, &cp);
    if (len == 0 || (cp < 0x80 && utf8_is_unseen(cp))) {
      snprintf(buf, sizeof buf, "\\x%02X", p[i]);
      out += buf;
      len = 1;
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (utf8_is_unseen(cp)) {
      snprintf(buf, sizeof buf, "\\u{%04" PRIX32 "}", cp);
      out += buf;
    } else {
      out.append(raw, i, len);
    }
    i += len;
  }
  return out;
}

uint64_t env_number(const char *name, uint64_t fallback) {
  const char *v = getenv(name);
  return v != nullptr && v[0] != '\0' ? strtoull(v, nullptr, 10) : fallback;
}

std::string trimmed(const std::string &s) {
  const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The rows of a table under `heading` as NAME -> the columns before it.
std::map<std::string, std::string> rows_by_name(const std::string &text, const std::string &heading) {
  std::map<std::string, std::string> rows;
  for (const std::string &row : rows_under(text, heading)) {
    const size_t gap = row.rfind("  ");
    rows[row.substr(gap + 2)] = trimmed(row.substr(0, gap));
  }
  return rows;
}

// The line of `text` that begins with `lead`, or "".
std::string line_from(const std::string &text, const std::string &lead) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(lead, 0) == 0) return line;
  return "";
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity &o) const { return dev == o.dev && ino == o.ino; }
  bool operator<(const Identity &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

Identity identity_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// The entries of dir by name, as the entries themselves.
std::map<std::string, Identity> entries_of(const std::string &dir) {
  std::map<std::string, Identity> out;
  for (const auto &name : walk_order(dir)) out[name] = identity_of(dir / name);
  return out;
}

// "<removal>/<name>": the entry `name` of the removal directory `removal`.
std::string held_name(const std::string &removal, const std::string &name) {
  std::string path = removal;
  path += '/';
  path += name;
  return path;
}

// The entries of dir by name, and those of each of its removal
// directories `removals` (whatever their names) as "<removal>/<name>".
std::map<std::string, Identity> entries_with_removals(const std::string &dir, const std::set<std::string> &removals) {
  std::map<std::string, Identity> out = entries_of(dir);
  for (const auto &removal : removals)
    for (const auto &[name, id] : entries_of(dir / removal)) out[held_name(removal, name)] = id;
  return out;
}

// What went wrong with one cache: none when the purge did what its dry
// run said.
struct Differences {
  std::vector<std::string> items;
  unsigned seen = 0;  // the kinds of leftover met (Seen)
  void add(const std::string &what) { items.push_back(what); }
};

// What the caches of a run held of leftovers and what the purge did with
// them: a run of the default size meets each.
enum Seen : unsigned {
  kFirstReleaseLeftover = 1u << 0,
  kHeldEntryRemoved = 1u << 1,
  kHeldEntryBackUnderItsName = 1u << 2,
  kHeldEntryBackNextToIt = 1u << 3,
  kHeldEntryStays = 1u << 4,
  kRemovalDirectoryGone = 1u << 5,
  kRemovalDirectoryStays = 1u << 6,
};
const char *const kSeenNames[] = {"a first-release leftover",
                                  "an entry of a removal directory removed",
                                  "one given back under its own name",
                                  "one given back next to its name",
                                  "one left where it is",
                                  "a removal directory removed",
                                  "one left in place"};

// The failures that the purge's own check says it found.
const char *const kMismatchTexts[] = {"still there after the purge", "gone after the purge",     "put back as",
                                      "the purge removed",           "cannot be examined after", "not in the plan"};

// One directory of a cache as it was before the purge.
struct DirBefore {
  std::string path;
  bool searchable = true;
  std::map<std::string, Identity> entries;   // those of its removal directories too
  std::map<std::string, bool> removals;      // its removal directories: whether a purge may take each
  std::map<std::string, Identity> entry_of;  // what each name brings back when a purge gives it back
  std::map<std::string, int64_t> sizes;
  std::map<std::string, std::string> raw_of;  // shown name -> name
};

std::set<std::string> names_of(const std::map<std::string, bool> &m) {
  std::set<std::string> names;
  for (const auto &kv : m) names.insert(kv.first);
  return names;
}

DirBefore dir_before(const std::string &path, const RandomCache &cache, bool searchable) {
  DirBefore d;
  d.path = path;
  d.searchable = searchable;
  const auto top = entries_of(path);
  for (const auto &[name, stale] : cache.removal_directories) {
    struct stat st;
    if (top.count(name) != 0 && lstat((path / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) d.removals[name] = stale;
  }
  d.entries = entries_with_removals(path, names_of(d.removals));
  for (const auto &[name, id] : d.entries) {
    d.entry_of[name] = id;
    d.raw_of[shown_name(name)] = name;
  }
  for (const auto &[name, entry] : cache.leftover_entries)
    if (d.entries.count(name) != 0) d.entry_of[name] = identity_of(entry);
  d.sizes = sizes_of(path);
  for (const auto &[removal, stale] : d.removals)
    for (const auto &[name, size] : sizes_of(path / removal)) d.sizes[held_name(removal, name)] = size;
  return d;
}

// The directories that --recursive enters below `top` (and `top`): real
// subdirectories that a scan examines, each listed before its own.
std::vector<std::string> entered_from(const std::string &top) {
  std::vector<std::string> dirs{top};
  for (size_t i = 0; i < dirs.size(); i++) {
    std::vector<std::string> names = walk_order(dirs[i]);
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
      struct stat st;
      if (name[0] != '.' && lstat((dirs[i] / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        dirs.push_back(dirs[i] / name);
    }
  }
  return dirs;
}

// The part of a --recursive run's output under the line "PATH:", up to the
// next directory's; all of it without --recursive.
std::string section_of(const std::string &out, const std::string &path, const std::vector<std::string> &dirs,
                       bool recursive) {
  if (!recursive) return out;
  std::istringstream in(out);
  std::string section;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    bool header = false;
    for (const auto &d : dirs) header = header || line == shown_name(d) + ":";
    if (header) {
      if (inside) break;
      inside = line == shown_name(path) + ":";
      continue;
    }
    if (inside) section += line + "\n";
  }
  return section;
}

// A removal directory after the purge: gone when the purge emptied it (or
// took it empty), there (the same directory) while it holds anything. An
// empty one that no purge may take, a scan's at work, may go too: it holds
// nothing. What each entry inside became is held against the plan with
// the other entries.
void compare_removal_directory(const DirBefore &d, const std::string &removal,
                               const std::map<std::string, Identity> &after, Differences *diff) {
  const std::string where = d.path + ": " + shown_name(removal) + "/: ";
  size_t held_before = 0, held_after = 0;
  for (const auto &kv : d.entries) held_before += kv.first.rfind(removal + "/", 0) == 0;
  for (const auto &kv : after) held_after += kv.first.rfind(removal + "/", 0) == 0;
  const auto there = after.find(removal);
  const bool taken = d.searchable && d.removals.at(removal);
  diff->seen |= there == after.end() ? kRemovalDirectoryGone : kRemovalDirectoryStays;
  if (there == after.end()) {
    if (held_after != 0) diff->add(where + "gone, though entries of it are still there");
  } else if (!(there->second == d.entries.at(removal))) {
    diff->add(where + "replaced by another entry");
  } else if (held_after == 0 && (held_before != 0 || taken)) {
    diff->add(where + "emptied by the purge, still there");
  }
}

// Holds one directory's part of the dry run against the directory after the
// purge and the purge's report of it. Returns whether check must fail
// for an entry of it.
bool compare_directory(const DirBefore &d, const std::string &dry, const std::string &purge, bool reported,
                       Differences *diff) {
  const auto after = entries_with_removals(d.path, names_of(d.removals));
  const std::string where = d.path + ": ";
  const auto removes = rows_by_name(dry, "a purge removes:");
  const auto puts_back = put_back_under(dry, "a purge puts back:");
  const auto leaves = rows_by_name(dry, "a purge leaves:");

  // Each entry: gone, back under the name the plan gave, or still there.
  std::set<Identity> now;
  for (const auto &kv : after) now.insert(kv.second);
  std::set<std::string> new_names;
  for (const auto &kv : after)
    if (d.entries.count(kv.first) == 0 || !(d.entries.at(kv.first) == kv.second)) new_names.insert(kv.first);
  for (const auto &[name, id] : d.entries) {
    const std::string shown = shown_name(name);
    const auto back = puts_back.find(shown);
    const size_t slash = name.find('/');
    if (d.removals.count(name) != 0) {
      compare_removal_directory(d, name, after, diff);
      continue;
    }
    if (slash == std::string::npos && d.entry_of.at(name) == id && name.rfind(QELM_HIDDEN_PREFIX, 0) == 0 &&
        (removes.count(shown) != 0 || back != puts_back.end()))
      diff->seen |= kFirstReleaseLeftover;
    if (slash != std::string::npos)
      diff->seen |= removes.count(shown) != 0                            ? kHeldEntryRemoved
                    : back == puts_back.end()                            ? kHeldEntryStays
                    : back->second == shown_name(name.substr(slash + 1)) ? kHeldEntryBackUnderItsName
                                                                         : kHeldEntryBackNextToIt;
    if (removes.count(shown) != 0) {
      if (now.count(id) != 0) diff->add(where + shown + ": planned to go, still there");
    } else if (back != puts_back.end()) {
      std::string as_raw = back->second;
      for (const auto &kv : after)
        if (shown_name(kv.first) == back->second) as_raw = kv.first;
      const auto there = after.find(as_raw);
      if (there == after.end() || !(there->second == d.entry_of.at(name)))
        diff->add(where + shown + ": planned to come back as " + back->second + ", which it is not");
      else
        new_names.erase(as_raw);
      if (after.count(name) != 0 && after.at(name) == id)
        diff->add(where + shown + ": planned to come back, still hidden");
    } else {
      const auto there = after.find(name);
      if (there == after.end() || !(there->second == id))
        diff->add(where + shown + ": planned to stay, gone or replaced");
    }
  }
  for (const auto &name : new_names)
    diff->add(where + shown_name(name) + ": a new entry, which the plan did not give back");

  // The counts and bytes the dry run said, against the entries.
  int64_t planned_bytes = 0;
  for (const auto &[shown, columns] : removes) {
    const std::string size = columns.substr(0, columns.find(' '));
    const auto raw = d.raw_of.find(shown);
    if (raw == d.raw_of.end()) {
      diff->add(where + shown + ": in the plan, no such entry");
      continue;
    }
    const int64_t real = d.sizes.at(raw->second);
    if (size != "?") planned_bytes += std::stoll(size);
    if (size != "?" && real >= 0 && std::stoll(size) != real) {
      std::ostringstream what;
      what << where << shown << ": planned with " << size << " bytes, has " << real;
      diff->add(what.str());
    }
  }
  std::ostringstream would;
  would << "a purge would remove " << removes.size() << (removes.size() == 1 ? " file, " : " files, ") << planned_bytes
        << " bytes";
  if (!puts_back.empty())
    would << ", and put back " << puts_back.size() << (puts_back.size() == 1 ? " leftover" : " leftovers");
  would << "; nothing was removed";
  if (line_from(dry, "a purge would remove ") != would.str())
    diff->add(where + "the dry run's totals are not \"" + would.str() + "\"");

  // The purge's report of itself: the names that went and came back, as
  // planned.
  std::map<std::string, std::string> removed, put_back;
  const std::string removed_heading = line_from(purge, "removed "), back_heading = line_from(purge, "put back ");
  if (!removed_heading.empty()) removed = rows_by_name(purge, removed_heading);
  if (!back_heading.empty()) put_back = put_back_under(purge, back_heading);
  std::set<std::string> planned_names, removed_names;
  for (const auto &kv : removes) planned_names.insert(kv.first);
  for (const auto &kv : removed) removed_names.insert(kv.first);
  if (planned_names != removed_names) diff->add(where + "the purge's \"removed\" table is not the plan's");
  if (put_back != puts_back) diff->add(where + "the purge's \"put back\" table is not the plan's");

  // The valid files the report lists are those the plan neither removes,
  // gives back nor leaves: the rest of what a scan examines.
  if (reported) {
    std::set<std::string> planned_valid, listed;
    for (const auto &kv : d.entries) {
      const std::string shown = shown_name(kv.first);
      if (kv.first[0] != '.' && removes.count(shown) == 0 && leaves.count(shown) == 0) planned_valid.insert(shown);
    }
    std::istringstream in(purge);
    bool table = false;
    for (std::string line; std::getline(in, line);) {
      if (!table) {
        table = has(line, "FORMAT  NAME");
      } else if (has(line, "  ")) {
        listed.insert(line.substr(line.rfind("  ") + 2));
      } else {
        break;
      }
    }
    for (const auto &kv : puts_back) listed.erase(kv.second);  // what came back is not what the walk met
    if (planned_valid != listed) diff->add(where + "the report's valid files are not those the plan leaves valid");
  }

  // check fails exactly when an entry is invalid (it goes) or was not
  // judged or examined (the plan leaves it, saying why).
  bool unjudged = false;
  for (const auto &kv : leaves)
    unjudged =
        unjudged || kv.second.rfind("not judged", 0) == 0 ||
        (kv.second.rfind(QELM_ERR_STAT_FAILED " (", 0) == 0 && kv.second != QELM_ERR_STAT_FAILED " (a dangling link)");
  return !removes.empty() || unjudged;
}

// Builds the cache of `seed` in dir (for one seed in three with a random
// cache in a subdirectory too, and then scanned --recursive), runs `check`,
// the dry run and the purge on it, and compares. Runs in the process that
// owns the cache.
std::string differences_of(const std::string &dir, uint64_t seed) {
  const int64_t ended = ended_process();
  RandomCache cache = make_random_cache(dir, seed, 1, ended);
  const bool recursive = seed % 3 == 0;
  bool nested_searchable = true;
  if (recursive) {
    const std::string nested = dir / "nested";
    if (mkdir(nested.c_str(), 0755) != 0) abort();
    const RandomCache inner = make_random_cache(nested, seed + 0x9E3779B97F4A7C15ULL, 1, ended);
    cache.eio_reads.insert(cache.eio_reads.end(), inner.eio_reads.begin(), inner.eio_reads.end());
    for (const auto &[name, entry] : inner.leftover_entries) cache.leftover_entries[name] = entry;
    for (const auto &[name, stale] : inner.removal_directories) cache.removal_directories[name] = stale;
    cache.made.emplace_back("nested/:");
    cache.made.insert(cache.made.end(), inner.made.begin(), inner.made.end());
    nested_searchable = inner.searchable;
    if (!inner.searchable && chmod(nested.c_str(), 0644) != 0) abort();
  }
  const std::vector<std::string> dirs = recursive ? entered_from(dir) : std::vector<std::string>{dir};
  std::vector<DirBefore> before;
  before.reserve(dirs.size());
  for (const auto &d : dirs) before.push_back(dir_before(d, cache, d == dir ? cache.searchable : nested_searchable));

  const RunOptions opt{"", "", faults_env({cache.eio_reads, {}})};
  const std::vector<std::string> more =
      recursive ? std::vector<std::string>{"--recursive"} : std::vector<std::string>{};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  if (!cache.searchable && chmod(dir.c_str(), 0644) != 0) abort();
  const ToolRun check = run(with({"check", dir}), opt);
  const ToolRun dry = run(with({"scan", dir, "--dry-run", "--bytes"}), opt);
  const ToolRun purge = run(with({"scan", dir, "--purge", "--yes", "--bytes"}), opt);
  if (chmod(dir.c_str(), 0755) != 0) abort();

  Differences diff;
  const bool reported = !has(purge.err, "no report");
  bool check_fails = false;
  for (const DirBefore &d : before) {
    const std::string dry_part = section_of(dry.out, d.path, dirs, recursive);
    const std::string purge_part = section_of(purge.out, d.path, dirs, recursive);
    if (cache.searchable || d.path == dir)
      check_fails = compare_directory(d, dry_part, purge_part, reported, &diff) || check_fails;
  }
  for (const char *text : kMismatchTexts)
    if (has(purge.err, text)) diff.add(std::string("the purge said it did other than planned: ") + text);
  if (dry.status != purge.status)
    diff.add("exit status " + std::to_string(dry.status) + " after the dry run, " + std::to_string(purge.status) +
             " after the purge");
  if (!reported && !has(dry.err, "no report (nor does the app get one)"))
    diff.add("the purge got no report, and the dry run did not say so");
  if (check.status != (check_fails ? 1 : 0))
    diff.add("check exits " + std::to_string(check.status) + ", the plan says " + (check_fails ? "1" : "0"));

  std::string seen = std::to_string(diff.seen) + "\n";
  if (diff.items.empty()) return seen;
  std::string text = "seed " + std::to_string(seed) + (cache.searchable ? "" : " (directory not searchable)") +
                     (recursive ? " (--recursive)" : "") + ":\n";
  for (const auto &d : diff.items) text += "  difference: " + d + "\n";
  text += "  made:";
  for (const auto &m : cache.made) text += " [" + shown_name(m) + "]";
  text += "\n  dry run:\n" + dry.out + dry.err + "  purge:\n" + purge.out + purge.err + "  check:\n" + check.out;
  return seen + text;
}

struct RunResult {
  size_t failed = 0;
  std::string report;  // of the first `keep` caches with differences
  unsigned seen = 0;   // Seen, over all caches
};

// Runs `count` caches from seed `first` with the tool at `tool`. Each
// cache's differences_of comes back (from the unprivileged child where
// there is one) as its Seen bits on a line of their own, then its
// differences.
RunResult run_caches(const std::string &tool, uint64_t first, uint64_t count, size_t keep, bool stop_at_first) {
  RunResult r;
  for (uint64_t seed = first; seed < first + count; seed++) {
    TempDir d;
    std::string diff = unprivileged(d, tool, [&] { return differences_of(d.path(), seed); });
    const size_t line = diff.find('\n');
    if (line != std::string::npos && line > 0 && diff.find_first_not_of("0123456789") == line) {
      r.seen |= static_cast<unsigned>(std::stoul(diff.substr(0, line)));
      diff.erase(0, line + 1);
    } else {
      diff.insert(0, "seed " + std::to_string(seed) + ": ");
      diff += '\n';
    }
    if (diff.empty()) continue;
    r.failed++;
    if (r.failed <= keep) r.report += diff;
    if (stop_at_first) break;
  }
  return r;
}

}  // namespace

TEST(ToolDifferential, DryRunIsThePurge) {
  const uint64_t count = env_number("QELM_DIFFERENTIAL_CACHES", 300), first = env_number("QELM_DIFFERENTIAL_SEED", 1);
  const auto start = std::chrono::steady_clock::now();
  const auto [failed, report, seen] = run_caches(QELM_TOOL_PATH, first, count, 3, false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (count >= 300) {
    for (size_t bit = 0; bit < sizeof kSeenNames / sizeof kSeenNames[0]; bit++) {
      EXPECT_NE(seen & (1u << bit), 0u) << "no cache held " << kSeenNames[bit];
    }
  }
  EXPECT_EQ(failed, 0u) << failed << " of " << count << " caches differ (rebuild one with QELM_DIFFERENTIAL_SEED=S "
                        << "QELM_DIFFERENTIAL_CACHES=1); the first:\n"
                        << report;
  printf("%" PRIu64 " caches (seeds %" PRIu64 " to %" PRIu64
         "), %zu with differences, %d of %zu kinds of leftover met, "
         "%.1f s\n",
         count, first, first + count - 1, failed, __builtin_popcount(seen), sizeof kSeenNames / sizeof kSeenNames[0],
         seconds);
}

#ifdef QELM_SEEDED_TOOLS
// Builds of the tool with one fault each in its plan, its check after the
// purge or its check command (tests/tool_seeded_faults/): the differential
// finds each within a few hundred caches.
TEST(ToolDifferential, SeededFaultsAreCaught) {
  std::istringstream tools(QELM_SEEDED_TOOLS);
  size_t faults = 0;
  for (std::string row; std::getline(tools, row, ',');) {
    if (row.empty()) continue;
    const std::string name = row.substr(0, row.find('=')), path = row.substr(row.find('=') + 1);
    const auto [failed, report, seen] = run_caches(path, 1, 400, 1, true);
    EXPECT_GT(failed, 0u) << "the seeded fault '" << name << "' went unseen";
    printf("%s: caught at %s\n", name.c_str(), report.substr(0, report.find(':')).c_str());
    faults++;
  }
  EXPECT_GE(faults, 6u);
}
#endif
