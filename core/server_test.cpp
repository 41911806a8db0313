// The writer of the app socket against a peer that stops reading: droppable pushes are refused
// once the queue is full, without waiting; replies still queue and all arrive whole, in order,
// once the peer reads again.

#include "core/server.h"
#include "common/asio.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantorel::core {
namespace {

TEST(LineWriter, StalledPeerDropsPushesNeverReplies) {
  asio::io_context io(1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto sock = std::make_shared<Socket>(io, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
  auto w = std::make_shared<LineWriter>(sock);
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  const std::string push(1000, 'p');
  auto start = std::chrono::steady_clock::now();
  size_t accepted = 0, dropped = 0;
  for (int i = 0; i < 20000; ++i) (w->Send(push, true) ? accepted : dropped)++;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->Send("reply" + std::to_string(i), false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // never blocked
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(w->Dropped(), dropped);
  EXPECT_TRUE(w->Full());

  // The peer reads again: every accepted line and every reply arrives whole and in order.
  std::string got;
  size_t lines = 0;
  char buf[65536];
  while (lines < accepted + 100) {
    ssize_t n = ::read(fds[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = got.find('\n')) != std::string::npos) {
      std::string line = got.substr(0, pos);
      got.erase(0, pos + 1);
      if (lines < accepted)
        ASSERT_EQ(line, push);
      else
        ASSERT_EQ(line, "reply" + std::to_string(lines - accepted));
      ++lines;
    }
  }
  EXPECT_FALSE(w->Full());
  io.stop();
  runner.join();
  ::close(fds[1]);
}

TEST(LineWriter, PeerGoneIsIgnored) {
  asio::io_context io(1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto sock = std::make_shared<Socket>(io, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
  auto w = std::make_shared<LineWriter>(sock);
  ::close(fds[1]);
  w->Send("a", false);
  io.run();  // the failed write ends quietly
  EXPECT_FALSE(w->Send("b", false));
}

}  // namespace
}  // namespace vantorel::core
