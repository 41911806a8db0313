// The WireGuard client bind's batches against plain loopback UDP sockets: the reserved bytes go out
// in every datagram of a batch (per endpoint where set) and are zeroed in every datagram taken in a
// batch, whose senders and bytes stay each datagram's own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <vector>

#include "common/asio.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "protocol/wireguard/bind.h"

namespace vantorel::protocol::wireguard {
namespace {

// A UDP socket on 127.0.0.1 playing the server.
struct LoopPeer {
  // The descriptor belongs to this object for its lifetime. Field initializers run before the
  // constructor body, so the socket already exists when the body binds it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  AddrPort addr;
  LoopPeer() {
    // The port stays zero here, so the kernel picks a free one. getsockname then overwrites this
    // struct with the real port, which addr takes in host byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    addr = AddrPort{IPAddr::V4({127, 0, 0, 1}), ntohs(a.sin_port)};
  }
  ~LoopPeer() { ::close(fd); }
  // The next datagram and where it came from (empty after 2 s).
  std::pair<std::vector<uint8_t>, sockaddr_in> Recv() const {
    pollfd pf{fd, POLLIN, 0};
    sockaddr_in from{};
    // A timeout gives back no bytes and a zeroed sender, so a lost datagram shows as a failed
    // comparison instead of a hanging test.
    if (::poll(&pf, 1, 2000) <= 0) return {{}, from};
    std::vector<uint8_t> b(2048);
    socklen_t n = sizeof from;
    auto got = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    b.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return {b, from};
  }
  void SendTo(const sockaddr_in& to, std::vector<uint8_t> b) const {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// A datagram shaped as transport data: type 4, bytes 1-3 as given, then a marker byte.
std::vector<uint8_t> datagram(uint8_t marker, uint8_t reserved = 0) {
  return {4, reserved, reserved, reserved, marker, 0, 0, 0};
}

std::shared_ptr<ClientBind> newBind(bool connectMode, std::optional<AddrPort> to) {
  ClientBindOptions o;
  o.dialer = std::make_shared<dialer::Dialer>(dialer::NewDialer({}));
  o.connectMode = connectMode;
  o.connectAddr = to;
  // Three different non-zero values, so a missing, swapped or repeated byte shows in what the
  // server receives.
  o.reserved = {1, 2, 3};
  return std::make_shared<ClientBind>(std::move(o));
}

// Takes n datagrams in batches of up to 8.
Task<std::vector<std::pair<std::vector<uint8_t>, AddrPort>>> takeBatches(std::shared_ptr<ClientBind> b, size_t n) {
  std::vector<std::pair<std::vector<uint8_t>, AddrPort>> out;
  std::vector<uint8_t> store(8 * 2048);
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < 8; ++i) bufs.emplace_back(store.data() + i * 2048, 2048);
  std::vector<size_t> sizes(8);
  std::vector<AddrPort> from(8);
  while (out.size() < n) {
    auto op = b->ReceiveBatch(bufs, sizes, from);
    auto r = co_await std::move(op);
    if (!r) break;
    for (size_t i = 0; i < *r; ++i)
      out.emplace_back(std::vector<uint8_t>(bufs[i].begin(), bufs[i].begin() + sizes[i]), from[i]);
  }
  co_return out;
}

template <class F>
auto runOn(F f) {
  auto ex = Runtime::Default().Next();
  return asio::co_spawn(ex, f(), asio::use_future).get();
}

TEST(WireGuardClientBind, ConnectedBatchesBothWays) {
  LoopPeer server;
  auto bind = newBind(true, server.addr);
  auto got = runOn([&]() -> Task<std::vector<std::pair<std::vector<uint8_t>, AddrPort>>> {
    auto op = bind->Open(0);
    auto open = co_await std::move(op);
    // EXPECT rather than ASSERT inside the lambda: ASSERT expands to a plain return, which a
    // coroutine may not contain.
    EXPECT_TRUE(open);
    std::vector<std::vector<uint8_t>> pkts{datagram(1), datagram(2), datagram(3)};
    std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
    std::vector<AddrPort> to(3, server.addr);
    auto send = bind->SendBatch(spans, to);
    auto sent = co_await std::move(send);
    EXPECT_TRUE(sent);
    // The server answers each with reserved bytes set; all five wait in the socket at once.
    sockaddr_in client{};
    for (uint8_t i = 1; i <= 3; ++i) {
      // The packets left with zero in bytes 1-3 and must arrive with 1, 2, 3. The marker i also
      // checks that the batch kept its order.
      auto [b, from] = server.Recv();
      EXPECT_EQ(b, (std::vector<uint8_t>{4, 1, 2, 3, i, 0, 0, 0}));
      client = from;
    }
    // The answers go to the port the bind's packets came from. Their reserved bytes are 0xee, so
    // the zeroes expected below can come only from the bind.
    for (uint8_t i = 10; i < 15; ++i) server.SendTo(client, datagram(i, 0xee));
    ::usleep(50000);
    auto take = takeBatches(bind, 5);
    co_return co_await std::move(take);
  });
  // ASSERT here, since the loop below indexes five entries.
  ASSERT_EQ(got.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].first, datagram(static_cast<uint8_t>(10 + i))) << int(i);
    EXPECT_EQ(got[i].second, server.addr);
  }
  bind->Close();
}

TEST(WireGuardClientBind, UnconnectedBatchesKeepEachEndpoint) {
  LoopPeer a, b;
  auto bind = newBind(false, std::nullopt);
  // Just a gets bytes of its own; b has to fall back to the default 1, 2, 3.
  bind->SetReserved(a.addr, {9, 8, 7});
  auto got = runOn([&]() -> Task<std::vector<std::pair<std::vector<uint8_t>, AddrPort>>> {
    std::vector<std::vector<uint8_t>> pkts{datagram(1), datagram(2), datagram(3)};
    std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
    // The endpoints alternate, so a bind that used one destination or one set of reserved bytes
    // for the whole batch would fail.
    std::vector<AddrPort> to{a.addr, b.addr, a.addr};
    // No Open call comes before this, so sending has to bring up the socket itself.
    auto send = bind->SendBatch(spans, to);
    auto sent = co_await std::move(send);
    EXPECT_TRUE(sent);
    auto [a1, fromA] = a.Recv();
    auto [b1, fromB] = b.Recv();
    // Markers 1 and 3 both queue in a's own socket, so reading b in between does not disturb their
    // order.
    auto [a2, unused] = a.Recv();
    EXPECT_EQ(a1, (std::vector<uint8_t>{4, 9, 8, 7, 1, 0, 0, 0}));
    EXPECT_EQ(b1, (std::vector<uint8_t>{4, 1, 2, 3, 2, 0, 0, 0}));
    EXPECT_EQ(a2, (std::vector<uint8_t>{4, 9, 8, 7, 3, 0, 0, 0}));
    // The senders alternate as well, with different reserved bytes, so a mixed-up address or
    // buffer within a batch shows in the comparisons below.
    a.SendTo(fromA, datagram(20, 0x55));
    b.SendTo(fromB, datagram(21, 0x66));
    a.SendTo(fromA, datagram(22, 0x77));
    ::usleep(50000);
    auto take = takeBatches(bind, 3);
    co_return co_await std::move(take);
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::pair(datagram(20), a.addr));
  EXPECT_EQ(got[1], std::pair(datagram(21), b.addr));
  EXPECT_EQ(got[2], std::pair(datagram(22), a.addr));
  bind->Close();
}

}  // namespace
}  // namespace vantorel::protocol::wireguard
