/*
 * Exercises a file watcher on real files: each test gets a fresh temporary directory with two
 * files, and the tests that start a watcher change them and count callbacks in an atomic counter.
 * Expected callbacks are polled for, while their absence is checked by sleeping and comparing the
 * count. A watcher is created with New, which can fail, then started before the writes and closed
 * at the end.
 */
#include "common/watcher/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantorel::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "watcherXXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a mutable buffer, and dir_ is set
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    a_ = (dir_ / "a.pem").string();
    b_ = (dir_ / "b.pem").string();
    write(a_, "a");
    write(b_, "b");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  // Waits (generously) until the counter reaches n.
  static bool waitFor(const std::atomic<int>& c, int n) {
    // At most 1000 sleeps of 10 ms, about 10 s, before a missing callback counts as a failure.
    for (int i = 0; i < 1000 && c.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return c.load() >= n;
  }

  fs::path dir_;
  std::string a_, b_;
};

TEST_F(WatcherTest, RewriteAndReplaceByRenameNotify) {
  std::atomic<int> calls{0};
  auto w = New(
      {a_, b_}, [&] { calls++; }, 50ms);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Start());

  write(a_, "a2");
  ASSERT_TRUE(waitFor(calls, 1));

  // Replaced by rename, as certificate managers do.
  int before = calls.load();
  write((dir_ / "tmp").string(), "b2");
  fs::rename(dir_ / "tmp", b_);
  ASSERT_TRUE(waitFor(calls, before + 1));

  // Other files in the directory are ignored.
  std::this_thread::sleep_for(300ms);
  // Read after the pause, so a late callback for the rename falls into the baseline.
  before = calls.load();
  write((dir_ / "other").string(), "x");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), before);
  (*w)->Close();
}

TEST_F(WatcherTest, BurstIsCoalescedAndCloseStopsCallbacks) {
  std::atomic<int> calls{0};
  // A generous window: the two writes must land in one burst even on a loaded machine.
  auto w = New(
      {a_, b_}, [&] { calls++; }, 1000ms);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Start());
  write(a_, "1");
  write(b_, "2");
  ASSERT_TRUE(waitFor(calls, 1));
  // Outlasts the 1000 ms window, so a separate callback for the second write would have had time
  // to raise the count to 2.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls.load(), 1);

  (*w)->Close();
  (*w)->Close();
  write(a_, "3");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(WatcherTest, MissingDirectoryFails) {
  auto w = New({(dir_ / "nope" / "x.pem").string()}, [] {});
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace vantorel::watcher
