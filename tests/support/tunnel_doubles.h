#pragma once
// Stand-ins for the tunnel's tests and benchmark: a loop thread, a loopback echo server, an
// outbound connection with a chain, a DIRECT outbound over the system dialer, a configurable
// outbound (groups, "Pass", failing dials, lazy handshakes) and a rule with a match function.
// Header-only: the includer links the engine areas these use.

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "adapter/proxy.h"
#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "constant/rule.h"

namespace vantorel::testing {

// An io_context run by a thread of its own until destroyed.
class TestLoop {
 public:
  TestLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~TestLoop() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& Io() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  // Runs the coroutine on the loop and waits for its result.
  template <class F>
  auto Run(F&& f) {
    return asio::co_spawn(io_, std::forward<F>(f), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Echoes every accepted connection on loopback until Close; Close ends the connections still
// open (a peer that keeps its side open must not hold the loop) and waits for the accept loop.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io) : acc_(io) {
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acc_.open(ep.protocol());
    acc_.set_option(asio::socket_base::reuse_address(true));
    acc_.bind(ep);
    acc_.listen(1024);
    port_ = acc_.local_endpoint().port();
    done_ = asio::co_spawn(io, acceptLoop(), asio::use_future);
  }
  ~EchoServer() { Close(); }
  uint16_t Port() const { return port_; }
  void Close() {
    if (closed_.exchange(true)) return;
    asio::post(acc_.get_executor(), [this] {
      acc_.close();
      error_code ig;
      for (auto& w : open_) {
        if (auto s = w.lock()) s->close(ig);
      }
    });
    done_.wait();
  }

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kUseTuple);
      if (ec) co_return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      std::erase_if(open_, [](const auto& w) { return w.expired(); });
      open_.push_back(sock);
      asio::co_spawn(acc_.get_executor(), echo(sock), asio::detached);
    }
  }
  static Task<void> echo(std::shared_ptr<asio::ip::tcp::socket> s) {
    std::array<char, 16384> b;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(b), kUseTuple);
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(*s, asio::buffer(b.data(), n), kUseTuple);
      if (wec) break;
      (void)m;
    }
    error_code ig;
    s->close(ig);
  }

  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::future<void> done_;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> open_;  // on the loop's thread only
};

// An outbound connection over a plain connection: forwards everything, keeps the chain.
class ChainConn final : public constant::Conn {
 public:
  ChainConn(net::ConnPtr c, std::string remote, bool needHandshake = false)
      : conn_(std::move(c)), remote_(std::move(remote)), needHandshake_(needHandshake) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override { return conn_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    written_ += b.size();
    needHandshake_ = false;
    return conn_->Write(b);
  }
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return !needHandshake_; }
  bool NeedHandshake() const override { return needHandshake_; }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return remote_; }

  // Bytes written through this wrapper (the early data, when the relay steps past it later).
  size_t Written() const { return written_; }

 private:
  net::ConnPtr conn_;
  std::string remote_;
  bool needHandshake_;
  size_t written_ = 0;
  constant::Chain chain_;
};

// An outbound packet connection over a plain one: forwards everything, keeps the chain, and
// resolves a host with the default resolver.
class ChainPacketConn final : public constant::PacketConn {
 public:
  explicit ChainPacketConn(net::PacketConnPtr c) : conn_(std::move(c)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return conn_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    return conn_->WriteTo(b, to);
  }
  Task<Result<net::Packet>> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return conn_.get(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& m) override {
    if (m.Host.empty() || m.DstIP.IsValid()) co_return Result<void>{};
    std::string host = m.Host;
    auto resolving = resolver::ResolveIPWithResolver(ctx, host, resolver::DefaultResolver());
    auto ip = co_await std::move(resolving);
    if (!ip) co_return Fail(ip.error());
    m.DstIP = ip->Unmap();
    co_return Result<void>{};
  }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  net::PacketConnPtr conn_;
  constant::Chain chain_;
};

// Echoes every datagram on loopback until destroyed (on the loop's thread or after it stopped).
class UDPEchoServer {
 public:
  explicit UDPEchoServer(asio::io_context& io)
      : sock_(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = sock_.local_endpoint().port();
    done_ = asio::co_spawn(io, loop(), asio::use_future);
  }
  ~UDPEchoServer() {
    asio::post(sock_.get_executor(), [this] {
      error_code ig;
      sock_.close(ig);
    });
    done_.wait();
  }
  uint16_t Port() const { return port_; }

 private:
  Task<void> loop() {
    std::vector<char> b(65535);  // any datagram UDP carries comes back whole
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(b), from, kUseTuple);
      if (ec == asio::error::operation_aborted || !sock_.is_open()) co_return;
      if (ec) continue;
      auto [wec, m] = co_await sock_.async_send_to(asio::buffer(b.data(), n), from, kUseTuple);
      (void)wec;
      (void)m;
    }
  }
  asio::ip::udp::socket sock_;
  uint16_t port_ = 0;
  std::future<void> done_;
};

// The destination of a metadata record as host:port text (the address when Host is empty).
inline std::string DialAddress(const constant::Metadata& m) {
  return JoinHostPort(m.Host.empty() ? m.DstIP.String() : m.Host, std::to_string(m.DstPort));
}

// An outbound whose behaviour the test chooses.
class TestAdapter : public constant::ProxyAdapter {
 public:
  using DialFn = std::function<Task<Result<constant::ConnPtr>>(const Context&, const constant::Metadata&)>;
  using ListenFn = std::function<Task<Result<constant::PacketConnPtr>>(const Context&, const constant::Metadata&)>;

  TestAdapter(std::string name, constant::AdapterType type) : name_(std::move(name)), type_(type) {}

  // Dials through the system dialer, like the Direct outbound; needHandshake makes the
  // connection ask for the client's first bytes.
  static DialFn SystemDial(bool needHandshake = false) {
    return [needHandshake](const Context& ctx, const constant::Metadata& m) -> Task<Result<constant::ConnPtr>> {
      std::string address = DialAddress(m);
      std::string network = "tcp";
      auto dialing = dialer::DialContext(ctx, network, address);
      auto c = co_await std::move(dialing);
      if (!c) co_return Fail(c.error());
      constant::ConnPtr out = std::make_shared<ChainConn>(std::move(*c), address, needHandshake);
      co_return out;
    };
  }

  // Opens a packet socket through the system dialer, like the Direct outbound.
  static ListenFn SystemListen() {
    return [](const Context& ctx, const constant::Metadata& m) -> Task<Result<constant::PacketConnPtr>> {
      std::string network = "udp";
      std::string address;
      auto listening = dialer::ListenPacket(ctx, network, address, m.AddrPort());
      auto c = co_await std::move(listening);
      if (!c) co_return Fail(c.error());
      constant::PacketConnPtr out = std::make_shared<ChainPacketConn>(std::move(*c));
      co_return out;
    };
  }

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& m) override {
    dials.fetch_add(1);
    if (!dial) co_return Fail(Error::New("no dial"));
    auto dialing = dial(ctx, m);
    auto c = co_await std::move(dialing);
    if (c) (*c)->AppendToChains(*this);
    co_return c;
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx, const constant::Metadata& m) override {
    if (!listen) co_return Fail(Error::New("no udp"));
    auto listening = listen(ctx, m);
    auto c = co_await std::move(listening);
    if (c) (*c)->AppendToChains(*this);
    co_return c;
  }
  Result<boost::json::object> MarshalJSON() const override {
    boost::json::object o;
    o["type"] = std::string(constant::String(type_));
    return o;
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return supportUDP; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return member; }

  DialFn dial;
  ListenFn listen;
  constant::ProxyPtr member;  // a group's current member
  bool supportUDP = false;
  std::atomic<int> dials{0};

 private:
  std::string name_;
  constant::AdapterType type_;
};

inline constant::ProxyPtr AsProxy(std::shared_ptr<TestAdapter> a) {
  return std::make_shared<adapter::Proxy>(std::move(a));
}

// "DIRECT" over the system dialer.
inline std::shared_ptr<TestAdapter> NewDirect(bool needHandshake = false) {
  auto a = std::make_shared<TestAdapter>("DIRECT", constant::AdapterType::Direct);
  a->dial = TestAdapter::SystemDial(needHandshake);
  a->listen = TestAdapter::SystemListen();
  a->supportUDP = true;
  return a;
}

// A selector group that dials through its member and adds its own name to the chain.
inline std::shared_ptr<TestAdapter> NewGroup(std::string name, constant::ProxyPtr member) {
  auto a = std::make_shared<TestAdapter>(std::move(name), constant::AdapterType::Selector);
  a->member = member;
  a->dial = [member](const Context& ctx, const constant::Metadata& m) -> Task<Result<constant::ConnPtr>> {
    auto dialing = member->DialContext(ctx, m);
    co_return co_await std::move(dialing);
  };
  return a;
}

// A rule whose match is a function of the metadata; it may ask for look-ups through the helper.
class TestRule final : public constant::Rule {
 public:
  using MatchFn = std::function<bool(constant::Metadata&, const constant::RuleMatchHelper&)>;
  TestRule(constant::RuleType type, std::string payload, std::string adapter, MatchFn fn)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)), fn_(std::move(fn)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    calls.fetch_add(1);
    if (fn_(m, helper)) return {true, adapter_};
    return {};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

  std::atomic<int> calls{0};

 private:
  constant::RuleType type_;
  std::string payload_;
  std::string adapter_;
  MatchFn fn_;
};

// DOMAIN-SUFFIX over RuleHost.
inline std::shared_ptr<TestRule> DomainSuffixRule(std::string suffix, std::string adapter) {
  return std::make_shared<TestRule>(constant::RuleType::DomainSuffix, suffix, std::move(adapter),
                                    [suffix](constant::Metadata& m, const constant::RuleMatchHelper&) {
                                      const auto& h = m.RuleHost();
                                      return h == suffix || (h.size() > suffix.size() && h.ends_with("." + suffix));
                                    });
}

// IP-CIDR for one IPv4 prefix given as "a.b.c.d/n"; asks for the address when there is none.
inline std::shared_ptr<TestRule> IPCIDRRule(std::string prefix, std::string adapter) {
  auto slash = prefix.find('/');
  auto base = IPAddr::Parse(prefix.substr(0, slash))->Bytes();
  int bits = std::stoi(prefix.substr(slash + 1));
  return std::make_shared<TestRule>(constant::RuleType::IPCIDR, prefix, std::move(adapter),
                                    [base, bits](constant::Metadata& m, const constant::RuleMatchHelper& helper) {
                                      if (!m.DstIP.IsValid() && helper.ResolveIP) helper.ResolveIP();
                                      if (!m.DstIP.IsValid() || !m.DstIP.Is4()) return false;
                                      auto b = m.DstIP.Bytes();
                                      for (int i = 0; i < bits; ++i) {
                                        int byte = i / 8, bit = 7 - i % 8;
                                        if (((b[byte] >> bit) & 1) != ((base[byte] >> bit) & 1)) return false;
                                      }
                                      return true;
                                    });
}

// MATCH: every connection.
inline std::shared_ptr<TestRule> MatchRule(std::string adapter) {
  return std::make_shared<TestRule>(constant::RuleType::Match, "", std::move(adapter),
                                    [](constant::Metadata&, const constant::RuleMatchHelper&) { return true; });
}

}  // namespace vantorel::testing
