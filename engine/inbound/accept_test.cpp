#include "inbound/accept.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/asio.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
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

}  // namespace
}  // namespace vantorel::inbound
