// The scan and validation on a faulty disk, and against another writer that
// moves files at the worst moment. The interposer (sys_hook.h) makes chosen
// system calls of the library fail, or makes the writer's move right before
// one goes ahead; it is armed only around the call under test.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>

#include "fixtures.h"
#include "leftover.h"
#include "report.h"
#include "row_names.h"
#include "sys_hook.h"

using namespace qelm_test;
using qelm_sys::Call;
using qelm_sys::Fault;
using qelm_sys::Interlude;
using qelm_sys::kForever;

namespace {

const Bytes kM4a = header_for(QELM_FORMAT_M4A);
const Bytes kHtml = bytes_of("<!DOCTYPE html>");

// The one entry under test. Link targets and the writer's scratch files live
// under hidden names, which no scan examines.
const std::string kEntry = "song.m4a";

enum class EntryKind { kValid, kShort, kUnrecognized, kLinkValid, kLinkUnrecognized };

const char *name_of(EntryKind s) {
  switch (s) {
    case EntryKind::kValid:
      return "valid file";
    case EntryKind::kShort:
      return "short file";
    case EntryKind::kUnrecognized:
      return "unrecognized file";
    case EntryKind::kLinkValid:
      return "link to a valid file";
    case EntryKind::kLinkUnrecognized:
      return "link to an unrecognized file";
  }
  return "?";
}

void make(const TempDir &d, EntryKind s) {
  ASSERT_EQ(mkdir((d / ".store").c_str(), 0755), 0);
  switch (s) {
    case EntryKind::kValid:
      write_file(d / kEntry, kM4a, 4096);
      break;
    case EntryKind::kShort:
      write_file(d / kEntry, kM4a, 100);
      break;
    case EntryKind::kUnrecognized:
      write_file(d / kEntry, kHtml, 4096);
      break;
    case EntryKind::kLinkValid:
    case EntryKind::kLinkUnrecognized:
      write_file(d / ".store" / "target", s == EntryKind::kLinkValid ? kM4a : kHtml, 4096);
      ASSERT_EQ(symlink(".store/target", (d / kEntry).c_str()), 0);
      break;
  }
}

bool is_link(EntryKind s) { return s == EntryKind::kLinkValid || s == EntryKind::kLinkUnrecognized; }

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
};

void PrintTo(const FileId &id, std::ostream *os) {
  if (id.ino == 0)
    *os << "absent";
  else
    *os << "file " << id.dev << ":" << id.ino;
}

FileId id_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// The names of the directory `path` other than "." and "..", unsorted.
std::vector<std::string> names_in(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (dir != nullptr) closedir(dir);
  return names;
}

// Whether `name` is that of a purge's removal directory (a directory, or
// anything else under such a name).
bool removal_directory_name(const std::string &name) {
  Leftover l;
  return leftover_parse(name.c_str(), &l) == LEFTOVER_DIRECTORY;
}

// The entries of d, sorted, other than "." and ".." and the hidden store:
// the top-level names, and for a purge's removal directory what it holds,
// as "<directory>/<name>" (an empty one holds no entry).
std::vector<std::string> entries(const TempDir &d) {
  std::vector<std::string> names;
  for (const auto &n : names_in(d.path())) {
    if (n == ".store") continue;
    struct stat st;
    if (removal_directory_name(n) && lstat((d / n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (const auto &inner : names_in(d / n)) names.push_back(std::string(n).append("/").append(inner));
    } else {
      names.push_back(n);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names under which the directory holds the file `id`.
std::vector<std::string> names_of(const TempDir &d, FileId id) {
  std::vector<std::string> out;
  for (const auto &n : entries(d))
    if (id_of(d / n) == id) out.push_back(n);
  return out;
}

std::string store_fingerprint(const TempDir &d) {
  std::string fp;
  for (const char *n : {"target", "fifo"}) {
    struct stat st;
    if (lstat((d / ".store" / n).c_str(), &st) == 0)
      fp += std::string(n) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
            read_all(d / ".store" / n) + ";";
  }
  return fp;
}

struct ScanRun {
  bool null;
  std::string error;
  Report report;
  bool listed(const std::string &name) const {
    for (const auto &f : report.files)
      if (f.name == name) return true;
    return false;
  }
};

// One scan with the interposer armed around it and nothing else; checks
// that it released every descriptor.
ScanRun scan_armed(const TempDir &d, int purge, std::vector<Fault> faults, std::vector<Interlude> interludes = {}) {
  const std::set<int> fds = open_fds();
  prime_last_error(QELM_ERR_STAT_FAILED);
  qelm_sys::arm(std::move(faults), std::move(interludes));
  char *out = qelm_scan_dir_json(d.path().c_str(), purge);
  qelm_sys::disarm();
  ScanRun r{out == nullptr, last_error(), parse_report(out)};
  qelm_free(out);
  EXPECT_EQ(open_fds(), fds) << "a descriptor was left open";
  return r;
}

// Runs `action` right before the library starts to remove an entry: before
// the first rename or unlink it makes, whichever comes first.
std::vector<Interlude> before_removal(const std::function<void()> &action) {
  auto done = std::make_shared<bool>(false);
  auto once = [done, action] {
    if (!*done) {
      *done = true;
      action();
    }
  };
  return {{Call::kRenameat, 1, once}, {Call::kUnlinkat, 1, once}};
}

// Runs `action` right before the library first tries to give an entry back
// (with renameat2, or with a link where renameat2 is refused).
std::vector<Interlude> before_give_back(const std::function<void()> &action) {
  auto done = std::make_shared<bool>(false);
  auto once = [done, action] {
    if (!*done) {
      *done = true;
      action();
    }
  };
  return {{Call::kRenameat2, 1, once}, {Call::kLinkat, 1, once}};
}

// Runs `action` right after the nth call of kind `after` returned: before
// whichever call the library makes next.
std::vector<Interlude> right_after(Call after, long nth, const std::function<void()> &action) {
  auto done = std::make_shared<bool>(false);
  auto once = [done, action] {
    if (!*done) {
      *done = true;
      action();
    }
  };
  std::vector<Interlude> moves;
  for (int k = 0; k < qelm_sys::kCallKinds; k++) {
    const Call call = static_cast<Call>(k);
    moves.push_back({call, call == after ? nth + 1 : 1, once});
  }
  return moves;
}

// Makes the library's renameat2 fail as on a file system without rename
// flags (FUSE over libfuse 2), or in a build without renameat2.
const Fault kNoRenameat2{Call::kRenameat2, 1, EINVAL, kForever};
// Makes links fail as on FAT-like storage.
const Fault kNoLinks{Call::kLinkat, 1, EPERM, kForever};

// A finished download, written under a scratch name; returns its identity.
FileId finished_download(const TempDir &d, const std::string &scratch) {
  write_file(d / scratch, header_for(QELM_FORMAT_MP3), 8192);
  return id_of(d / scratch);
}

void make_dir_at(const TempDir &d, const std::string &name) { ASSERT_EQ(mkdir((d / name).c_str(), 0755), 0) << name; }

void rename_over(const TempDir &d, const std::string &from, const std::string &to) {
  ASSERT_EQ(rename((d / from).c_str(), (d / to).c_str()), 0) << from << " -> " << to;
}

// ---- A faulty disk ----------------------------------------------------------

// Where the entry is after a purging scan.
enum class Left {
  kAtName,           // untouched
  kGone,             // removed and counted
  kAtSibling,        // given back under a new visible name
  kAtNameAndHidden,  // back under its name; a second, hidden name remains
  kHidden,           // only under the library's hidden name
};

struct FaultCase {
  std::string what;
  EntryKind setup;
  std::vector<Fault> faults;
  bool listed;  // in the report, with or without purge
  Left left;    // after a purging scan
};

const int kExamineErrors[] = {EIO, ENFILE, EMFILE, EBUSY, EROFS, EACCES, EPERM, EINTR};
const int kRemoveErrors[] = {EIO, EBUSY, EROFS, EACCES, EINTR, EPERM};

std::string errno_name(int err) {
  switch (err) {
    case EIO:
      return "EIO";
    case ENFILE:
      return "ENFILE";
    case EMFILE:
      return "EMFILE";
    case EBUSY:
      return "EBUSY";
    case EROFS:
      return "EROFS";
    case EACCES:
      return "EACCES";
    case EINTR:
      return "EINTR";
    case EPERM:
      return "EPERM";
    case EINVAL:
      return "EINVAL";
  }
  return std::to_string(err);
}

// The library's calls for each entry: a regular entry is opened and its
// descriptor queried; a link is queried by name first (it may lead to a
// device, which is never opened), then opened and queried. An open refused
// with EACCES is followed, in a purge, by an O_PATH open of the entry and
// an open of exactly that file through /proc/self/fd (opens 2 and 3).
std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases;
  const EntryKind all[] = {EntryKind::kValid, EntryKind::kShort, EntryKind::kUnrecognized, EntryKind::kLinkValid,
                           EntryKind::kLinkUnrecognized};
  for (EntryKind s : all) {
    const std::string kind = name_of(s);
    const bool valid = s == EntryKind::kValid || s == EntryKind::kLinkValid;
    const Left judged = valid ? Left::kAtName : Left::kGone;  // the outcome without faults
    std::vector<std::pair<Call, const char *>> examine = {{Call::kOpenat, "open"}, {Call::kFstat, "fstat"}};
    if (s != EntryKind::kShort) examine.push_back({Call::kRead, "header read"});
    if (is_link(s)) examine.push_back({Call::kFstatat, "status query by name"});
    for (const auto &[call, label] : examine) {
      // A file that cannot be examined is left, whatever the reason; a
      // purge removes only a file it holds open.
      for (int err : kExamineErrors)
        cases.push_back({kind + ", " + label + " fails with " + errno_name(err) + " from then on",
                         s,
                         {{call, 1, err, kForever}},
                         false,
                         Left::kAtName});
      // An interrupted examination is retried.
      cases.push_back({kind + ", " + label + " interrupted once", s, {{call, 1, EINTR, 1}}, valid, judged});
    }
    // Refused reading: only a refusal of the very file held is a verdict.
    // A short file is judged from the status of the file held.
    const Left refusal_not_proven = s == EntryKind::kShort ? Left::kGone : Left::kAtName;
    cases.push_back({kind + ", open refused with EACCES once, the file held opens",
                     s,
                     {{Call::kOpenat, 1, EACCES, 1}},
                     false,
                     refusal_not_proven});
    cases.push_back({kind + ", open refused with EACCES, and again for the file held",
                     s,
                     {{Call::kOpenat, 1, EACCES, 1}, {Call::kOpenat, 3, EACCES, 1}},
                     false,
                     Left::kGone});
    cases.push_back({kind + ", open refused with EACCES, the file held opens with EPERM",
                     s,
                     {{Call::kOpenat, 1, EACCES, 1}, {Call::kOpenat, 3, EPERM, 1}},
                     false,
                     refusal_not_proven});
    cases.push_back({kind + ", open refused with EACCES, the entry cannot be held",
                     s,
                     {{Call::kOpenat, 1, EACCES, 1}, {Call::kOpenat, 2, EIO, 1}},
                     false,
                     Left::kAtName});
    cases.push_back({kind + ", open refused with EACCES, the status of the file held fails",
                     s,
                     {{Call::kOpenat, 1, EACCES, 1}, {Call::kFstat, 1, EIO, kForever}},
                     false,
                     Left::kAtName});
    // An on-access scanner or a security module says EPERM: never a verdict.
    cases.push_back({kind + ", open refused with EPERM once", s, {{Call::kOpenat, 1, EPERM, 1}}, false, Left::kAtName});
    if (valid) continue;
    // Removal: the entry is renamed to a hidden name, its identity checked
    // (one more status query), then unlinked; it is given back with
    // renameat2, or with a link where renameat2 is refused.
    const long identity_query = is_link(s) ? 2 : 1;
    for (int err : kRemoveErrors) {
      const std::string e = errno_name(err);
      cases.push_back({std::string(kind).append(", rename fails with ").append(e),
                       s,
                       {{Call::kRenameat, 1, err, 1}},
                       false,
                       Left::kAtName});
      cases.push_back({std::string(kind).append(", identity query fails with ").append(e).append(" from then on"),
                       s,
                       {{Call::kFstatat, identity_query, err, kForever}},
                       false,
                       Left::kAtName});
      cases.push_back({std::string(kind).append(", unlink fails once with ").append(e),
                       s,
                       {{Call::kUnlinkat, 1, err, 1}},
                       false,
                       Left::kAtName});
    }
    if (s == EntryKind::kShort)
      cases.push_back({kind + ", open and status query fail",
                       s,
                       {{Call::kOpenat, 1, EMFILE, kForever}, {Call::kFstatat, 1, EIO, kForever}},
                       false,
                       Left::kAtName});
    cases.push_back({kind + ", identity query interrupted once",
                     s,
                     {{Call::kFstatat, identity_query, EINTR, 1}},
                     false,
                     Left::kGone});
    // A disk that keeps failing: the file is never lost, but a name may stay.
    cases.push_back({kind + ", every unlink fails", s, {{Call::kUnlinkat, 1, EBUSY, kForever}}, false, Left::kAtName});
    cases.push_back({kind + ", every unlink fails, renameat2 refused",
                     s,
                     {{Call::kUnlinkat, 1, EBUSY, kForever}, kNoRenameat2},
                     false,
                     Left::kAtNameAndHidden});
    cases.push_back({kind + ", unlink fails once, renameat2 fails with EIO, links work",
                     s,
                     {{Call::kUnlinkat, 1, EIO, 1}, {Call::kRenameat2, 1, EIO, kForever}},
                     false,
                     Left::kAtName});
    cases.push_back({kind + ", unlink fails once, links are refused",
                     s,
                     {{Call::kUnlinkat, 1, EIO, 1}, kNoLinks},
                     false,
                     Left::kAtName});
    cases.push_back({kind + ", unlink fails once, renameat2 and links are refused",
                     s,
                     {{Call::kUnlinkat, 1, EIO, 1}, kNoRenameat2, kNoLinks},
                     false,
                     Left::kAtSibling});
    cases.push_back({kind + ", unlink fails once, renameat2, links and renames fail",
                     s,
                     {{Call::kUnlinkat, 1, EIO, 1},
                      {Call::kRenameat2, 1, EIO, kForever},
                      {Call::kLinkat, 1, EIO, kForever},
                      {Call::kRenameat, 2, EIO, kForever}},
                     false,
                     Left::kHidden});
  }
  return cases;
}

const std::vector<FaultCase> kFaultCases = fault_cases();

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.what; }

class FailingCall : public ::testing::TestWithParam<FaultCase> {};

}  // namespace

TEST_P(FailingCall, ScanOutcome) {
  const FaultCase &c = GetParam();
  for (int purge : {0, 1}) {
    SCOPED_TRACE("purge " + std::to_string(purge));
    TempDir d;
    make(d, c.setup);
    const FileId before = id_of(d / kEntry);
    const std::string store = store_fingerprint(d);
    const ScanRun r = scan_armed(d, purge, c.faults);
    if (purge) {
      EXPECT_GT(qelm_sys::failures(), 0) << "the failing call was never made";
    }
    ASSERT_FALSE(r.null);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.listed(kEntry), c.listed);
    EXPECT_EQ(r.report.valid_count, c.listed ? 1u : 0u);
    const Left left = purge ? c.left : Left::kAtName;
    EXPECT_EQ(r.report.purged_count, left == Left::kGone ? 1u : 0u);
    EXPECT_EQ(store_fingerprint(d), store) << "a link's target changed";
    const std::vector<std::string> names = names_of(d, before);
    std::vector<std::string> hidden, visible;
    for (const auto &n : names) (n[0] == '.' ? hidden : visible).push_back(n);
    switch (left) {
      case Left::kAtName:
        EXPECT_EQ(names, std::vector<std::string>{kEntry});
        break;
      case Left::kGone:
        EXPECT_TRUE(names.empty());
        break;
      case Left::kAtSibling:
        ASSERT_EQ(visible.size(), 1u);
        EXPECT_TRUE(hidden.empty());
        EXPECT_EQ(visible[0].rfind("song (qelm-", 0), 0u) << visible[0];
        EXPECT_EQ(visible[0].substr(visible[0].size() - 4), ".m4a") << visible[0];
        break;
      case Left::kAtNameAndHidden:
        EXPECT_EQ(visible, std::vector<std::string>{kEntry});
        EXPECT_EQ(hidden.size(), 1u);
        break;
      case Left::kHidden:
        EXPECT_TRUE(visible.empty());
        EXPECT_EQ(hidden.size(), 1u);
        break;
    }
    for (const auto &n : hidden) EXPECT_EQ(n.rfind(QELM_HIDDEN_PREFIX, 0), 0u) << n;
    EXPECT_EQ(entries(d), names) << "the directory holds something else";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingCall, ::testing::ValuesIn(kFaultCases),
                         row_names(kFaultCases, [](const FaultCase &c) { return c.what; }));

TEST(Faults, ValidationOutcomeOfEveryFailingCall) {
  struct Case {
    Call call;
    const char *label;
    int result;  // when the call keeps failing
    const char *message;
  };
  // stat, open, status of the descriptor, header read, in that order.
  const Case cases[] = {
      {Call::kStat, "stat", -1, QELM_ERR_STAT_FAILED},
      {Call::kOpenat, "open", -1, QELM_ERR_OPEN_FAILED},
      {Call::kFstat, "fstat", -1, QELM_ERR_STAT_FAILED},
      {Call::kRead, "read", 0, QELM_ERR_UNRECOGNIZED},
  };
  for (EntryKind s : {EntryKind::kValid, EntryKind::kLinkValid}) {
    TempDir d;
    make(d, s);
    const std::string path = d / kEntry;
    for (const Case &c : cases) {
      for (int err : kExamineErrors) {
        for (long times : {long{1}, kForever}) {
          SCOPED_TRACE(std::string(name_of(s)) + ", " + c.label + " fails with " + errno_name(err) +
                       (times == 1 ? " once" : " from then on"));
          const bool retried = err == EINTR && times == 1;
          const std::set<int> fds = open_fds();
          prime_last_error(QELM_ERR_EMPTY_PATH);
          qelm_sys::arm({{c.call, 1, err, times}});
          const int result = qelm_validate_file(path.c_str(), 0);
          qelm_sys::disarm();
          EXPECT_EQ(qelm_sys::failures(), times == 1 ? 1 : qelm_sys::count(c.call));
          EXPECT_EQ(result, retried ? QELM_FORMAT_M4A : c.result);
          EXPECT_EQ(last_error(), retried ? "" : c.message);
          EXPECT_EQ(open_fds(), fds);
        }
      }
    }
  }
}

// A file system that returns fewer bytes than asked (FUSE with direct I/O)
// still has every header read whole: the header is read until 64 bytes or
// the end of the file, as a buffered read would.
TEST(Faults, ShortReadsStillReadTheWholeHeader) {
  for (size_t limit : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(std::to_string(limit) + " bytes per read");
    TempDir d;
    std::vector<ReportFile> want;
    for (int fmt = 1; fmt <= QELM_FORMAT_LAST; fmt++) {
      const std::string name = std::string("t.") + qelm_format_name(fmt);
      write_file(d / name, header_for(fmt), 2048);
      want.push_back({name, 2048, qelm_format_name(fmt)});
    }
    write_file(d / "page.html", kHtml, 2048);
    for (int purge : {0, 1}) {
      const std::set<int> fds = open_fds();
      qelm_sys::arm({});
      qelm_sys::limit_reads(limit);
      char *out = qelm_scan_dir_json(d.path().c_str(), purge);
      qelm_sys::disarm();
      Report r = parse_report(out);
      qelm_free(out);
      std::sort(r.files.begin(), r.files.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(r.files, want) << "purge " << purge;
      EXPECT_EQ(r.purged_count, purge ? 1u : 0u);
      EXPECT_EQ(open_fds(), fds);
    }
    for (int fmt = 1; fmt <= QELM_FORMAT_LAST; fmt++) {
      qelm_sys::arm({});
      qelm_sys::limit_reads(limit);
      const int result = qelm_validate_file((d / (std::string("t.") + qelm_format_name(fmt))).c_str(), 0);
      qelm_sys::disarm();
      EXPECT_EQ(result, fmt);
    }
  }
}

// ---- Another writer at the worst moment -----------------------------------

// A finished download renamed over a broken entry after the scan judged the
// entry and before it removes it: the download stays where it was put.
TEST(Race, FinishedDownloadRenamedOverAJudgedEntryIsKept) {
  for (EntryKind s : {EntryKind::kShort, EntryKind::kUnrecognized, EntryKind::kLinkUnrecognized}) {
    SCOPED_TRACE(name_of(s));
    TempDir d;
    make(d, s);
    const std::string store = store_fingerprint(d);
    const FileId download = finished_download(d, ".download");
    const ScanRun r = scan_armed(d, 1, {}, before_removal([&] { rename_over(d, ".download", kEntry); }));
    EXPECT_EQ(id_of(d / kEntry), download) << "the finished download is gone";
    EXPECT_EQ(names_of(d, download), std::vector<std::string>{kEntry});
    EXPECT_EQ(entries(d), std::vector<std::string>{kEntry}) << "the directory holds something else";
    EXPECT_EQ(r.report.purged_count, 0u);
    EXPECT_EQ(store_fingerprint(d), store);
  }
}

// The judged file is deleted by another writer (a downloader that deletes
// and fetches again, or another purging scan) and a download is put at the
// name: however it comes by its inode number, even the judged file's own
// (which a file system such as ext4 hands out again at once once the file
// is gone), the download stays. The judged file is held open until its
// removal is decided, so its number cannot be handed out meanwhile.
TEST(Race, ADownloadThatTookTheJudgedFilesInodeNumberIsKept) {
  for (EntryKind s : {EntryKind::kShort, EntryKind::kUnrecognized}) {
    SCOPED_TRACE(name_of(s));
    TempDir d;
    make(d, s);
    const FileId judged = id_of(d / kEntry);
    bool reused = false;
    FileId download;
    const ScanRun r = scan_armed(d, 1, {}, before_removal([&] {
                                   ASSERT_EQ(unlink((d / kEntry).c_str()), 0);
                                   // Fetch again until the new file gets the old number, or give up.
                                   for (int i = 0; i < 64 && !reused; i++) {
                                     const std::string scratch = ".fetch-" + std::to_string(i);
                                     download = finished_download(d, scratch);
                                     reused = download.ino == judged.ino;
                                     rename_over(d, scratch, kEntry);
                                   }
                                 }));
    printf("%s: the download %s the judged file's inode number\n", name_of(s), reused ? "got" : "did not get");
    EXPECT_EQ(id_of(d / kEntry), download) << "the finished download is gone";
    EXPECT_EQ(entries(d), std::vector<std::string>{kEntry}) << "the directory holds something else";
    EXPECT_EQ(r.report.purged_count, 0u);
  }
}

// A refused open, and then a readable download renamed over the entry
// before anything else: the refusal is not the download's, which stays.
TEST(Race, AReadableDownloadRenamedOverARefusedEntryIsKept) {
  for (EntryKind s : {EntryKind::kValid, EntryKind::kUnrecognized, EntryKind::kLinkUnrecognized}) {
    SCOPED_TRACE(name_of(s));
    TempDir d;
    make(d, s);
    const FileId download = finished_download(d, ".download");
    const ScanRun r = scan_armed(d, 1, {{Call::kOpenat, 1, EACCES, 1}},
                                 right_after(Call::kOpenat, 1, [&] { rename_over(d, ".download", kEntry); }));
    EXPECT_EQ(id_of(d / kEntry), download) << "the finished download is gone";
    EXPECT_EQ(entries(d), std::vector<std::string>{kEntry});
    EXPECT_EQ(r.report.purged_count, 0u);
  }
}

// The documented rule: a file still being written can be judged invalid and
// removed. It is the judged file, whatever it grew to meanwhile.
TEST(Race, TheJudgedFileIsRemovedWhateverItBecame) {
  TempDir d;
  make(d, EntryKind::kShort);
  const ScanRun r = scan_armed(d, 1, {}, before_removal([&] { write_file(d / kEntry, kM4a, 4096); }));
  EXPECT_EQ(r.report.purged_count, 1u);
  EXPECT_TRUE(entries(d).empty());
}

// Another purging scan removed the entry first: nothing is counted twice.
TEST(Race, AnEntryRemovedMeanwhileIsNotCounted) {
  TempDir d;
  make(d, EntryKind::kUnrecognized);
  const ScanRun r = scan_armed(d, 1, {}, before_removal([&] { ASSERT_EQ(unlink((d / kEntry).c_str()), 0); }));
  EXPECT_EQ(r.report.purged_count, 0u);
  EXPECT_TRUE(entries(d).empty());
}

// Two writers: the first renames its download over the judged entry, the
// second puts yet another file at the name while the scan gives the first
// one back. The second keeps the name; the first gets the next free
// "song (n).m4a". The same with renameat2 refused, when links give back.
TEST(Race, ASecondWriterKeepsTheNameAndTheFirstGetsTheNextFreeSibling) {
  for (bool renameat2_refused : {false, true}) {
    for (int taken : {0, 1, 2}) {
      SCOPED_TRACE(std::to_string(taken) + " siblings exist already" +
                   (renameat2_refused ? ", renameat2 refused" : ""));
      TempDir d;
      make(d, EntryKind::kUnrecognized);
      std::vector<std::string> want = {kEntry};
      for (int n = 1; n <= taken; n++) {
        write_file(d / ("song (" + std::to_string(n) + ").m4a"), kM4a, 2048);
        want.push_back("song (" + std::to_string(n) + ").m4a");
      }
      const std::string sibling = "song (" + std::to_string(taken + 1) + ").m4a";
      want.push_back(sibling);
      std::sort(want.begin(), want.end());
      const FileId first = finished_download(d, ".first");
      const FileId second = finished_download(d, ".second");
      std::vector<Interlude> moves = before_removal([&] { rename_over(d, ".first", kEntry); });
      for (Interlude &i : before_give_back([&] { rename_over(d, ".second", kEntry); })) moves.push_back(i);
      std::vector<Fault> faults;
      if (renameat2_refused) faults.push_back(kNoRenameat2);
      const ScanRun r = scan_armed(d, 1, faults, moves);
      EXPECT_EQ(id_of(d / kEntry), second);
      EXPECT_EQ(names_of(d, first), std::vector<std::string>{sibling});
      EXPECT_EQ(entries(d), want);
      EXPECT_EQ(r.report.purged_count, 0u);
    }
  }
}

// Where hard links are refused (FAT-like storage, another user's file under
// protected hard links), a download that replaced the judged entry comes
// back under its own name with renameat2, which fails rather than replace.
// Without renameat2 too (exFAT through FUSE over libfuse 2, Android below
// API 30), it cannot come back under its name without the risk of
// replacing a file put there meanwhile: it gets a visible name of its own
// next to it, which nothing else uses.
TEST(Race, WithoutHardLinksTheDownloadComesBackUnderItsOwnFreeName) {
  struct Case {
    const char *what;
    std::vector<Fault> faults;
    bool own_name;
  };
  const Case cases[] = {
      {"links refused", {kNoLinks}, true},
      {"links and renameat2 refused", {kNoLinks, kNoRenameat2}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    make(d, EntryKind::kUnrecognized);
    const FileId download = finished_download(d, ".download");
    const ScanRun r = scan_armed(d, 1, c.faults, before_removal([&] { rename_over(d, ".download", kEntry); }));
    const std::vector<std::string> names = names_of(d, download);
    ASSERT_EQ(names.size(), 1u);
    if (c.own_name) {
      EXPECT_EQ(names[0], kEntry);
    } else {
      EXPECT_EQ(names[0].rfind("song (qelm-", 0), 0u) << names[0];
      EXPECT_EQ(names[0].substr(names[0].size() - 4), ".m4a") << names[0];
    }
    EXPECT_EQ(entries(d), names);
    EXPECT_EQ(r.report.purged_count, 0u);
    // The next scan lists it like any other file.
    const ScanRun next = scan_armed(d, 1, {});
    EXPECT_EQ(next.report.files, (std::vector<ReportFile>{{names[0], 8192, "mp3"}}));
  }
}

// A directory (empty or not) swapped in between the judgement and the
// removal comes back under its own name, with what it holds: with
// renameat2, and without it or links, in place of an empty directory made
// at the name just before.
TEST(Race, ADirectorySwappedInComesBackUnderItsOwnName) {
  for (bool empty : {true, false}) {
    for (bool renameat2_refused : {false, true}) {
      SCOPED_TRACE(std::string(empty ? "empty" : "non-empty") + " directory" +
                   (renameat2_refused ? ", renameat2 and links refused" : ""));
      TempDir d;
      make(d, EntryKind::kUnrecognized);
      make_dir_at(d, ".album");
      if (!empty) write_file(d / ".album" / "x.m4a", kM4a, 4096);
      const FileId dir = id_of(d / ".album");
      std::vector<Fault> faults;
      if (renameat2_refused) faults = {kNoRenameat2, kNoLinks};
      const ScanRun r = scan_armed(d, 1, faults, before_removal([&] {
                                     ASSERT_EQ(unlink((d / kEntry).c_str()), 0);
                                     rename_over(d, ".album", kEntry);
                                   }));
      EXPECT_EQ(id_of(d / kEntry), dir);
      EXPECT_EQ(entries(d), std::vector<std::string>{kEntry});
      EXPECT_EQ(exists_nofollow(d / kEntry / "x.m4a"), !empty);
      EXPECT_EQ(r.report.purged_count, 0u);
    }
  }
}

// A dangling link swapped in before the removal is given back like any
// other entry, and the purge goes on: it is not a failing file system.
TEST(Race, ADanglingLinkSwappedInIsGivenBackAndThePurgeGoesOn) {
  for (EntryKind s : {EntryKind::kUnrecognized, EntryKind::kLinkUnrecognized}) {
    SCOPED_TRACE(name_of(s));
    TempDir d;
    make(d, s);
    for (int i = 0; i < 20; i++) write_file(d / ("junk-" + std::to_string(i)), kHtml, 4096);
    // The entry the walk meets first is the one removed first.
    std::string first;
    DIR *dir = opendir(d.path().c_str());
    ASSERT_NE(dir, nullptr);
    for (struct dirent *e; first.empty() && (e = readdir(dir)) != nullptr;)
      if (e->d_name[0] != '.') first = e->d_name;
    closedir(dir);
    const ScanRun r = scan_armed(d, 1, {}, before_removal([&] {
                                   ASSERT_EQ(symlink(".store/none", (d / ".dangling").c_str()), 0);
                                   rename_over(d, ".dangling", first);
                                 }));
    struct stat st;
    ASSERT_EQ(lstat((d / first).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << first << " is not the link swapped in";
    EXPECT_EQ(entries(d), std::vector<std::string>{first}) << "the purge did not go on";
    EXPECT_EQ(r.report.purged_count, 20u);
  }
}

// A name near the limit: the sibling name is cut before the tag, never
// inside a UTF-8 sequence, so it fits and the next report lists it.
TEST(Race, SiblingsOfALongNameFitAndStayUtf8) {
  std::string stem;
  while (stem.size() < 248) stem += "\xC3\xA9";  // é
  const std::string name = stem + ".m4a";        // 252 bytes
  struct Case {
    const char *what;
    bool links_refused;
  };
  for (const Case c : {Case{"a second writer took the name", false}, Case{"renameat2 and links are refused", true}}) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_file(d / name, kHtml, 4096);
    const FileId first = finished_download(d, ".first");
    const FileId second = finished_download(d, ".second");
    std::vector<Interlude> moves = before_removal([&] { rename_over(d, ".first", name); });
    if (!c.links_refused)
      for (Interlude &i : before_give_back([&] { rename_over(d, ".second", name); })) moves.push_back(i);
    std::vector<Fault> faults;
    if (c.links_refused) faults = {kNoLinks, kNoRenameat2};
    scan_armed(d, 1, faults, moves);
    const std::vector<std::string> names = names_of(d, first);
    ASSERT_EQ(names.size(), 1u);
    const std::string &sibling = names[0];
    EXPECT_NE(sibling, name);
    EXPECT_LE(sibling.size(), 255u);
    EXPECT_EQ(sibling.substr(0, 180), name.substr(0, 180));
    EXPECT_EQ(sibling.substr(sibling.size() - 4), ".m4a");
    if (!c.links_refused) {
      EXPECT_EQ(id_of(d / name), second);
      EXPECT_EQ(sibling, stem.substr(0, 246) + " (1).m4a");
    }
    const ScanRun next = scan_armed(d, 0, {});
    ASSERT_FALSE(next.null) << "a listed name is not UTF-8";
    EXPECT_TRUE(next.listed(sibling));
  }
}

// The entry `hidden` ("<removal directory>/<name>") of this process's
// removal as a later purge finds it once its process has ended: the
// directory renamed to carry an ended process's pid. Returns the entry's
// new path.
std::string as_leftover(const TempDir &d, const std::string &hidden) {
  const size_t slash = hidden.find('/');
  const std::string dir = hidden.substr(0, slash);
  const size_t pid_end = dir.find('-', sizeof QELM_HIDDEN_PREFIX - 1);
  const std::string ended = QELM_HIDDEN_PREFIX + std::to_string(ended_process()) + dir.substr(pid_end);
  rename_over(d, dir, ended);
  return ended + hidden.substr(slash);
}

// A removal interrupted with the entry in the removal's directory (here:
// the file system refuses every way back) holds it under its whole name,
// however long, and a later purge, once the directory is a leftover (its
// process ended), gives the entry back under exactly that name.
TEST(Race, AnInterruptedRemovalComesBackUnderItsWholeName) {
  const std::string cjk = "\xE6\x9B\xB2";  // 曲, three bytes
  std::string cjk_name;
  while (cjk_name.size() + 3 <= 228) cjk_name += cjk;
  const std::string names[] = {"ssss.m4a", std::string(240, 's') + ".m4a", std::string(251, 's') + ".m4a",
                               cjk_name + ".m4a"};
  for (const std::string &name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + "-byte name");
    TempDir d;
    write_file(d / name, kHtml, 4096);
    const FileId download = finished_download(d, ".download");
    const std::vector<Fault> no_way_back = {
        {Call::kRenameat2, 1, EIO, kForever}, {Call::kLinkat, 1, EIO, kForever}, {Call::kRenameat, 2, EIO, kForever}};
    scan_armed(d, 1, no_way_back, before_removal([&] { rename_over(d, ".download", name); }));
    const std::vector<std::string> held = names_of(d, download);
    ASSERT_EQ(held.size(), 1u);
    const std::string &hidden = held[0];
    ASSERT_EQ(hidden.rfind(QELM_HIDDEN_PREFIX, 0), 0u) << hidden;
    EXPECT_EQ(hidden.substr(hidden.find('/') + 1), name) << "held under its whole name";
    const std::string leftover = as_leftover(d, hidden);
    ASSERT_EQ(names_of(d, download), std::vector<std::string>{leftover});
    const ScanRun r = scan_armed(d, 1, {});
    EXPECT_EQ(names_of(d, download), std::vector<std::string>{name});
    EXPECT_EQ(r.report.purged_count, 0u);
    EXPECT_EQ(entries(d), std::vector<std::string>{name});
    for (const auto &n : names_in(d.path())) EXPECT_FALSE(removal_directory_name(n)) << n << " stayed";
  }
}

// A file put in place of the entry (or as a link's target) right before it
// is opened: the report gives the size of the file whose header was read.
TEST(Race, TheListedSizeIsThatOfTheFileRead) {
  for (EntryKind s : {EntryKind::kValid, EntryKind::kLinkValid}) {
    SCOPED_TRACE(name_of(s));
    TempDir d;
    make(d, s);
    finished_download(d, is_link(s) ? ".store/other" : ".other");
    const ScanRun r = scan_armed(d, 0, {}, {{Call::kOpenat, 1, [&] {
                                               if (!is_link(s)) return rename_over(d, ".other", kEntry);
                                               ASSERT_EQ(symlink(".store/other", (d / ".link").c_str()), 0);
                                               rename_over(d, ".link", kEntry);
                                             }}});
    EXPECT_EQ(r.report.files, (std::vector<ReportFile>{{kEntry, 8192, "mp3"}}));
    EXPECT_EQ(r.report.total_bytes, 8192);
  }
}

// A removal that fails part-way is undone and ends the purge: the entry
// given back, which the walk may meet again (on a file system that lists
// new entries after the old ones, such as tmpfs, in a directory larger than
// one read of it), is not tried again and again.
TEST(Faults, AFailedRemovalEndsThePurge) {
  struct stat st;
  const bool shm = stat("/dev/shm", &st) == 0;
  std::unique_ptr<TempDir> scratch;
  {
    std::unique_ptr<TmpdirFor> tmpdir = shm ? std::make_unique<TmpdirFor>("/dev/shm") : nullptr;
    scratch = std::make_unique<TempDir>();
  }
  const TempDir &d = *scratch;
  write_file(d / "a-broken.bin", kHtml, 4096);
  for (int i = 0; i < 2000; i++) make_dir_at(d, "dir-" + std::to_string(i));
  write_file(d / "z-broken.bin", kHtml, 4096);
  alarm(20);  // a purge that keeps trying ends the test here
  for (long times : {long{1}, kForever}) {
    SCOPED_TRACE(times == 1 ? "one unlink fails" : "every unlink fails");
    const ScanRun r = scan_armed(d, 1, {{Call::kUnlinkat, 1, EBUSY, times}});
    EXPECT_EQ(r.report.purged_count, 0u);
    EXPECT_EQ(qelm_sys::count(Call::kRenameat), 1) << "a removal was tried again";
    EXPECT_TRUE(exists_nofollow(d / "a-broken.bin"));
    EXPECT_TRUE(exists_nofollow(d / "z-broken.bin"));
    long hidden = 0;
    for (const auto &n : entries(d)) hidden += n[0] == '.';
    EXPECT_EQ(hidden, 0) << "renameat2 gives the entry back whole";
    // The removal directory goes too, unless the unlinks that fail keep it
    // (empty: a later purge removes it).
    long directories = 0;
    for (const auto &n : names_in(d.path())) directories += removal_directory_name(n);
    EXPECT_EQ(directories, times == 1 ? 0 : 1);
  }
  alarm(0);
}

// A FIFO or a socket put in place of the entry right before it is opened is
// never read as an empty file, never removed, and the open never blocks.
// The same holds for a link retargeted at a FIFO, and for validation.
TEST(Race, ASpecialFileSwappedInBeforeTheOpenIsNeverJudged) {
  alarm(20);  // an open that blocks ends the test here
  struct Swap {
    const char *what;
    EntryKind setup;
    std::function<void(const TempDir &)> move;
    int validation;  // what validation of the entry returns, and why
    const char *message;
  };
  const Swap swaps[] = {
      {"FIFO over a file", EntryKind::kUnrecognized,
       [](const TempDir &d) {
         ASSERT_EQ(mkfifo((d / ".fifo").c_str(), 0600), 0);
         rename_over(d, ".fifo", kEntry);
       },
       0, QELM_ERR_NOT_REGULAR},
      {"FIFO over a valid file", EntryKind::kValid,
       [](const TempDir &d) {
         ASSERT_EQ(mkfifo((d / ".fifo").c_str(), 0600), 0);
         rename_over(d, ".fifo", kEntry);
       },
       0, QELM_ERR_NOT_REGULAR},
      {"socket over a file", EntryKind::kUnrecognized,
       [](const TempDir &d) {
         make_socket(d / ".sock");
         rename_over(d, ".sock", kEntry);
       },
       -1, QELM_ERR_OPEN_FAILED},  // a socket cannot be opened
      {"link to a device over a file", EntryKind::kUnrecognized,
       [](const TempDir &d) {
         ASSERT_EQ(symlink("/dev/null", (d / ".link").c_str()), 0);
         rename_over(d, ".link", kEntry);
       },
       0, QELM_ERR_NOT_REGULAR},
      {"link retargeted at a FIFO", EntryKind::kLinkUnrecognized,
       [](const TempDir &d) {
         ASSERT_EQ(mkfifo((d / ".store" / "fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink(".store/fifo", (d / ".link").c_str()), 0);
         rename_over(d, ".link", kEntry);
       },
       0, QELM_ERR_NOT_REGULAR},
  };
  for (const Swap &w : swaps) {
    SCOPED_TRACE(w.what);
    for (int purge : {0, 1}) {
      TempDir d;
      make(d, w.setup);
      FileId swapped;
      const ScanRun r = scan_armed(d, purge, {}, {{Call::kOpenat, 1, [&] {
                                                     w.move(d);
                                                     swapped = id_of(d / kEntry);
                                                   }}});
      EXPECT_EQ(r.report.files.size(), 0u);
      EXPECT_EQ(r.report.purged_count, 0u) << "purge " << purge;
      EXPECT_EQ(id_of(d / kEntry), swapped) << "purge " << purge;
      EXPECT_EQ(entries(d), std::vector<std::string>{kEntry});
      for (const auto &open : qelm_sys::opened())
        EXPECT_NE(open.type, unsigned{S_IFCHR}) << "a device was opened through " << open.path;
    }
    TempDir d;
    make(d, w.setup);
    const std::string path = d / kEntry;
    qelm_sys::arm({}, {{Call::kOpenat, 1, [&] { w.move(d); }}});
    const int result = qelm_validate_file(path.c_str(), 0);
    qelm_sys::disarm();
    EXPECT_EQ(result, w.validation);
    EXPECT_EQ(last_error(), w.message);
  }
  alarm(0);
}

// ---- Removals interrupted at each step ---------------------------------------

// Names that a give-back must not cut or confuse: a short one, the longest
// ASCII and CJK names of a download, and two long names that differ only in
// their last bytes.
struct NameSet {
  const char *what;
  std::vector<std::string> names;
};

std::vector<NameSet> name_sets() {
  std::string cjk;
  while (cjk.size() + 3 <= 228) cjk += "\xE6\x9B\xB2";  // 曲
  const std::string twin(228, 't');
  return {
      {"a short name", {"song.m4a"}},
      {"a 234-byte ASCII name", {std::string(230, 'a') + ".m4a"}},
      {"a 232-byte CJK name", {cjk + ".m4a"}},
      {"two names that differ in their last bytes", {twin + " - 01.m4a", twin + " - 02.m4a"}},
  };
}

// How the file system gives back: renameat2's flag, hard links only, or
// neither (FAT-like storage through FUSE).
struct GiveBackWay {
  const char *what;
  std::vector<Fault> faults;
};

const GiveBackWay kWays[] = {
    {"renameat2", {}},
    {"hard links", {kNoRenameat2}},
    {"neither", {kNoRenameat2, kNoLinks}},
};

// Each name holds a broken file, and a finished download is renamed over
// it right before the purge moves it away (the first move of each name, in
// the walk's order): the purge holds the download and must give it back.
// Returns the downloads' identities, by name.
std::map<std::string, FileId> displaced_downloads(const TempDir &d, const std::vector<std::string> &names,
                                                  std::vector<Interlude> *moves) {
  std::map<std::string, FileId> downloads;
  for (const auto &name : names) write_file(d / name, kHtml, 4096);
  std::vector<std::string> walk;
  for (const auto &n : names_in(d.path()))
    if (std::find(names.begin(), names.end(), n) != names.end()) walk.push_back(n);
  for (size_t i = 0; i < walk.size(); i++) {
    const std::string scratch = ".download-" + std::to_string(i);
    downloads[walk[i]] = finished_download(d, scratch);
    const std::string name = walk[i];
    moves->push_back(
        {Call::kRenameat, static_cast<long>(i) + 1, [&d, scratch, name] { rename_over(d, scratch, name); }});
  }
  return downloads;
}

// Runs a purging scan in a child process that is killed (SIGKILL) right
// before the nth call of kind `call`; returns whether the kill came.
bool purge_killed_before(const TempDir &d, const std::vector<Fault> &faults, std::vector<Interlude> interludes,
                         Call call, long nth) {
  interludes.push_back({call, nth, [] { raise(SIGKILL); }});
  const pid_t child = fork();
  if (child == 0) {
    qelm_sys::arm(faults, interludes);
    qelm_free(qelm_scan_dir_json(d.path().c_str(), 1));
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status);
}

// A purge killed before any one call of its removals and give-backs leaves
// nothing that a later purge does not put right: each download comes back
// under exactly its own name (where the file system can give back without
// replacing; elsewhere under the fallback name, which begins with the
// name's own start), and no hidden entry stays.
TEST(Interrupted, AKilledPurgeLeavesEveryDownloadUnderItsWholeName) {
  const Call steps[] = {Call::kRenameat,  Call::kFstatat, Call::kUnlinkat,
                        Call::kRenameat2, Call::kLinkat,  Call::kMkdirat};
  const bool in_place = [] {
    TempDir probe;
    return can_give_back_in_place(probe);
  }();
  for (const GiveBackWay &way : kWays) {
    // Where neither way is offered (FAT-like storage), a file comes back under the fallback name.
    const bool exact = in_place && way.faults.size() < 2;
    for (const NameSet &set : name_sets()) {
      if (!exact && set.names.size() > 1) continue;  // the fallback's renameat moves the swap
      for (const Call step : steps) {
        for (long nth = 1; nth <= 3; nth++) {
          SCOPED_TRACE(std::string(way.what) + ", " + set.what + ", killed before " + qelm_sys::name_of(step) + " " +
                       std::to_string(nth));
          TempDir d;
          std::vector<Interlude> moves;
          const std::map<std::string, FileId> downloads = displaced_downloads(d, set.names, &moves);
          purge_killed_before(d, way.faults, moves, step, nth);
          // A download that the kill came before is still at its scratch name, and its broken entry goes.
          std::map<std::string, std::string> scratch_of;
          for (const auto &[name, id] : downloads)
            for (const auto &n : names_of(d, id))
              if (n.rfind(".download-", 0) == 0) scratch_of[name] = n;
          scan_armed(d, 1, way.faults);
          std::vector<std::string> want;
          for (const auto &[name, id] : downloads) {
            const std::vector<std::string> at = names_of(d, id);
            ASSERT_EQ(at.size(), 1u) << name;
            if (scratch_of.count(name) != 0) {
              EXPECT_EQ(at[0], scratch_of[name]);
            } else if (exact) {
              EXPECT_EQ(at[0], name);
            } else {
              const std::string stem = name.substr(0, name.size() - 4);
              EXPECT_TRUE(at[0] == name || at[0].rfind(stem.substr(0, 100), 0) == 0) << at[0];
            }
            want.push_back(at[0]);
          }
          std::sort(want.begin(), want.end());
          EXPECT_EQ(entries(d), want) << "something else stayed";
          for (const auto &n : names_in(d.path())) EXPECT_FALSE(removal_directory_name(n)) << n;
        }
      }
    }
  }
}

// The removals of the scan in progress, as a purge sees them once the
// clock has moved on by twice the age (a phone's first network time): each
// hidden name renamed with its time put back.
void age_removals_in_progress(const TempDir &d) {
  for (const auto &n : names_in(d.path())) {
    Leftover l;
    const enum leftover_kind kind = leftover_parse(n.c_str(), &l);
    if (kind == LEFTOVER_NONE) continue;
    // The time is the fourth number of a directory's name, the third of an entry's.
    size_t at = sizeof QELM_HIDDEN_PREFIX - 1;
    for (int field = 1; field < (kind == LEFTOVER_DIRECTORY ? 4 : 3); field++) at = n.find('-', at) + 1;
    const size_t end = n.find('-', at);
    const uint64_t long_ago = l.t_ns - uint64_t{2} * QELM_LEFTOVER_AGE_SECONDS * 1000000000u;
    rename_over(d, n, n.substr(0, at) + std::to_string(long_ago) + (end == std::string::npos ? "" : n.substr(end)));
  }
}

// A purge that stops in the middle of a removal while the clock jumps by
// more than the age: another purge takes its removal over, and each
// download comes back under exactly its own name; the stopped purge then
// goes on without harm, and nothing hidden stays.
TEST(Interrupted, ATakeoverByAgeGivesBackUnderTheWholeName) {
  {
    TempDir probe;
    if (!can_give_back_in_place(probe)) GTEST_SKIP() << "no way to give back in place: a file comes back tagged";
  }
  const Call steps[] = {Call::kFstatat, Call::kRenameat2, Call::kLinkat, Call::kUnlinkat};
  for (size_t w = 0; w < 2; w++) {
    const GiveBackWay &way = kWays[w];
    for (const NameSet &set : name_sets()) {
      for (const Call step : steps) {
        SCOPED_TRACE(std::string(way.what) + ", " + set.what + ", taken over before " + qelm_sys::name_of(step));
        TempDir d;
        std::vector<Interlude> interludes;
        const std::map<std::string, FileId> downloads = displaced_downloads(d, set.names, &interludes);
        bool taken_over = false;
        interludes.push_back({step, 1, [&] {
                                age_removals_in_progress(d);
                                qelm_free(qelm_scan_dir_json(d.path().c_str(), 1));
                                taken_over = true;
                              }});
        scan_armed(d, 1, way.faults, interludes);
        if (!taken_over) continue;  // that call is not made on this way
        // The purge that took over removed the broken entries it met first: no download was swapped in there.
        std::map<std::string, std::string> scratch_of;
        for (const auto &[name, id] : downloads)
          for (const auto &n : names_of(d, id))
            if (n.rfind(".download-", 0) == 0) scratch_of[name] = n;
        EXPECT_LT(scratch_of.size(), downloads.size());
        qelm_free(qelm_scan_dir_json(d.path().c_str(), 1));  // what the stopped purge could not finish
        std::vector<std::string> want;
        for (const auto &[name, id] : downloads) {
          const std::string at = scratch_of.count(name) != 0 ? scratch_of[name] : name;
          EXPECT_EQ(names_of(d, id), std::vector<std::string>{at});
          want.push_back(at);
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(entries(d), want);
        for (const auto &n : names_in(d.path())) EXPECT_FALSE(removal_directory_name(n)) << n;
      }
    }
  }
}

// A directory put at the name of a broken entry comes back under its own
// name, whatever the file system offers, and a kill before any one call of
// its give-back leaves nothing that moves it aside: the next purge gives
// it back there too, with what it holds.
TEST(Interrupted, ADirectoryComesBackUnderItsNameAfterAKillAtAnyStep) {
  const Call steps[] = {Call::kRenameat, Call::kFstatat,  Call::kRenameat2,
                        Call::kLinkat,   Call::kUnlinkat, Call::kMkdirat};
  for (const GiveBackWay &way : kWays) {
    for (const Call step : steps) {
      for (long nth = 1; nth <= 3; nth++) {
        SCOPED_TRACE(std::string(way.what) + ", killed before " + qelm_sys::name_of(step) + " " + std::to_string(nth));
        TempDir d;
        write_file(d / "album", kHtml, 4096);
        make_dir_at(d, ".album");
        write_file(d / ".album" / "cover.jpg", kHtml, 100);
        const FileId album = id_of(d / ".album");
        const std::vector<Interlude> swap = {{Call::kRenameat, 1, [&] {
                                                ASSERT_EQ(unlink((d / "album").c_str()), 0);
                                                rename_over(d, ".album", "album");
                                              }}};
        const bool killed = purge_killed_before(d, way.faults, swap, step, nth);
        if (exists_nofollow(d / ".album")) continue;  // the kill came before the swap
        if (!killed) {
          EXPECT_EQ(names_of(d, album), std::vector<std::string>{"album"}) << "the purge itself";
        }
        scan_armed(d, 1, way.faults);
        EXPECT_EQ(names_of(d, album), std::vector<std::string>{"album"});
        EXPECT_TRUE(exists_nofollow(d / "album" / "cover.jpg"));
        EXPECT_EQ(entries(d), std::vector<std::string>{"album"});
      }
    }
  }
}

// On a FUSE file system that shows each hard link of a file under an inode
// number of its own, a give-back killed between its link and its unlink
// leaves one file under its name and in the removal directory: the next
// purge takes two files of more than one link each, with the same size,
// time and bytes, for that one file and drops the second name; any
// difference in them, or a single link, and the entry comes back next to
// the name instead. Nothing is lost either way (here the two are distinct
// files, each with a link of its own in .store).
TEST(Interrupted, ALinkedGiveBackUnderTwoInodeNumbersLeavesOneName) {
  struct Case {
    const char *what;
    bool extra_link, same_time;
    char last_byte;  // of the entry in the removal directory
    const char *back_as;
  };
  const Case cases[] = {
      {"the same file", true, true, 'x', nullptr},
      {"one byte differs", true, true, 'y', "song (1).m4a"},
      {"its time differs", true, false, 'x', "song (1).m4a"},
      {"a single link each", false, true, 'x', "song (1).m4a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string dir = std::string(QELM_HIDDEN_PREFIX) + std::to_string(ended_process()) + "-1-1-1";
    make_dir_at(d, dir);
    make_dir_at(d, ".store");
    Bytes bytes = kM4a;
    bytes.resize(4096, 'x');
    write_file(d / "song.m4a", bytes, 4096);
    bytes.back() = static_cast<uint8_t>(c.last_byte);
    write_file(d / dir / "song.m4a", bytes, 4096);
    const struct timespec at_name[2] = {{1700000000, 5}, {1700000000, 5}};
    const struct timespec in_directory[2] = {{1700000000, 5}, {1700000000, c.same_time ? 5 : 6}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d / "song.m4a").c_str(), at_name, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (d / dir / "song.m4a").c_str(), in_directory, 0), 0);
    if (c.extra_link) {
      ASSERT_EQ(link((d / "song.m4a").c_str(), (d / ".store" / "a").c_str()), 0);
      ASSERT_EQ(link((d / dir / "song.m4a").c_str(), (d / ".store" / "b").c_str()), 0);
    }
    const FileId visible = id_of(d / "song.m4a"), hidden = id_of(d / dir / "song.m4a");
    scan_armed(d, 1, {});
    EXPECT_EQ(names_of(d, visible), std::vector<std::string>{"song.m4a"});
    if (c.back_as == nullptr) {
      EXPECT_EQ(entries(d), std::vector<std::string>{"song.m4a"});
      EXPECT_TRUE(exists_nofollow(d / ".store" / "b")) << "the dropped name's file is still there";
    } else {
      EXPECT_EQ(names_of(d, hidden), std::vector<std::string>{c.back_as});
    }
  }
}

// ---- Whose removal a leftover is ----------------------------------------------

// A removal directory is finished by the next purge once its process has
// ended, even when its pid is now another process's: the process is named
// by its pid and its start time. Where the start time is unknown (not
// recorded, or /proc cannot be read now) a pid that answers counts as
// alive, and only the age frees the directory.
TEST(Leftovers, AReusedPidDoesNotKeepALeftover) {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const auto pid_of = [](pid_t p) { return static_cast<uint64_t>(p); };
  const uint64_t child_start = leftover_process_start(pid_of(child));
  const uint64_t own_start = leftover_process_start(pid_of(getpid()));
  ASSERT_NE(child_start, 0u) << "no /proc here";
  const uint64_t now_ns = static_cast<uint64_t>(time(nullptr)) * 1000000000u;
  const uint64_t long_ago = now_ns - uint64_t{2} * QELM_LEFTOVER_AGE_SECONDS * 1000000000u;
  const std::vector<Fault> no_proc = {{Call::kOpenat, 1, ENOENT, kForever, "stat"}};
  const bool in_place = [] {
    TempDir probe;
    return can_give_back_in_place(probe);
  }();
  struct Case {
    const char *what;
    uint64_t pid, start, t_ns;
    std::vector<Fault> faults;
    bool finished;
  };
  const Case cases[] = {
      {"its process ended", pid_of(ended_process()), child_start, now_ns, {}, true},
      {"its process alive", pid_of(child), child_start, now_ns, {}, false},
      {"its pid reused by a process started later", pid_of(child), child_start - 1, now_ns, {}, true},
      {"its pid reused, seen without /proc", pid_of(child), child_start - 1, now_ns, no_proc, false},
      {"its pid alive, no start time recorded", pid_of(child), 0, now_ns, {}, false},
      {"this process, another scan in progress", pid_of(getpid()), own_start, now_ns, {}, false},
      {"an earlier process with this one's pid", pid_of(getpid()), own_start - 1, now_ns, {}, true},
      {"its process alive, the age passed", pid_of(child), child_start, long_ago, {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const LeftoverOwner owner = {c.pid, c.start, 7, c.t_ns};
    char dir[LEFTOVER_NAME_BYTES];
    leftover_directory_name(dir, &owner);
    make_dir_at(d, dir);
    write_file(d / dir / "back.m4a", kM4a, 4096);
    write_file(d / dir / "page.mp3", kHtml, 4096);
    // An empty one of the same process goes, whether or not the process
    // still runs: it holds nothing.
    const LeftoverOwner other_thread = {c.pid, c.start, 8, c.t_ns};
    char empty[LEFTOVER_NAME_BYTES];
    leftover_directory_name(empty, &other_thread);
    make_dir_at(d, empty);
    const FileId back = id_of(d / dir / "back.m4a");
    const ScanRun r = scan_armed(d, 1, c.faults);
    EXPECT_FALSE(exists_nofollow(d / empty));
    if (c.finished) {
      // Under its name, or where nothing gives back in place (FAT-like storage), under the fallback name.
      const std::vector<std::string> at = names_of(d, back);
      ASSERT_EQ(at.size(), 1u);
      EXPECT_TRUE(at[0] == "back.m4a" || (!in_place && at[0].rfind("back (qelm-", 0) == 0)) << at[0];
      EXPECT_EQ(entries(d), at);
      EXPECT_EQ(r.report.purged_count, 1u);
      EXPECT_FALSE(exists_nofollow(d / dir));
    } else {
      EXPECT_EQ(entries(d), (std::vector<std::string>{std::string(dir) + "/back.m4a", std::string(dir) + "/page.mp3"}));
      EXPECT_EQ(r.report.purged_count, 0u);
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Only a directory under a removal directory's name is a leftover: a file
// under such a name, and a removal directory's name followed by anything,
// are no removal's, and a purge leaves them as any other hidden name.
TEST(Leftovers, OnlyADirectoryIsARemovalDirectory) {
  TempDir d;
  const std::string ended = std::to_string(ended_process());
  const std::string file = ".qelm-" + ended + "-1-1-1";
  write_file(d / file, kHtml, 4096);
  make_dir_at(d, ".qelm-" + ended + "-1-1-1x");
  write_file(d / (".qelm-" + ended + "-1-1-1x") / "a.m4a", kHtml, 4096);
  const std::vector<std::string> before = entries(d);
  const ScanRun r = scan_armed(d, 1, {});
  EXPECT_EQ(entries(d), before);
  EXPECT_EQ(r.report.purged_count, 0u);
}

// ---- What a scan asks of the system ----------------------------------------

// A valid regular file costs one open, one status query and one header
// read; a link is first queried by name; directories and hidden entries
// cost nothing; a link to a device is never opened. A purge opens a link's
// short target too, to hold it until its removal. A removal costs a
// rename, a status query and an unlink, and the judged file stays open
// until then: no call more than the judgement's own close. A removal
// directory of a scan at work costs a purge one rmdir, which fails unless
// it is empty.
TEST(Calls, PerEntryBudget) {
  struct Counts {
    long opens, status_queries, reads;
  };
  struct Case {
    const char *what;
    std::function<void(const TempDir &)> make;
    Counts scan, purge;       // the purge's without its removal
    bool removed;             // by a purge
    long busy_directories{};  // removal directories of scans at work, which a purge tries to remove
  };
  const Case cases[] = {
      {"valid file", [](const TempDir &d) { write_file(d / "a.m4a", kM4a, 4096); }, {1, 1, 1}, {1, 1, 1}, false},
      {"unrecognized file", [](const TempDir &d) { write_file(d / "a.m4a", kHtml, 4096); }, {1, 1, 1}, {1, 1, 1}, true},
      {"short file", [](const TempDir &d) { write_file(d / "a.m4a", kM4a, 100); }, {1, 1, 0}, {1, 1, 0}, true},
      {"link to a valid file",
       [](const TempDir &d) {
         write_file(d / ".t", kM4a, 4096);
         ASSERT_EQ(symlink(".t", (d / "l").c_str()), 0);
       },
       {1, 2, 1},
       {1, 2, 1},
       false},
      {"link to a short file",
       [](const TempDir &d) {
         write_file(d / ".t", kM4a, 100);
         ASSERT_EQ(symlink(".t", (d / "l").c_str()), 0);
       },
       {0, 1, 0},
       {1, 2, 0},
       true},
      {"directory",
       [](const TempDir &d) { ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0); },
       {0, 0, 0},
       {0, 0, 0},
       false},
      {"hidden file", [](const TempDir &d) { write_file(d / ".h.m4a", kHtml, 10); }, {0, 0, 0}, {0, 0, 0}, false},
      {"hidden name of a removal in progress",
       [](const TempDir &d) {
         write_file(
             d / (".qelm-" + std::to_string(getpid()) + "-1-" + std::to_string(time(nullptr)) + "000000000-1-a.m4a"),
             kHtml, 4096);
       },
       {0, 0, 0},
       {0, 0, 0},
       false},
      {"removal directory of a scan in progress",  // its process's start time is read, to tell a reused pid
       [](const TempDir &d) {
         LeftoverOwner self = {static_cast<uint64_t>(getpid()), leftover_process_start(static_cast<uint64_t>(getpid())),
                               1, static_cast<uint64_t>(time(nullptr)) * 1000000000u};
         char name[LEFTOVER_NAME_BYTES];
         leftover_directory_name(name, &self);
         make_dir_at(d, name);
         write_file(d / name / "a.m4a", kHtml, 4096);
       },
       {0, 0, 0},
       {1, 0, 1},
       false,
       1},
      {"link to a device",
       [](const TempDir &d) { ASSERT_EQ(symlink("/dev/null", (d / "null").c_str()), 0); },
       {0, 1, 0},
       {0, 1, 0},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    c.make(d);
    for (int purge : {0, 1}) {
      SCOPED_TRACE("purge " + std::to_string(purge));
      const std::set<int> fds = open_fds();
      scan_armed(d, purge, {});
      const Counts &want = purge ? c.purge : c.scan;
      const long removals = purge && c.removed ? 1 : 0;
      // Once per scan, at its first removal: the process's start time
      // (open, read and close of /proc/self/stat), the removal directory
      // made, and removed at the end.
      const long first = removals;
      EXPECT_EQ(qelm_sys::count(Call::kOpenat), want.opens + first);
      EXPECT_EQ(qelm_sys::count(Call::kRead), want.reads + first);
      EXPECT_EQ(qelm_sys::count(Call::kFstat) + qelm_sys::count(Call::kFstatat), want.status_queries + removals);
      EXPECT_EQ(qelm_sys::count(Call::kRenameat), removals);
      EXPECT_EQ(qelm_sys::count(Call::kUnlinkat), removals + first + (purge ? c.busy_directories : 0));
      EXPECT_EQ(qelm_sys::count(Call::kMkdirat), first);
      EXPECT_EQ(qelm_sys::count(Call::kLinkat), 0);
      EXPECT_EQ(qelm_sys::count(Call::kRenameat2), 0);
    }
  }
}
