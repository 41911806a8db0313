// DNS queries through the tunnel's UDP path, by DIRECT, to a dnsmasq on loopback. A small
// inbound receives the clients' datagrams on a loopback socket, hands each to HandleUDPPacket
// and sends the replies back from that socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "component/resolver/resolver.h"
#include "tests/support/peers.h"
#include "tests/support/tunnel_doubles.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_nat.h"
#include "tunnel/udp_sender.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket bound on loopback; closed when the last holder lets go.
struct Socket {
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void SendTo(const std::vector<uint8_t>& b, uint16_t port) const {
    auto a = loopback(port);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram, or nothing when none arrives in time.
  std::vector<uint8_t> Recv(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::vector<uint8_t> b(2048);
    ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  int fd = -1;
};

// An A query for example.test with the given id.
std::vector<uint8_t> query(uint16_t id) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"example", "test"}) {
    q.push_back(uint8_t(strlen(label)));
    q.insert(q.end(), label, label + strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The answer to query(id): no error, one answer, 10.1.2.3 (the last record's data).
bool answers(const std::vector<uint8_t>& r, uint16_t id) {
  if (r.size() < 16 || r[0] != uint8_t(id >> 8) || r[1] != uint8_t(id)) return false;
  bool isResponse = r[2] & 0x80, noError = (r[3] & 0x0f) == 0, oneAnswer = r[6] == 0 && r[7] == 1;
  return isResponse && noError && oneAnswer &&
         std::vector<uint8_t>(r.end() - 4, r.end()) == std::vector<uint8_t>{10, 1, 2, 3};
}

// A received datagram; replies leave through the inbound's socket to the client.
class inboundPacket final : public constant::UDPPacket {
 public:
  inboundPacket(std::shared_ptr<const Socket> s, std::vector<uint8_t> data, sockaddr_in client)
      : sock_(std::move(s)), data_(std::move(data)), client_(client) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_)); }
  void Drop() override {}
  NetAddr LocalAddr() const override {
    return NetAddr::Udp({IPAddr::V4(ntohl(client_.sin_addr.s_addr)), ntohs(client_.sin_port)});
  }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr&) override {
    ssize_t n = ::sendto(sock_->fd, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client_),
                         sizeof client_);
    if (n < 0) co_return Fail(Error::FromCode(error_code(errno, boost::system::generic_category())));
    co_return size_t(n);
  }

 private:
  std::shared_ptr<const Socket> sock_;
  std::vector<uint8_t> data_;
  sockaddr_in client_;
};

// A packet handed to the tunnel by the test itself; counts its releases.
class countedPacket final : public constant::UDPPacket {
 public:
  countedPacket(uint16_t clientPort, std::atomic<int>& drops) : client_(clientPort), drops_(drops) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_)); }
  void Drop() override { drops_.fetch_add(1); }
  NetAddr LocalAddr() const override { return NetAddr::Udp({IPAddr::V4(INADDR_LOOPBACK), client_}); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }

 private:
  std::vector<uint8_t> data_ = query(1);
  uint16_t client_;
  std::atomic<int>& drops_;
};

// Forwards every datagram it receives to one target through the tunnel.
class Inbound {
 public:
  Inbound(tunnel::TunnelPtr t, uint16_t targetPort)
      : t_(std::move(t)), target_(targetPort), sock_(std::make_shared<Socket>()), thread_([this] { run(); }) {}
  ~Inbound() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return sock_->Port(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{sock_->fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::vector<uint8_t> b(2048);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock_->fd, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      b.resize(size_t(n));
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->Type = constant::Type::SOCKS5;
      m->SrcIP = IPAddr::V4(ntohl(from.sin_addr.s_addr));
      m->SrcPort = ntohs(from.sin_port);
      m->DstIP = IPAddr::V4(INADDR_LOOPBACK);
      m->DstPort = target_;
      t_->HandleUDPPacket(std::make_shared<inboundPacket>(sock_, std::move(b), from), m);
    }
  }

  tunnel::TunnelPtr t_;
  uint16_t target_;
  std::shared_ptr<Socket> sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UDPE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns_) << dns_.skipReason;
    auto direct = testing::NewDirect();
    t_->UpdateProxies({{"DIRECT", testing::AsProxy(direct)}}, {});
    t_->SetMode(tunnel::TunnelMode::Rule);
    t_->SetStatus(tunnel::TunnelStatus::Running);
  }
  void TearDown() override {
    tunnel::SetUDPIdleTimeout(tunnel::kUDPIdleTimeout);
    // End what is left, so no flow outlives the test.
    for (auto& key : keys_) {
      auto [s, loaded] = t_->NatTable()->GetOrCreate(key, [] { return nullptr; });
      if (s) s->Close();
      if (!loaded) t_->NatTable()->Delete(key);  // only looked
    }
    waitFlows(0);
  }
  int64_t flows() { return static_cast<tunnel::FlowTable&>(*t_->NatTable()).Size(); }
  bool waitFlows(int64_t n) {
    for (int i = 0; i < 1000 && flows() != n; ++i) std::this_thread::sleep_for(10ms);
    return flows() == n;
  }
  void remember(const Socket& client) { keys_.push_back("127.0.0.1:" + std::to_string(client.Port())); }
  // Asks until answered (a dropped datagram is asked again, as resolvers do).
  bool ask(const Socket& client, uint16_t id) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      client.SendTo(query(id), inbound_.Port());
      for (auto r = client.Recv(1s); !r.empty(); r = client.Recv(1s)) {
        if (answers(r, id)) return true;
      }
    }
    return false;
  }

  testing::Peer dns_ = testing::StartDnsmasq({"--address=/example.test/10.1.2.3"});
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>();
  Inbound inbound_{t_, dns_.port};
  std::vector<std::string> keys_;
};

TEST_F(UDPE2E, QueriesAreAnsweredAndIdleFlowsClose) {
  tunnel::SetUDPIdleTimeout(300ms);
  Socket client;
  remember(client);
  ASSERT_TRUE(ask(client, 7));
  ASSERT_TRUE(ask(client, 8));  // same flow
  // No traffic: the flow ends on its own; the next query starts a new one.
  EXPECT_TRUE(waitFlows(0));
  ASSERT_TRUE(ask(client, 9));
  EXPECT_EQ(flows(), 1);
  EXPECT_TRUE(waitFlows(0));
}

// While a flow's dial hangs, the caller is never held: the queues fill and further packets are
// dropped. When the dial fails, every packet has been released exactly once and the flow is gone.
TEST_F(UDPE2E, HangingDialNeverHoldsTheCaller) {
  auto [gate, release] = WithCancel(Context::Background());
  auto hanging = std::make_shared<testing::TestAdapter>("DIRECT", constant::AdapterType::Direct);
  hanging->supportUDP = true;
  hanging->listen = [gate](const Context&, const constant::Metadata&) -> Task<Result<constant::PacketConnPtr>> {
    auto waiting = gate.Wait();
    co_await std::move(waiting);
    co_return Fail(resolver::ErrIPNotFound());  // ends the retries at once
  };
  t_->UpdateProxies({{"DIRECT", testing::AsProxy(hanging)}}, {});

  constexpr int kPackets = 5000;
  std::atomic<int> drops{0};
  Socket client;  // only lends its port
  remember(client);
  for (int i = 0; i < kPackets; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = IPAddr::V4(INADDR_LOOPBACK);
    m->SrcPort = client.Port();
    m->DstIP = IPAddr::V4(INADDR_LOOPBACK);
    m->DstPort = dns_.port;
    t_->HandleUDPPacket(std::make_shared<countedPacket>(client.Port(), drops), m);
  }
  // At most a worker queue (64), a flow queue (128) and the packet in the worker's hand wait.
  EXPECT_GE(drops.load(), kPackets - 64 - 128 - 1);
  EXPECT_LT(drops.load(), kPackets);  // the flow's queue holds the first ones
  EXPECT_TRUE(waitFlows(1));
  release();
  for (int i = 0; i < 1000 && drops.load() < kPackets; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(drops.load(), kPackets);
  EXPECT_TRUE(waitFlows(0));
}

TEST_F(UDPE2E, ThousandFlowsAtOnce) {
  constexpr size_t kFlows = 1000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4 * kFlows) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4 * kFlows);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 3 * kFlows) GTEST_SKIP() << "too few file descriptors allowed";

  std::vector<std::unique_ptr<Socket>> clients;
  for (size_t i = 0; i < kFlows; ++i) {
    clients.push_back(std::make_unique<Socket>());
    remember(*clients.back());
  }
  std::vector<bool> answered(kFlows);
  size_t left = kFlows;
  // Every client asks at once; unanswered ones ask again after a second (queues drop under
  // load by design), for at most a minute.
  for (int round = 0; round < 60 && left > 0; ++round) {
    for (size_t i = 0; i < kFlows; ++i) {
      if (!answered[i]) clients[i]->SendTo(query(uint16_t(i)), inbound_.Port());
    }
    auto until = std::chrono::steady_clock::now() + 1s;
    while (left > 0 && std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> fds;
      std::vector<size_t> idx;
      for (size_t i = 0; i < kFlows; ++i) {
        if (!answered[i]) {
          fds.push_back({clients[i]->fd, POLLIN, 0});
          idx.push_back(i);
        }
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t k = 0; k < fds.size(); ++k) {
        if (!(fds[k].revents & POLLIN)) continue;
        auto r = clients[idx[k]]->Recv(0ms);
        if (answers(r, uint16_t(idx[k]))) {
          answered[idx[k]] = true;
          --left;
        }
      }
    }
  }
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(flows(), int64_t(kFlows));  // one flow per client, all still open
}

}  // namespace
}  // namespace vantorel
