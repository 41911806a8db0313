#pragma once
// A Hysteria (version 1) server for tests and benchmarks, written from the protocol's wire layout
// on the engine's QUIC server: ALPN "hysteria", the hello with granted rates (and Brutal towards
// the client at the client's download rate), TCP requests relayed to 127.0.0.1 at the port they
// name, UDP sessions whose datagrams (fragments reassembled) go to the address they name and
// whose answers come back addressed by sender, fragmented when too large. Optional: XPlus or
// wechat-video on every socket, and several ports (for port hopping) that all feed one listener.
// Header-only; it runs on its own I/O thread.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "component/ca/test_certs.h"
#include "component/tls/server.h"
#include "protocol/hysteria/conns/udp.h"
#include "protocol/hysteria/conns/wechat.h"
#include "protocol/hysteria/core/protocol.h"
#include "transport/congestion/brutal.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/quic.h"

namespace vantorel::testing {

struct HysteriaServerOptions {
  std::string Auth = "hysteria auth";
  std::string Obfs;              // XPlus key; empty: none
  std::string Protocol = "udp";  // or "wechat-video"
  int Ports = 1;                 // sockets on consecutive free ports
  uint64_t MaxSendBPS = 0;       // 0: grant what the client asks
  uint64_t MaxRecvBPS = 0;
  uint16_t RefusePort = 0;                     // TCP requests for this port are refused
  bool Brutal = true;                          // send towards the client with Brutal at its download rate
  std::chrono::milliseconds CloseUDPAfter{0};  // the server ends each UDP session then; 0: never
  // Where the server's own sockets come from (a relay in front of it in benchmarks); default:
  // loopback.
  std::function<std::shared_ptr<net::UdpConn>(asio::any_io_executor)> Socket;
};

namespace hysteria_detail {

// Several sockets as one packet connection: reads from any, writes to a peer through the socket
// that last heard from it.
class MultiSocket final : public net::PacketConn, public std::enable_shared_from_this<MultiSocket> {
 public:
  MultiSocket(asio::any_io_executor ex, std::vector<net::PacketConnPtr> socks)
      : ex_(ex), socks_(std::move(socks)), queue_(std::make_shared<Channel<std::pair<net::Packet, size_t>>>(ex, 4096)) {
    for (size_t i = 0; i < socks_.size(); ++i) {
      auto s = socks_[i];
      auto q = queue_;
      Spawn(ex, [s, q, i]() -> Task<> {
        for (;;) {
          auto r = co_await s->WaitReadFrom();
          if (!r) co_return;
          (void)q->TrySend(std::pair{std::move(*r), i});
        }
      });
    }
  }
  Task<Result<net::Packet>> WaitReadFrom() override {
    auto q = queue_;
    auto p = co_await q->Receive();
    if (!p) co_return Fail(net::ErrClosed());
    {
      std::lock_guard lk(mu_);
      route_[p->first.from.String() + "/" + std::to_string(p->second)] = p->second;
      route_[p->first.from.String()] = p->second;
    }
    co_return std::move(p->first);
  }
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await WaitReadFrom();
    if (!p) co_return Fail(p.error());
    size_t n = std::min(b.size(), p->data.Len());
    if (n) std::memcpy(b.data(), p->data.Bytes().data(), n);
    co_return std::pair{n, p->from};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    size_t i = 0;
    {
      std::lock_guard lk(mu_);
      auto it = route_.find(to.String());
      if (it != route_.end()) i = it->second;
    }
    auto s = socks_[i];
    co_return co_await s->WriteTo(b, to);
  }
  // Distinct (sender, socket) pairs heard from.
  size_t Peers() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [k, v] : route_) n += k.find('/') != std::string::npos;
    return n;
  }
  Result<void> Close() override {
    for (auto& s : socks_) (void)s->Close();
    queue_->Close();
    return {};
  }
  NetAddr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::vector<net::PacketConnPtr> socks_;
  std::shared_ptr<Channel<std::pair<net::Packet, size_t>>> queue_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> route_;
};

}  // namespace hysteria_detail

class HysteriaServer {
 public:
  explicit HysteriaServer(HysteriaServerOptions o = {}) : opt_(std::move(o)) {
    ca_ = ca::testing::MakeCert("Hysteria Test CA", "", nullptr, true);
    leaf_ = ca::testing::MakeCert("hysteria.test", "DNS:hysteria.test,IP:127.0.0.1", &ca_, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf_.cert};
    kp->Leaf = leaf_.cert;
    kp->PrivateKey = leaf_.key;
    auto tlsConfig = std::make_shared<tls::ServerConfig>();
    tlsConfig->Certificate = kp;
    tlsConfig->NextProtos = {"hysteria"};
    auto qc = std::make_shared<quic::Config>();
    qc->EnableDatagrams = true;
    qc->KeepAlivePeriod = std::chrono::seconds(10);
    qc->MaxIdleTimeout = std::chrono::seconds(60);
    qc->InitialStreamReceiveWindow = qc->MaxStreamReceiveWindow = 15728640;
    qc->InitialConnectionReceiveWindow = qc->MaxConnectionReceiveWindow = 67108864;

    auto ex = io_.io.get_executor();
    std::vector<net::PacketConnPtr> socks;
    hysteria::obfs::ObfuscatorPtr ob;
    if (!opt_.Obfs.empty()) ob = std::make_shared<hysteria::obfs::XPlusObfuscator>(std::string_view(opt_.Obfs));
    for (int i = 0; i < std::max(1, opt_.Ports); ++i) {
      auto raw = opt_.Socket ? opt_.Socket(ex) : quic::iotest::LoopbackUdp(ex);
      ports_.push_back(raw->LocalAddr().ap.port);
      net::PacketConnPtr s = raw;
      if (opt_.Protocol == "wechat-video") {
        s = std::make_shared<hysteria::conns::ObfsWeChatUDPConn>(
            s, ob ? ob : std::make_shared<hysteria::obfs::DummyObfuscator>());
      } else if (ob) {
        s = std::make_shared<hysteria::conns::ObfsUDPConn>(s, ob);
      }
      socks.push_back(s);
    }
    net::PacketConnPtr pc = socks[0];
    if (socks.size() > 1) pc = multi_ = std::make_shared<hysteria_detail::MultiSocket>(ex, socks);
    auto l = quic::Listen(pc, tlsConfig, qc);
    if (!l) return;
    listener_ = *l;
    Spawn(ex, acceptLoop(listener_, state_, opt_));
  }
  ~HysteriaServer() {
    if (listener_) (void)listener_->Close();
  }

  bool Ok() const { return listener_ != nullptr; }
  uint16_t Port() const { return ports_.at(0); }
  // "p1,p2,..." of every port.
  std::string PortList() const {
    std::string s;
    for (auto p : ports_) s += (s.empty() ? "" : ",") + std::to_string(p);
    return s;
  }
  const std::string& CaPem() const { return ca_.certPEM; }
  // Application close codes the clients sent, in order.
  std::vector<uint64_t> CloseCodes() const {
    std::lock_guard lk(state_->mu);
    return state_->closeCodes;
  }
  // Client addresses seen on QUIC connections (changes with hops).
  size_t Connections() const { return state_->connections.load(); }
  // The largest UDP message (reassembled) that reached a session, in bytes.
  size_t LargestUDP() const { return state_->largestUDP.load(); }
  // Fragments received, and datagrams whose message id contradicts their fragment count (an id
  // on a whole message, none on a fragment).
  size_t FragmentsReceived() const { return state_->fragments.load(); }
  size_t BadMessageIDs() const { return state_->badIDs.load(); }
  // Distinct client addresses (socket and port pairs) the sockets heard from, with several ports.
  size_t PeersSeen() const { return multi_ ? multi_->Peers() : 0; }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<uint64_t> closeCodes;
    std::atomic<size_t> connections{0};
    std::atomic<size_t> largestUDP{0};
    std::atomic<size_t> fragments{0};
    std::atomic<size_t> badIDs{0};
  };
  // One connection's UDP sessions: id -> the session's socket.
  struct Sessions {
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<net::UdpConn>> byID;
    uint32_t next = 1;
  };

  static Task<> acceptLoop(quic::ListenerPtr l, std::shared_ptr<State> st, HysteriaServerOptions opt) {
    const Context bg = Context::Background();
    for (;;) {
      auto c = co_await l->Accept(bg);
      if (!c) co_return;
      st->connections++;
      auto conn = *c;
      Spawn(conn->Executor(), serveConn(conn, st, opt));
    }
  }

  static Task<> serveConn(quic::ConnectionPtr conn, std::shared_ptr<State> st, HysteriaServerOptions opt) {
    const Context bg = Context::Background();
    // Record the close code the client ends the connection with.
    Spawn(conn->Executor(), [conn, st]() -> Task<> {
      co_await conn->Ctx().Wait();
      auto err = conn->Ctx().Err();
      if (!err) co_return;
      if (const auto* a = err->As<quic::ApplicationError>(); a && a->Remote) {
        std::lock_guard lk(st->mu);
        st->closeCodes.push_back(a->Code);
      }
    });
    auto control = co_await conn->AcceptStream(bg);
    if (!control) co_return;
    auto ctl = *control;
    auto hello = co_await hysteria::core::ReadClientHello(*ctl);
    if (!hello) {
      (void)conn->CloseWithError(1, "protocol error");
      co_return;
    }
    const std::string auth(reinterpret_cast<const char*>(hello->Auth.data()), hello->Auth.size());
    hysteria::core::ServerHello sh;
    sh.OK = auth == opt.Auth;
    sh.SendBPS = opt.MaxSendBPS && opt.MaxSendBPS < hello->RecvBPS ? opt.MaxSendBPS : hello->RecvBPS;
    sh.RecvBPS = opt.MaxRecvBPS && opt.MaxRecvBPS < hello->SendBPS ? opt.MaxRecvBPS : hello->SendBPS;
    if (!sh.OK) sh.Message = "wrong password";
    if (sh.OK && opt.Brutal && sh.SendBPS > 0) {
      auto brutal = std::make_unique<congestion::brutal::BrutalSender>(sh.SendBPS);
      brutal->SetMaxDatagramSize(1252);
      conn->SetCongestionControl(std::move(brutal));
    }
    auto w = co_await hysteria::core::WriteServerHello(*ctl, sh);
    if (!w || !sh.OK) {
      // The client closes the connection after a refusal; keep the stream until then.
      co_await conn->Ctx().Wait();
      co_return;
    }
    auto sessions = std::make_shared<Sessions>();
    Spawn(conn->Executor(), datagrams(conn, sessions, st));
    for (;;) {
      auto s = co_await conn->AcceptStream(bg);
      if (!s) break;
      Spawn(conn->Executor(), serveStream(conn, *s, sessions, opt));
    }
    (void)ctl;
  }

  static Task<> serveStream(quic::ConnectionPtr conn, quic::StreamPtr s, std::shared_ptr<Sessions> sessions,
                            HysteriaServerOptions opt) {
    auto req = co_await hysteria::core::ReadClientRequest(*s);
    if (!req) {
      (void)s->Close();
      co_return;
    }
    if (!req->UDP) {
      if (req->Port == opt.RefusePort && opt.RefusePort != 0) {
        hysteria::core::ServerResponse no{false, 0, "port " + std::to_string(req->Port) + " is refused"};
        (void)co_await hysteria::core::WriteServerResponse(*s, no);
        (void)s->Close();
        co_return;
      }
      asio::ip::tcp::socket sock(s->Executor());
      asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), req->Port);
      auto [ec] = co_await sock.async_connect(to, kUseTuple);
      hysteria::core::ServerResponse resp{!ec, 0, ec ? ec.message() : ""};
      auto w = co_await hysteria::core::WriteServerResponse(*s, resp);
      if (ec || !w) {
        (void)s->Close();
        co_return;
      }
      co_await net::Relay(s, net::TcpConn::New(std::move(sock)));
      co_return;
    }
    auto sock = quic::iotest::LoopbackUdp(s->Executor());
    uint32_t id = 0;
    {
      std::lock_guard lk(sessions->mu);
      id = sessions->next++;
      sessions->byID[id] = sock;
    }
    hysteria::core::ServerResponse ok{true, id, ""};
    auto w = co_await hysteria::core::WriteServerResponse(*s, ok);
    if (w) {
      Spawn(s->Executor(), answers(conn, sock, id));
      if (opt.CloseUDPAfter.count() > 0) {
        Spawn(s->Executor(), [s, after = opt.CloseUDPAfter]() -> Task<> {
          asio::steady_timer t(s->Executor(), after);
          co_await t.async_wait(kUseTuple);
          s->CancelRead(0);
          (void)s->Close();
        });
      }
      std::byte b[1024];
      for (;;) {
        auto r = co_await s->Read(b);
        if (!r) break;
      }
    }
    {
      std::lock_guard lk(sessions->mu);
      sessions->byID.erase(id);
    }
    (void)sock->Close();
    (void)s->Close();
  }

  // Answers to one session's socket go back as messages from their sender.
  static Task<> answers(quic::ConnectionPtr conn, std::shared_ptr<net::UdpConn> sock, uint32_t id) {
    std::vector<std::byte> b(65535);
    uint16_t msgID = 1;
    for (;;) {
      auto r = co_await sock->ReadFrom(b);
      if (!r) co_return;
      hysteria::core::UDPMessage m;
      m.SessionID = id;
      m.Host = r->second.ap.addr.String();
      m.Port = r->second.ap.port;
      m.Data = std::span(b).first(r->first);
      auto wire = m.Pack();
      if (!wire) continue;
      auto sent = co_await conn->SendDatagram(*wire);
      if (sent) continue;
      const auto* tl = sent.error().As<quic::DatagramTooLargeError>();
      if (!tl) co_return;
      m.MsgID = msgID++;
      if (msgID == 0) msgID = 1;
      auto frags = hysteria::core::FragUDPMessage(size_t(tl->MaxDatagramPayloadSize), m);
      if (!frags) continue;
      for (const auto& f : *frags) {
        auto fw = f.Pack();
        if (fw) (void)co_await conn->SendDatagram(*fw);
      }
    }
  }

  static Task<> datagrams(quic::ConnectionPtr conn, std::shared_ptr<Sessions> sessions, std::shared_ptr<State> st) {
    const Context bg = Context::Background();
    hysteria::core::Defragger defrag;
    for (;;) {
      auto d = co_await conn->ReceiveDatagram(bg);
      if (!d) co_return;
      hysteria::core::UDPMessage m;
      if (!m.Unpack(d->Bytes())) continue;
      if (m.FragCount > 1) st->fragments++;
      if ((m.FragCount > 1) == (m.MsgID == 0)) st->badIDs++;
      auto done = defrag.Feed(std::move(m));
      if (!done) continue;
      std::shared_ptr<net::UdpConn> sock;
      {
        std::lock_guard lk(sessions->mu);
        auto it = sessions->byID.find(done->SessionID);
        if (it != sessions->byID.end()) sock = it->second;
      }
      if (!sock) continue;
      size_t seen = st->largestUDP.load();
      while (done->Data.size() > seen && !st->largestUDP.compare_exchange_weak(seen, done->Data.size())) {
      }
      auto ip = IPAddr::Parse(done->Host == "localhost" ? "127.0.0.1" : done->Host);
      if (!ip) continue;
      const NetAddr to = NetAddr::Udp(AddrPort{*ip, done->Port});
      (void)co_await sock->WriteTo(done->Data, to);
    }
  }

  HysteriaServerOptions opt_;
  quic::iotest::IoThread io_;
  quic::ListenerPtr listener_;
  std::shared_ptr<hysteria_detail::MultiSocket> multi_;
  std::vector<uint16_t> ports_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ca::testing::TestCert ca_, leaf_;
};

}  // namespace vantorel::testing
