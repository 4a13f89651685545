// The dry run held against the purge that follows it, the question, and
// what a scan leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "sys_hook.h"
#include "tool_caches.h"
#include "tool_run.h"
#include "tool_tables.h"
#include "utf8.h"

using namespace qelm_test;

// ---- A purge the user can judge first ---------------------------------

TEST(ToolPurge, DryRunListsWhatThePurgeThenRemoves) {
  TempDir d;
  make_every_kind(d);
  const std::vector<std::string> before = visible_names(d.path());

  ToolRun dry = run_unprivileged(d, {"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "a purge removes:\n"
            "  SIZE  REASON                            NAME\n"
            " 700 B  file below minimum size           link-invalid\n"
            "4.0 KB  fopen failed (permission denied)  locked.mp3\n"
            "4.9 KB  unrecognized audio header         page.mp3\n"
            " 500 B  file below minimum size           short.bin\n"
            "a purge leaves:\n"
            "WHY                             NAME\n"
            "stat failed (a dangling link)   dangling\n"
            "not regular file (a FIFO)       fifo\n"
            "not regular file (a directory)  sub\n"
            "a purge would remove 4 files, 10.1 KB; nothing was removed\n");
  EXPECT_EQ(visible_names(d.path()), before) << "a dry run removed something";

  ToolRun purge = run_unprivileged(d, {"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  std::vector<std::string> gone;
  const std::vector<std::string> after = visible_names(d.path());
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  EXPECT_EQ(planned_removals(dry.out), gone);
  EXPECT_EQ(removed_rows(purge.out, 4), gone) << purge.out;
  EXPECT_TRUE(has(purge.out, "removed 4 files:\n")) << purge.out;
  EXPECT_TRUE(has(purge.out, "2 valid files (2 m4a), 4.0 KB; 4 purged\n")) << purge.out;
  EXPECT_TRUE(exists_nofollow(d / ".store/invalid")) << "a link's target was removed";

  ToolRun again = run_unprivileged(d, {"scan", d.path(), "--dry-run"});
  EXPECT_EQ(planned_removals(again.out), std::vector<std::string>{});
}

// The dry run is the purge's plan: the same entries, the same count and
// bytes, the same leftovers given back under the same names, in a cache
// that holds every kind of entry, links reached before and after their
// targets, leftovers of interrupted removals, a file whose reads fail and
// files whose opens are refused with EPERM. The tool's side runs with the
// fault shim, the library's purge here through the interposer, both with
// the same faults. Entries are told apart by identity: a name that a
// leftover comes back under may be one whose file the purge removed.
TEST(ToolPurge, DryRunIsThePurgesPlan) {
  TempDir d;
  const RealCache cache = make_real_cache(d);
  ASSERT_TRUE(cache.orders.complete());
  const WalkOrders &orders = cache.orders;
  const std::map<std::string, int64_t> sizes = sizes_of(d.path());
  const std::map<std::string, Identity> before = identities(d.path());

  const ToolRun dry =
      run_unprivileged(d, {"scan", d.path(), "--dry-run", "--bytes"}, {"", "", faults_env(cache.faults)});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const std::vector<std::string> plan = planned_removals(dry.out), left = left_by_plan(dry.out);
  const std::map<std::string, std::string> back = put_back_under(dry.out, "a purge puts back:");

  const Report report = read_report(as_unprivileged(d.path(), [&] {
    fail_here(cache.faults);
    char *json = qelm_scan_dir_json(d.path().c_str(), 1);
    qelm_sys::disarm();
    std::string text = json != nullptr ? json : "";
    qelm_free(json);
    return text;
  }));
  ASSERT_TRUE(report.present);
  const std::map<std::string, Identity> after = identities(d.path());
  const std::vector<std::string> gone = changed(before, after);

  // What went: the planned removals, and the leftovers given back.
  EXPECT_EQ(plan, minus(gone, keys_of(back))) << dry.out;
  EXPECT_EQ(report.purged, plan.size());
  EXPECT_EQ(back.size(), cache.leftovers_put_back) << dry.out;
  for (const auto &[hidden, name] : back) {
    EXPECT_TRUE(std::binary_search(gone.begin(), gone.end(), hidden)) << hidden;
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == before.at(hidden)) << hidden << " as " << name;
  }
  int64_t bytes = 0;
  for (const auto &name : plan) bytes += sizes.at(name);
  EXPECT_TRUE(has(dry.out, "a purge would remove " + std::to_string(plan.size()) + " files, " + std::to_string(bytes) +
                               " bytes, and put back " + std::to_string(back.size()) +
                               " leftovers; nothing was removed\n"))
      << dry.out;
  // Everything else is listed by the report, or named as left, with why.
  std::vector<std::string> unchanged_examined;
  for (const auto &name : cache.leftovers_left)
    if (after.count(name) == 1 && after.at(name) == before.at(name)) unchanged_examined.push_back(name);
  for (const auto &name : minus(visible_names(d.path()), report.listed))
    if (before.count(name) == 1 && after.at(name) == before.at(name)) unchanged_examined.push_back(name);
  std::sort(unchanged_examined.begin(), unchanged_examined.end());
  EXPECT_EQ(left, unchanged_examined) << dry.out;
  for (const auto &name : cache.never_touched) {
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == before.at(name)) << name;
    EXPECT_FALSE(has(dry.out, name + "\n")) << name;
  }

  for (const auto &link : orders.link_first) EXPECT_FALSE(exists_nofollow(d / link)) << link;
  for (const auto *leftovers : {&orders.name_freed_first, &orders.leftover_first})
    for (const auto &hidden : *leftovers) {
      const std::string name = hidden.substr(hidden.rfind('-') + 1);
      const std::string beside = name.substr(0, name.size() - 4) + " (1).mp3";
      EXPECT_EQ(back.count(hidden) ? back.at(hidden) : "", leftovers == &orders.leftover_first ? beside : name);
    }
  for (const auto *links : {&orders.target_first, &orders.chain_after, &orders.roundabout_after})
    for (const auto &link : *links)
      EXPECT_EQ(row_of(dry.out, link).rfind("a link whose target the purge removes first  ", 0), 0u) << link;
  EXPECT_EQ(row_of(dry.out, kFailingFile).rfind("not judged: could not be read now (Input/output error)  ", 0), 0u)
      << dry.out;
  for (const char *refused : {kRefusedFile, kRefusedShortFile}) {
    EXPECT_EQ(row_of(dry.out, refused).rfind("not judged: fopen failed (Operation not permitted)  ", 0), 0u) << dry.out;
    EXPECT_TRUE(exists_nofollow(d / refused)) << refused;
  }
  EXPECT_TRUE(exists_nofollow(d / kFailingFile));
}

// The purge that the tool makes says what its plan said, and nothing else:
// the question's count is the count that goes, the leftovers it gives back
// are named with the names they came back under, and files whose reads or
// opens fail are left without a word of alarm.
TEST(ToolPurge, PurgeDoesWhatItsPlanSays) {
  TempDir d;
  const RealCache cache = make_real_cache(d);
  ASSERT_TRUE(cache.orders.complete());
  const std::map<std::string, Identity> before = identities(d.path());
  const std::vector<std::string> env = faults_env(cache.faults);
  const ToolRun r = unpack(unprivileged(d, [&] {
    return pack(run_on_terminal({"scan", d.path(), "--purge"}, "y\n", "", env));
  }));
  const std::map<std::string, Identity> after = identities(d.path());
  const std::string put_back = std::to_string(cache.leftovers_put_back) + " leftovers";
  const std::map<std::string, std::string> back = put_back_under(r.out, "put back " + put_back + ":");
  const std::vector<std::string> removed = minus(changed(before, after), keys_of(back));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, " removes " + std::to_string(removed.size()) + " files, ")) << r.out;
  EXPECT_TRUE(has(r.out, ", and puts back " + put_back + " of interrupted removals:\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, " and put back these " + put_back + "? [y/N]")) << r.out;
  EXPECT_EQ(removed_rows(r.out, removed.size()), removed) << r.out;
  EXPECT_EQ(back.size(), cache.leftovers_put_back) << r.out;
  for (const auto &[hidden, name] : back)
    EXPECT_TRUE(after.count(name) == 1 && after.at(name) == before.at(hidden)) << hidden << " as " << name;
  EXPECT_TRUE(has(r.out, "; " + std::to_string(removed.size()) + " purged\r\n")) << r.out;
  EXPECT_FALSE(has(r.out, "still there")) << r.out;
  EXPECT_FALSE(has(r.out, "plan")) << r.out;
  for (const char *kept : {kFailingFile, kRefusedFile, kRefusedShortFile}) EXPECT_TRUE(exists_nofollow(d / kept));
  for (const auto &name : cache.leftovers_left) EXPECT_TRUE(exists_nofollow(d / name)) << name;
}

// What was removed is read off the directory, not off the prediction: in a
// directory the user may read but not write, the purge removes nothing.
TEST(ToolPurge, ShowsWhatTheDirectoryLost) {
  TempDir top;
  const std::string cache = top / "cache";
  mkdir(cache.c_str(), 0755);
  write_file(cache / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(cache / "short.bin", bytes_of("junk"), 500);
  chmod(cache.c_str(), 0555);
  ToolRun dry = run_unprivileged(top, {"scan", cache, "--dry-run"});
  EXPECT_EQ(planned_removals(dry.out), std::vector<std::string>{"short.bin"}) << dry.out;
  ToolRun purge = run_unprivileged(top, {"scan", cache, "--purge", "--yes"});
  EXPECT_EQ(purge.status, 1);
  EXPECT_EQ(purge.out,
            "  SIZE  FORMAT  NAME\n"
            "2.0 KB  m4a     good.m4a\n"
            "1 valid file (1 m4a), 2.0 KB; 0 purged\n");
  EXPECT_EQ(purge.err, "qelm-cache: " + cache / "short.bin" +
                           ": invalid, and still there after the purge (can the directory be written?)\n");
  EXPECT_TRUE(exists_nofollow(cache / "short.bin"));
}

TEST(ToolPurge, QuestionShowsWhatGoes) {
  TempDir d;
  make_every_kind(d);
  // As an unprivileged user, so that one file is unreadable.
  auto answered = [&](const std::string &answer) {
    return unpack(unprivileged(d, [&] { return pack(run_on_terminal({"scan", d.path(), "--purge"}, answer)); }));
  };
  const ToolRun declined = answered("n\n");

  EXPECT_EQ(declined.status, 1) << declined.out;
  for (const char *part : {"a purge of ", " removes 4 files, 10.1 KB in all:", "link-invalid", "locked.mp3", "page.mp3",
                           "short.bin", QELM_ERR_UNRECOGNIZED, "Unreadable files count as invalid", "(1 here)",
                           "wrong permissions", "Remove these 4 files? [y/N]", "nothing was removed"})
    EXPECT_TRUE(has(declined.out, part)) << part << " in\n" << declined.out;
  EXPECT_FALSE(has(declined.out, "good.m4a")) << declined.out;
  EXPECT_TRUE(exists_nofollow(d / "short.bin"));
  EXPECT_TRUE(exists_nofollow(d / "locked.mp3"));

  const ToolRun accepted = answered("y\n");
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_TRUE(has(accepted.out, "removed 4 files:")) << accepted.out;
  EXPECT_TRUE(has(accepted.out, "4 purged")) << accepted.out;
  EXPECT_FALSE(exists_nofollow(d / "short.bin"));
  EXPECT_FALSE(exists_nofollow(d / "locked.mp3"));
  EXPECT_TRUE(exists_nofollow(d / "good.m4a"));
  EXPECT_TRUE(exists_nofollow(d / ".hidden"));

  // Nothing left to purge: no question, and nothing removed without one.
  ToolRun nothing = run_on_terminal({"scan", d.path(), "--purge"}, "y\n");
  EXPECT_EQ(nothing.status, 0) << nothing.out;
  EXPECT_TRUE(has(nothing.out, "nothing to purge")) << nothing.out;
  EXPECT_FALSE(has(nothing.out, "[y/N]"));
}

TEST(ToolPurge, RefusedWithoutTerminalOrYes) {
  TempDir d;
  make_cache(d);
  for (const auto &args :
       {std::vector<std::string>{"scan", d.path(), "--purge"}, {"scan", "--purge", "--recursive", d.path()}}) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "stdin is not a terminal; add --yes")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(exists_nofollow(d / "junk.bin"));
  ToolRun yes = run({"scan", d.path(), "--purge", "--yes"});
  EXPECT_EQ(yes.status, 0);
  EXPECT_TRUE(has(yes.out, "removed 1 file:\n")) << yes.out;
  EXPECT_FALSE(exists_nofollow(d / "junk.bin"));
}

// ---- What a scan leaves ---------------------------------------------------

// Subdirectories, FIFOs, sockets, devices and dangling links are never
// listed nor removed; the tool names them all the same.
TEST(ToolLeft, WhatAScanLeavesIsNamed) {
  TempDir d;
  write_file(d / "good.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / ".pending.m4a", header_for(QELM_FORMAT_M4A), 2048);
  mkdir((d / "sub").c_str(), 0755);
  mkdir((d / "art").c_str(), 0755);
  mkfifo((d / "fifo").c_str(), 0600);
  ASSERT_EQ(symlink("gone.m4a", (d / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (d / "device").c_str()), 0);
  make_socket(d / "sock");

  const ToolRun scan = run({"scan", d.path()});
  EXPECT_EQ(scan.status, 0);
  EXPECT_EQ(scan.out,
            "  SIZE  FORMAT  NAME\n"
            "2.0 KB  m4a     good.m4a\n"
            "1 valid file (1 m4a), 2.0 KB; 0 invalid files\n"
            "also here: 2 subdirectories, 1 FIFO, 1 socket, 1 device, 1 dangling link\n");

  const ToolRun dry = run({"scan", d.path(), "--dry-run"});
  EXPECT_EQ(dry.out,
            "a purge leaves:\n"
            "WHY                             NAME\n"
            "not regular file (a directory)  art\n"
            "stat failed (a dangling link)   dangling\n"
            "not regular file (a device)     device\n"
            "not regular file (a FIFO)       fifo\n"
            "not regular file (a socket)     sock\n"
            "not regular file (a directory)  sub\n"
            "a purge would remove 0 files, 0 B; nothing was removed\n");

  // check DIR names each entry; those a scan leaves are not failures.
  const ToolRun check = run({"check", d.path()});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, d / "art: not regular file (a directory); a purge leaves it\n" +
                           d / "dangling: stat failed (a dangling link); a purge leaves it\n" +
                           d / "device: not regular file (a device); a purge leaves it\n" +
                           d / "fifo: not regular file (a FIFO); a purge leaves it\n" + d / "good.m4a: m4a\n" +
                           d / "sock: not regular file (a socket); a purge leaves it\n" +
                           d / "sub: not regular file (a directory); a purge leaves it\n");
}

// A directory that can be read but not searched (as its owner): the names
// are there, nothing can be examined, so the plan leaves everything and
// the purge too; the check after the purge does not take a failed status
// query for a removal, and check counts each entry as not judged.
TEST(ToolPurge, DirectoryThatCannotBeSearched) {
  TempDir d;
  write_file(d / "a.m4a", header_for(QELM_FORMAT_M4A), 2048);
  write_file(d / "junk.bin", bytes_of("junk"), 500);
  ASSERT_EQ(chmod(d.path().c_str(), 0644), 0);
  const ToolRun dry = run_unprivileged(d, {"scan", d.path(), "--dry-run"});
  const ToolRun purge = run_unprivileged(d, {"scan", d.path(), "--purge", "--yes"});
  const ToolRun check = run_unprivileged(d, {"check", d.path()});
  ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);

  EXPECT_TRUE(has(dry.out, "a purge would remove 0 files")) << dry.out << dry.err;
  EXPECT_FALSE(has(purge.out, "removed")) << purge.out;
  EXPECT_FALSE(has(purge.err, "gone after the purge")) << purge.err;
  EXPECT_FALSE(has(purge.err, "cannot be examined after the purge")) << purge.err;
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_TRUE(exists_nofollow(d / "a.m4a"));
  EXPECT_TRUE(exists_nofollow(d / "junk.bin"));
  EXPECT_TRUE(has(check.out, QELM_ERR_STAT_FAILED " (Permission denied)")) << check.out;
  EXPECT_EQ(check.status, 1) << check.out;
}

// A link to a name that a leftover takes back earlier in the same purge
// leads, when the purge comes to it, to the entry that came back: the plan
// judges what the purge meets. Groups of a short file b<k>.m4a, a leftover
// that gives back b<k>.m4a (a valid file, a dangling link or a directory),
// and a link lb<k>.m4a -> b<k>.m4a, until the walk has met the three in
// that order for each kind of leftover.
TEST(ToolPurge, LinkToANameGivenBackLeadsToWhatCameBack) {
  struct Kind {
    const char *what;
    const char *link_prefix;  // a link name that is not UTF-8 makes the library's report impossible
  };
  const Kind kinds[] = {{"valid", "lb"}, {"dangling", "lb"}, {"directory", "lb"}, {"valid", "l\xE9"}};
  for (const Kind &kind : kinds) {
    SCOPED_TRACE(std::string(kind.what) + " " + kind.link_prefix);
    TempDir d;
    const int64_t gone = ended_process();
    const RemovalTimes t;
    std::vector<std::string> critical;  // links met after both b<k>.m4a and its leftover
    for (int k = 0; k < 60 && critical.size() < 3; k++) {
      const std::string b = "b" + std::to_string(k) + ".m4a", l = kind.link_prefix + b;
      const std::string hidden = leftover_name(gone, t.now, k + 1, b);
      write_file(d / b, header_for(QELM_FORMAT_M4A), 500);
      if (std::string(kind.what) == "valid") write_file(d / hidden, header_for(QELM_FORMAT_M4A), 4096);
      if (std::string(kind.what) == "dangling") {
        ASSERT_EQ(symlink("nowhere", (d / hidden).c_str()), 0);
      }
      if (std::string(kind.what) == "directory") {
        ASSERT_EQ(mkdir((d / hidden).c_str(), 0755), 0);
      }
      ASSERT_EQ(symlink(b.c_str(), (d / l).c_str()), 0);
      const std::vector<std::string> order = walk_order(d.path());
      const auto at = [&](const std::string &name) { return std::find(order.begin(), order.end(), name); };
      if (at(b) < at(hidden) && at(hidden) < at(l)) critical.push_back(l);
    }
    ASSERT_FALSE(critical.empty()) << "the walk never met a link after its target and the leftover";
    const auto before = identities(d.path());
    const ToolRun dry = run({"scan", d.path(), "--dry-run"});
    const ToolRun purge = run({"scan", d.path(), "--purge", "--yes"});
    const std::vector<std::string> planned = planned_removals(dry.out);
    // The names as the tool shows them (the only byte outside UTF-8 here is 0xE9).
    const auto shown = [](std::string name) {
      for (size_t at; (at = name.find('\xE9')) != std::string::npos;) name.replace(at, 1, "\\xE9");
      return name;
    };
    std::vector<std::string> went;
    for (const std::string &name : changed(before, identities(d.path()))) went.push_back(shown(name));
    std::sort(went.begin(), went.end());
    for (const std::string &l : critical) {
      EXPECT_FALSE(std::binary_search(planned.begin(), planned.end(), shown(l))) << l << "\n" << dry.out;
      EXPECT_TRUE(exists_nofollow(d / l)) << l;
    }
    // Every name the plan removes went, and a name that went was planned
    // to go or to be given back (the leftovers).
    for (const std::string &name : planned) EXPECT_TRUE(std::binary_search(went.begin(), went.end(), name)) << name;
    for (const std::string &name : went)
      EXPECT_TRUE(std::binary_search(planned.begin(), planned.end(), name) || name[0] == '.') << name;
    EXPECT_FALSE(has(purge.err, "still there after the purge")) << purge.err;
    EXPECT_FALSE(has(purge.err, "no report: memory ran out")) << purge.err;
    EXPECT_EQ(dry.status, purge.status) << dry.err << purge.err;
    if (kind.link_prefix[1] != 'b') {
      EXPECT_TRUE(has(dry.err, "its name is not UTF-8")) << dry.err;
    }
  }
}

// The question names both parts of the purge: what it removes and what it
// puts back.
TEST(ToolPurge, QuestionCaptionsWhatComesBack) {
  TempDir d;
  write_file(d / "short.bin", bytes_of("junk"), 500);
  const RemovalTimes t;
  write_file(d / leftover_name(ended_process(), t.now, 1, "back.m4a"), header_for(QELM_FORMAT_M4A), 4096);
  const ToolRun declined = run_on_terminal({"scan", d.path(), "--purge"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  const size_t removes = declined.out.find("removes 1 file"), back = declined.out.find("\nand puts back:\r\n"),
               row = declined.out.find("as back.m4a");
  EXPECT_NE(removes, std::string::npos) << declined.out;
  EXPECT_NE(back, std::string::npos) << declined.out;
  EXPECT_LT(removes, back) << declined.out;
  EXPECT_LT(back, row) << declined.out;
}
