// Everything that runs on several threads at once. This binary also runs
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support.h"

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
  prime_last_error("empty path");
  std::atomic<int> step{0};
  std::thread other([&] {
    prime_last_error("stat failed");
    EXPECT_EQ(last_error(), "stat failed");
    TempDir dir;
    char *r = qelm_scan_dir_json(dir.path().c_str(), 0);
    EXPECT_EQ(last_error(), "");
    qelm_free(r);
    step = 1;
  });
  other.join();
  EXPECT_EQ(step.load(), 1);
  EXPECT_EQ(last_error(), "empty path");
}

// Strings may be released on a thread other than the one that got them.
TEST(Threads, ReleaseOnAnotherThread) {
  char *name = qelm_safe_filename("https://h.example/x.ogg");
  std::thread t([name] { qelm_free(name); });
  t.join();
}

TEST(Threads, SelftestPassesOnEveryThread) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      prime_last_error("not regular file");
      for (int i = 0; i < 200; i++)
        if (qelm_selftest() != 0) failures++;
      if (last_error() != "not regular file") failures++;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}
