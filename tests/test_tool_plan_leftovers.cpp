// The tool's plan for the leftovers of interrupted removals, held against
// the purge that follows: both come from the same rules (common/leftover.h),
// so what the plan says a purge puts back, removes or leaves is what the
// purge does, entry by entry, for removal directories too.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

extern "C" {
#include "cache.h"
}

using namespace qelm_test;

namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity &o) const { return dev == o.dev && ino == o.ino; }
};

Identity identity_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::string removal_directory(uint64_t pid, uint64_t start) {
  const LeftoverOwner owner = {pid, start, 7, static_cast<uint64_t>(time(nullptr)) * 1000000000u};
  char name[LEFTOVER_NAME_BYTES];
  leftover_directory_name(name, &owner);
  return name;
}

// What the plan says of each leftover: put back under a name (back_as), or
// removed ("" and removes), or left (neither).
struct Planned {
  enum verdict planned;
  std::string back_as;
  bool removes;
};

// A cache with removal directories of an ended process, of a live one and
// of a reused pid: the plan names what comes back under which name, what
// goes and what stays, and the purge does exactly that.
TEST(ToolLeftovers, ThePlanOfARemovalDirectoryIsWhatThePurgeDoes) {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const uint64_t self = static_cast<uint64_t>(getpid());
  const uint64_t child_start = leftover_process_start(static_cast<uint64_t>(child));
  ASSERT_NE(child_start, 0u) << "no /proc here";
  const std::string ended = removal_directory(static_cast<uint64_t>(ended_process()), 1);
  const std::string live = removal_directory(self, leftover_process_start(self));
  const std::string reused = removal_directory(static_cast<uint64_t>(child), child_start + 1);
  const std::string twin(228, 't');
  const std::string long_name = std::string(251, 'L') + ".m4a";

  TempDir d;
  for (const auto &dir : {ended, live, reused}) ASSERT_EQ(mkdir((d / dir).c_str(), 0700), 0);
  const Bytes m4a = header_for(QELM_FORMAT_M4A), html = bytes_of("<!DOCTYPE html>");
  write_file(d / "song.m4a", m4a, 2048);  // the name of one leftover is taken
  write_file(d / ".target", html, 4096);
  struct Case {
    std::string path;  // in d
    std::function<void(const std::string &)> make;
    std::string back_as;  // "": removed; "-": left
  };
  const auto valid = [&](const std::string &p) { write_file(p, m4a, 4096); };
  const std::vector<Case> cases = {
      {ended + "/free.m4a", valid, "free.m4a"},
      {ended + "/song.m4a", valid, "song (1).m4a"},
      {ended + "/" + long_name, valid, long_name},
      {ended + "/" + twin + " - 01.m4a", valid, twin + " - 01.m4a"},
      {ended + "/" + twin + " - 02.m4a", valid, twin + " - 02.m4a"},
      {ended + "/page.mp3", [&](const std::string &p) { write_file(p, html, 4096); }, ""},
      {ended + "/album", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "album"},
      {ended + "/to-page.m4a", [](const std::string &p) { ASSERT_EQ(symlink(".target", p.c_str()), 0); }, ""},
      {ended + "/dangling", [](const std::string &p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }, "dangling"},
      {live + "/young.m4a", valid, "-"},
      {reused + "/reused.m4a", valid, "reused.m4a"},
  };
  for (const Case &c : cases) c.make(d / c.path);

  Tree tree;
  collect(&tree, d.path().c_str(), 0);
  std::map<std::string, Planned> plan;
  ASSERT_EQ(tree.count, 1u);
  for (size_t i = 0; i < tree.items[0].count; i++) {
    const Entry &e = tree.items[0].entries[i];
    plan[e.name] = {e.planned, e.back_as != nullptr ? e.back_as : "", verdict_row(e.planned)->purge_removes != 0};
  }
  free_tree(&tree);

  std::map<std::string, Identity> before;
  for (const Case &c : cases) before[c.path] = identity_of(d / c.path);
  char *report = qelm_scan_dir_json(d.path().c_str(), 1);
  ASSERT_NE(report, nullptr);
  qelm_free(report);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    ASSERT_EQ(plan.count(c.path), 1u) << "not in the plan";
    const Planned &p = plan[c.path];
    if (c.back_as == "-") {
      EXPECT_EQ(p.planned, VERDICT_IN_PROGRESS);
      EXPECT_EQ(identity_of(d / c.path), before[c.path]) << "left where it is";
    } else if (c.back_as.empty()) {
      EXPECT_TRUE(p.removes);
      EXPECT_EQ(identity_of(d / c.path), Identity{}) << "removed";
    } else {
      EXPECT_EQ(p.planned, VERDICT_PUT_BACK);
      EXPECT_EQ(p.back_as, c.back_as);
      EXPECT_EQ(identity_of(d / c.back_as), before[c.path]) << "put back as the plan said";
    }
  }
  EXPECT_TRUE(exists_nofollow(d / ".target")) << "a link's target stays";
  EXPECT_FALSE(exists_nofollow(d / ended)) << "the emptied removal directory goes";
  EXPECT_FALSE(exists_nofollow(d / reused));
  EXPECT_TRUE(exists_nofollow(d / live));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The position of each entry of dir in the order a walk reads them.
std::map<std::string, size_t> walk_positions(const std::string &dir) {
  std::map<std::string, size_t> at;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return at;
  for (struct dirent *e; (e = readdir(d)) != nullptr;) at.emplace(e->d_name, at.size());
  closedir(d);
  return at;
}

// Links into a removal directory, to an invalid file it holds: a link that
// the walk meets before the removal directory goes with its target's
// verdict; one that it meets after finds its target taken out of the
// removal directory, leads nowhere, and stays. The plan says each as the
// purge does it.
TEST(ToolLeftovers, ALinkIntoARemovalDirectoryIsMetAsTheWalkFindsIt) {
  TempDir d;
  const uint64_t pid = static_cast<uint64_t>(ended_process());
  // Links, made before and after the removal directory, until the walk
  // meets some before it and some after it (the order is the file
  // system's: of creation, its reverse, or of a hash). Where a hash puts
  // the directory first, no link can come before it: then again, under
  // another name.
  std::string ended;
  std::vector<std::string> links;
  std::map<std::string, size_t> at;
  for (uint64_t attempt = 1; attempt <= 8; attempt++) {
    for (const auto &link : links) unlink((d / link).c_str());
    if (!ended.empty()) {
      unlink((d / ended / "page.m4a").c_str());
      rmdir((d / ended).c_str());
    }
    links.clear();
    ended = removal_directory(pid, attempt);
    size_t before = 0, after = 0;
    while ((before == 0 || after == 0) && links.size() < 256) {
      links.push_back("link" + std::to_string(links.size()) + ".m4a");
      ASSERT_EQ(symlink((ended + "/page.m4a").c_str(), (d / links.back()).c_str()), 0);
      if (links.size() == 1) {
        ASSERT_EQ(mkdir((d / ended).c_str(), 0700), 0);
        write_file(d / ended / "page.m4a", bytes_of("<!DOCTYPE html>"), 4096);
      }
      at = walk_positions(d.path());
      before = after = 0;
      for (const auto &link : links) (at.at(link) < at.at(ended) ? before : after)++;
    }
    if (before > 0 && after > 0) break;
  }

  Tree tree;
  collect(&tree, d.path().c_str(), 0);
  std::map<std::string, enum verdict> plan;
  ASSERT_EQ(tree.count, 1u);
  for (size_t i = 0; i < tree.items[0].count; i++)
    plan[tree.items[0].entries[i].name] = tree.items[0].entries[i].planned;
  free_tree(&tree);
  char *report = qelm_scan_dir_json(d.path().c_str(), 1);
  ASSERT_NE(report, nullptr);
  qelm_free(report);

  size_t after_directory = 0;
  EXPECT_FALSE(exists_nofollow(d / ended)) << "the removal directory, emptied, goes";
  for (const auto &link : links) {
    SCOPED_TRACE(link);
    const bool met_after = at.at(link) > at.at(ended);
    after_directory += met_after;
    ASSERT_EQ(plan.count(link), 1u);
    EXPECT_EQ(verdict_row(plan[link])->purge_removes == 0, met_after) << "the plan";
    EXPECT_EQ(exists_nofollow(d / link), met_after) << "the purge";
  }
  EXPECT_GT(after_directory, 0u) << "no link met after the removal directory: the case is not made";
  EXPECT_LT(after_directory, links.size()) << "no link met before the removal directory: the case is not made";
}

}  // namespace
