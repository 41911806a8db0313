// Where the bridge opens listeners: a whole update, a patch from the app (its mode, port and TUN
// switches) and the refresh of startListener all bind them on the blocking pool. A patch and
// startListener made them on the I/O thread that served the request, and each connection pinned
// there stalled meanwhile (60 ms while a TUN device was set up).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/runtime.h"
#include "core/common.h"
#include "core/config.h"
#include "hub/bridge/bridge.h"
#include "hub/hub.h"
#include "tests/support/peers.h"
#include "tests/support/reserve.h"

namespace vantorel::core {
namespace {

// The threads that logged a mixed listener as opened.
struct OpenedOn {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::vector<std::thread::id> Take() {
    std::lock_guard lk(mu);
    return std::exchange(threads, {});
  }
};

std::set<std::thread::id> ioThreads() {
  std::set<std::thread::id> ids;
  auto& rt = Runtime::Default();
  for (size_t i = 0; i < rt.Size(); ++i) {
    std::promise<std::thread::id> id;
    asio::post(rt.Context(i), [&id] { id.set_value(std::this_thread::get_id()); });
    ids.insert(id.get_future().get());
  }
  return ids;
}

// Runs the task on an I/O context, as the read loop starts each request, and waits for it.
template <class T>
T onIOThread(Task<T> task) {
  return asio::co_spawn(Runtime::Default().Next(), std::move(task), asio::use_future).get();
}

std::string update(int port, bool patch) {
  return R"({"profile-id":"p","config":{"mixed-port":)" + std::to_string(port) +
         R"(,"log-level":"info","mode":"rule"},"params":{"is-patch":)" + (patch ? "true" : "false") + "}}";
}

TEST(ListenerRefresh, ListenersOpenOffTheIOThreads) {
  testing::TempDir home;
  ASSERT_EQ(::mkdir((home.Path() + "/profiles").c_str(), 0700), 0);
  home.Write("profiles/p.yaml", "rules:\n  - MATCH,DIRECT\n");
  hub::bridge::SetHomeDir(home.Path());
  State().isRunning.store(true);
  OpenedOn opened;
  log::SetOutput(
      [&opened](std::string_view line) {
        if (line.find("Mixed(http+socks) proxy listening at") == std::string_view::npos) return;
        std::lock_guard lk(opened.mu);
        opened.threads.push_back(std::this_thread::get_id());
      },
      false);
  struct Restore {
    ~Restore() {
      hub::StopListeners(Engine());
      State().isRunning.store(false);
      log::SetOutput(stdout);
    }
  } restore;
  const auto io = ioThreads();

  enum class How { Update, Patch, StartListener };
  struct Row {
    const char* what;
    How how;
  } rows[] = {{"whole update", How::Update}, {"patch", How::Patch}, {"startListener", How::StartListener}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.how == How::StartListener) {
      hub::StopListeners(Engine());
      onIOThread(UpdateListeners());
    } else {
      const int port = testing::ReservePort();
      ASSERT_NE(port, 0);
      ASSERT_EQ(onIOThread(HandleUpdateConfig(update(port, row.how == How::Patch))), "");
    }
    auto threads = opened.Take();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_FALSE(io.contains(threads[0]));
  }
}

}  // namespace
}  // namespace vantorel::core
