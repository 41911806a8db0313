#include "inbound/accept.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/asio.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "component/keepalive/keepalive.h"
#include "inbound/listen.h"
#include "tests/support/net_util.h"
#include "tests/support/sockets.h"

namespace vantorel::inbound {
namespace {

// One blocking client: what it reads until the server closes; none when the connection is refused.
std::optional<std::string> fetch(uint16_t port) {
  int fd = listener::testutil::Dial(port);
  if (fd < 0) return std::nullopt;
  std::string out = listener::testutil::RecvN(fd, 64);
  ::close(fd);
  return out;
}

Task<> answer(net::ConnPtr c, std::shared_ptr<std::atomic<int>> onItsThread) {
  if (net::InThread(c->Executor())) ++*onItsThread;
  (void)co_await c->Write(net::nettest::Bytes("ok"));
  (void)c->Close();
}

// Both ways of placing connections: every connection is served, on its own executor's thread;
// after Close nothing is accepted and the address is free at once (every context's descriptor of
// the socket is closed by then).
TEST(TCPAcceptorTest, ServesEveryConnectionAndFreesTheAddressOnClose) {
  // fromContext: closed by a task on one of the runtime's contexts (a configuration applied
  // there), which must not wait for itself.
  for (auto [here, fromContext] : {std::pair{false, false}, {true, false}, {true, true}}) {
    SCOPED_TRACE(std::string(here ? "served where accepted" : "next context") +
                 (fromContext ? ", closed on a context" : ""));
    auto acc = PlainListen("127.0.0.1:0");
    ASSERT_TRUE(acc) << acc.error().Message();
    const uint16_t port = acc->local_endpoint().port();
    const auto* own = &acc->get_executor().context();
    auto onItsThread = std::make_shared<std::atomic<int>>(0);
    TCPAcceptor::Options o;
    o.servedWhereAccepted = here;
    auto a = TCPAcceptor::Start(
        std::move(*acc), [onItsThread](net::ConnPtr c) { return answer(std::move(c), onItsThread); }, o);
    constexpr int kClients = 48;
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(fetch(port), "ok") << i;
    EXPECT_EQ(onItsThread->load(), kClients);
    if (fromContext) {
      // A context other than the one the socket was opened on.
      auto& rt = Runtime::Default();
      size_t k = static_cast<const asio::execution_context*>(&rt.Context(0)) == own ? 1 : 0;
      EXPECT_TRUE(net::RunAndWait(rt.Context(k % rt.Size()).get_executor(), [a] { a->Close(); }));
    } else {
      a->Close();
    }
    EXPECT_EQ(fetch(port), std::nullopt);
    auto again = PlainListen("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(again) << again.error().Message();
  }
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// The version of the listen keep-alive settings (read through a socket of its own).
uint64_t settingsVersion() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint64_t v = ApplyListenerKeepAlive(fd);
  ::close(fd);
  return v;
}

// Sets the keep-alive switch and waits until the listen settings follow it (they hear of it on
// the blocking pool).
void switchKeepAlive(bool disable) {
  if (disable == keepalive::DisableKeepAlive()) return;
  const uint64_t before = settingsVersion();
  keepalive::SetDisableKeepAlive(disable);
  for (int i = 0; i < 500 && settingsVersion() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The acceptor sets Nagle's algorithm and the keep-alive settings once on the listening socket;
// every accepted socket must still have them as if set on it, also after the keep-alive switch
// changed under a running listener (then the listener's inherited settings are stale), and the
// addresses the acceptor hands over (from accept and the bound address) must be the socket's own.
TEST(TCPAcceptorTest, AcceptedSocketsHaveTheListenSettingsAndTheirAddresses) {
  struct Seen {
    int keepAlive = -1, idle = -1, noDelay = -1, fileFlags = 0, fdFlags = 0;
    NetAddr local, remote;
    bool addrsMatch = false;
  };
  auto seen = std::make_shared<std::pair<std::mutex, Seen>>();
  const bool wasDisabled = keepalive::DisableKeepAlive();
  switchKeepAlive(false);  // the listener starts with keep-alive on
  auto acc = PlainListen("127.0.0.1:0");
  ASSERT_TRUE(acc) << acc.error().Message();
  const uint16_t port = acc->local_endpoint().port();
  auto a = TCPAcceptor::Start(std::move(*acc), [seen](net::ConnPtr c) -> Task<> {
    int fd = c->NativeHandle();
    sockaddr_storage l{}, r{};
    socklen_t ll = sizeof l, rl = sizeof r;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&r), &rl);
    {
      std::lock_guard lk(seen->first);
      auto& s = seen->second;
      s.keepAlive = intOption(fd, SOL_SOCKET, SO_KEEPALIVE);
      s.idle = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
      s.noDelay = intOption(fd, IPPROTO_TCP, TCP_NODELAY);
      s.fileFlags = ::fcntl(fd, F_GETFL);
      s.fdFlags = ::fcntl(fd, F_GETFD);
      s.local = c->LocalAddr();
      s.remote = c->RemoteAddr();
      auto port = [](const sockaddr_storage& a) { return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port); };
      s.addrsMatch = s.local.ap.port == port(l) && s.remote.ap.port == port(r) &&
                     s.local.ap.addr.String() == "127.0.0.1" && s.remote.ap.addr.String() == "127.0.0.1";
    }
    (void)co_await c->Write(net::nettest::Bytes("ok"));
    (void)c->Close();
  });
  const int idleSeconds =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count());
  // The switch as each step leaves it before a client connects: as the listener started (the
  // sockets inherit), switched off, switched on again.
  for (bool disable : {false, true, false}) {
    SCOPED_TRACE(disable ? "keep-alive switched off" : "keep-alive on");
    switchKeepAlive(disable);
    EXPECT_EQ(fetch(port), "ok");
    std::lock_guard lk(seen->first);
    const auto& s = seen->second;
    EXPECT_EQ(s.noDelay, 1);
    EXPECT_EQ(s.keepAlive, disable ? 0 : 1);
    if (!disable) EXPECT_EQ(s.idle, idleSeconds > 0 ? idleSeconds : 15);
    EXPECT_TRUE(s.addrsMatch) << s.local.String() << " " << s.remote.String();
    // Accepted non-blocking (the handler's write above went through the socket as Asio keeps it)
    // and not inherited by programs the core starts.
    EXPECT_TRUE(s.fileFlags & O_NONBLOCK);
    EXPECT_TRUE(s.fdFlags & FD_CLOEXEC);
  }
  switchKeepAlive(wasDisabled);
  a->Close();
}

}  // namespace
}  // namespace vantorel::inbound
