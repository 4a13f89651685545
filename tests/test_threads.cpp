// Everything that runs on several threads at once. This binary also runs
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "report.h"

using namespace qelm_test;

TEST(Threads, LastErrorIsEmptyBeforeAnyCallAndPerThread) {
  const char *main_addr = qelm_last_error();
  const char *other_addr = nullptr;
  std::string other_text = "unset";
  std::thread t([&] {
    other_addr = qelm_last_error();
    other_text = other_addr;
  });
  t.join();
  ASSERT_NE(other_addr, nullptr);
  EXPECT_EQ(other_text, "");
  EXPECT_NE(other_addr, main_addr);
}

// A thread's text survives while another thread records and clears its own.
TEST(Threads, MessagesNeverPassBetweenThreads) {
  prime_last_error(QELM_ERR_EMPTY_PATH);
  std::atomic<int> step{0};
  std::thread other([&] {
    prime_last_error(QELM_ERR_STAT_FAILED);
    EXPECT_EQ(last_error(), QELM_ERR_STAT_FAILED);
    TempDir dir;
    char *r = qelm_scan_dir_json(dir.path().c_str(), 0);
    EXPECT_EQ(last_error(), "");
    qelm_free(r);
    step = 1;
  });
  other.join();
  EXPECT_EQ(step.load(), 1);
  EXPECT_EQ(last_error(), QELM_ERR_EMPTY_PATH);
}

// Strings may be released on a thread other than the one that got them.
TEST(Threads, ReleaseOnAnotherThread) {
  char *name = qelm_safe_filename("https://h.example/x.ogg");
  std::thread t([name] { qelm_free(name); });
  t.join();
}

TEST(Threads, SelftestPassesOnEveryThread) {
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      prime_last_error(QELM_ERR_NOT_REGULAR);
      for (int i = 0; i < 200; i++)
        if (qelm_selftest() != 0) failures++;
      if (last_error() != QELM_ERR_NOT_REGULAR) failures++;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Many threads at once: scans with and without purging over their own and
// a shared directory, validations, names, formatting and the self-test.
// Each thread's last-error text is always the one its own last reporting
// call left, and concurrent purges count every removal exactly once.
TEST(Threads, StressEverythingAtOnce) {
  constexpr int kThreads = 12;
  constexpr int kIterations = 200;
  TempDir shared;
  for (int i = 0; i < 20; i++) write_file(shared / ("keep" + std::to_string(i) + ".m4a"), header_for(1 + i % 6), 2048);
  write_file(shared / ".hidden", bytes_of("junk"), 10);

  std::atomic<uint64_t> purged_in_shared{0};
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) failures++;
  };
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      TempDir own;
      write_file(own / "a.ogg", header_for(QELM_FORMAT_OGG), 4096);
      char buf[QELM_FORMAT_BYTES_MAX];
      for (int i = 0; i < kIterations; i++) {
        // A failed validation leaves its phrase until this thread's next
        // reporting call, whatever the other threads do meanwhile.
        check(qelm_validate_file((own / "missing").c_str(), 0) == -1);
        check(last_error() == QELM_ERR_STAT_FAILED);
        check(qelm_format_bytes(int64_t{1} << (i % 40), buf, sizeof buf) > 0);
        check(qelm_validate_http_status(200 + i) == (i < 100 ? 0 : -1));
        char *name = qelm_safe_filename("https://h.example/a/b%20c.mp3?x");
        check(name != nullptr && strcmp(name, "b c.mp3") == 0);
        qelm_free(name);
        check(qelm_selftest() == 0);
        check(last_error() == QELM_ERR_STAT_FAILED);

        write_file(own / "junk", bytes_of("junk"), 100);
        char *report = qelm_scan_dir_json(own.path().c_str(), i % 2);
        const Report own_report = read_report(report);
        qelm_free(report);
        check(own_report.ok && own_report.valid_count == 1 && own_report.purged_count == (i % 2 ? 1u : 0u));
        check(last_error().empty());

        check(qelm_validate_file(own.path().c_str(), 0) == 0);
        check(last_error() == QELM_ERR_NOT_REGULAR);

        // Each thread drops a broken file of its own into the shared
        // directory; every purging scan may remove anyone's.
        write_file(shared / ("junk-" + std::to_string(t) + "-" + std::to_string(i)), bytes_of("x"), 10);
        const int purge = (i + t) % 3 != 0;
        report = qelm_scan_dir_json(shared.path().c_str(), purge);
        const Report shared_report = read_report(report);
        qelm_free(report);
        check(shared_report.ok && shared_report.valid_count == 20);
        purged_in_shared += shared_report.purged_count;
        check(last_error().empty());
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // A final purge takes what is left; each broken file was counted once.
  char *report = qelm_scan_dir_json(shared.path().c_str(), 1);
  ASSERT_NE(report, nullptr);
  purged_in_shared += parse_report(report).purged_count;
  qelm_free(report);
  EXPECT_EQ(purged_in_shared.load(), uint64_t{kThreads} * kIterations);
  for (int i = 0; i < 20; i++) EXPECT_TRUE(exists_nofollow(shared / ("keep" + std::to_string(i) + ".m4a")));
  EXPECT_TRUE(exists_nofollow(shared / ".hidden"));
}
