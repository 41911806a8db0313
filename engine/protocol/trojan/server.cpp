#include "protocol/trojan/server.h"

#include <vector>

#include "common/log/log.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/structure/marshal.h"
#include "common/utils/uuid.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "frame/kind.h"
#include "inbound/inbound.h"
#include "inbound/listen.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/trojan/trojan.h"
#include "transport/smux/smux.h"

namespace vantorel::trojan::server {

namespace {

using vantorel::inbound::Additions;

std::string keyText(std::span<const std::byte> k) {
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

// One UDP association: the frames written back by the tunnel's tasks, one at a time.
struct Association {
  // Shared by the packets of the association, so a late reply still has its connection object
  // after the read loop in associate has ended.
  explicit Association(net::ConnPtr conn) : pc(std::make_shared<trojan::PacketConn>(std::move(conn))) {}
  std::shared_ptr<trojan::PacketConn> pc;
  net::AsyncMutex writeMu;
};

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<Association> a, std::string label, NetAddr in, buf::Buffer b,
         std::shared_ptr<std::atomic<uint64_t>> dropped)
      : a_(std::move(a)),
        label_(std::move(label)),
        in_(std::move(in)),
        buf_(std::move(b)),
        dropped_(std::move(dropped)) {}

  std::span<const std::byte> Data() const override { return buf_.Bytes(); }
  void Drop() override { buf_.Release(); }
  // The association's label: every association is a session of its own in the tunnel.
  NetAddr LocalAddr() const override {
    NetAddr a;
    a.network = "Trojan";
    a.host = label_;
    return a;
  }
  NetAddr InAddr() const override { return in_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    if (!from.IsValid()) co_return Fail(Error::New("address is invalid"));
    // A reply of exactly kMaxPacketPayload bytes is still sent. A longer one is counted and
    // refused rather than split, and before the lock, so it never waits for other writers.
    if (b.size() > trojan::kMaxPacketPayload) {
      dropped_->fetch_add(1);
      log::Debugln("[Trojan] dropped a reply of %d bytes from %s: longer than one frame", b.size(), from.String());
      co_return Fail(Errorf("trojan: reply of %d bytes is longer than one frame", b.size()));
    }
    // Nothing may return between Lock and Unlock: the mutex is released by hand, and a missed
    // Unlock would block later replies of this association.
    co_await a_->writeMu.Lock();
    auto r = co_await a_->pc->WriteTo(b, from);
    a_->writeMu.Unlock();
    co_return r;
  }

 private:
  std::shared_ptr<Association> a_;
  std::string label_;
  NetAddr in_;
  buf::Buffer buf_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
};

class Listener final : public Server, public std::enable_shared_from_this<Listener> {
 public:
  Listener(TrojanServer cfg, constant::TunnelPtr tunnel, Additions adds)
      : cfg_(std::move(cfg)), tunnel_(std::move(tunnel)), additions_(std::move(adds)) {}

  std::vector<NetAddr> AddrList() const override { return frame_ ? frame_->AddrList() : std::vector<NetAddr>{}; }
  Result<void> Close() override {
    if (!frame_) return {};
    return frame_->Close();
  }
  std::string Config() const override { return structure::JSONString(cfg_); }
  uint64_t DroppedReplies() const override { return dropped_->load(); }

  Result<void> setUp() {
    frame::ListenerConfig lc;
    lc.Tunnel = tunnel_;
    lc.Type = constant::Type::TROJAN;
    lc.Additions = additions_;
    lc.MuxOption.Padding = cfg_.MuxOption.Padding;
    lc.MuxOption.Brutal = {cfg_.MuxOption.Brutal.Enabled, cfg_.MuxOption.Brutal.Up, cfg_.MuxOption.Brutal.Down};
    auto h = frame::ListenerHandler::New(lc);
    if (!h) return Fail(h.error());
    handler_ = std::move(*h);
    for (const auto& u : cfg_.Users) {
      auto k = trojan::Key(u.Password);
      keys_[keyText(k)] = u.Username;
    }
    const auto& ss = cfg_.TrojanSSOption;
    if (ss.Enabled) {
      if (ss.Password.empty()) return Fail(Error::New("empty password"));
      auto c = shadowsocks::core::PickCipher(ss.Method.empty() ? "AES-128-GCM" : ss.Method, {}, ss.Password);
      if (!c) return Fail(c.error());
      ssCipher_ = std::move(*c);
    }
    std::weak_ptr<Listener> weak = weak_from_this();
    auto onStream = [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handleConn(c);
      (void)c->Close();
    };
    auto front = frame::HTTPFront::New(cfg_.WsPath, cfg_.GrpcServiceName, onStream);
    if (!front) return Fail(front.error());
    front_ = std::move(*front);
    auto so = frame::SecurityOptionsOf(cfg_);
    if (front_) so.NextProtos = front_->NextProtos();
    auto sec = frame::StreamSecurity::New(so, tunnel_);
    if (!sec) return Fail(sec.error());
    security_ = std::move(*sec);
    if (security_->Plain() && !ssCipher_) {
      return Fail(Error::New("disallow using Trojan without both certificates/reality/ss config"));
    }
    return {};
  }

  Result<void> listen() {
    std::weak_ptr<Listener> weak = weak_from_this();
    std::function<Task<>(net::ConnPtr)> serve;
    if (front_) serve = [front = front_](net::ConnPtr c) { return front->Serve(std::move(c)); };
    auto h = frame::ServeEach(std::move(serve), [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handleConn(c);
    });
    auto f = frame::Frame::Listen(cfg_.Listen, security_, std::move(h));
    if (!f) return Fail(f.error());
    frame_ = std::move(*f);
    return {};
  }

 private:
  // One secured stream (a TLS or REALITY connection, or a WebSocket or gRPC tunnel stream).
  Task<> handleConn(net::ConnPtr raw) {
    auto self = shared_from_this();
    (void)frame::SetHeaderDeadline(*raw);
    net::ConnPtr conn = raw;
    if (ssCipher_) conn = ssCipher_->StreamConn(conn);
    auto key = co_await ReadKey(*conn);
    if (!key) co_return;
    auto it = keys_.find(*key);
    if (it == keys_.end()) co_return;
    auto adds = additions_;
    adds.push_back(vantorel::inbound::WithInUser(it->second));
    co_await serve(conn, raw, std::move(adds), false);
  }

  // One request from the command on; raw carries the header deadline.
  Task<> serve(net::ConnPtr conn, net::ConnPtr raw, Additions adds, bool inMux) {
    auto req = co_await ReadRequest(*conn, inMux);
    if (!req) co_return;
    if (!inMux) (void)frame::ClearHeaderDeadline(*raw);
    switch (req->command) {
      case trojan::Command::Connect: {
        auto bytes = req->target.Bytes();
        co_await handler_->HandleSocket(bytes, conn, std::move(adds));
        break;
      }
      case trojan::Command::UDP: co_await associate(conn, adds); break;
      case trojan::Command::Mux:
        if (!inMux) co_await mux(conn, adds);
        break;
    }
  }

  // Reads packets until the stream fails or ends. Each carries its own destination, so the target
  // in the request is not used.
  Task<> associate(net::ConnPtr conn, const Additions& adds) {
    auto a = std::make_shared<Association>(conn);
    auto remote = conn->RemoteAddr();
    auto in = conn->LocalAddr();
    // A fresh label for each association keeps two of them apart in the tunnel even when they come
    // from the same client address.
    std::string label = utils::UUIDString(utils::NewUUIDV4());
    for (;;) {
      auto p = co_await a->pc->WaitReadFrom();
      if (!p) break;
      auto dst = socks5::ParseAddrToSocksAddr(p->from);
      // A destination that cannot be converted costs only this packet; the association goes on.
      if (!dst) continue;
      auto pk = std::make_shared<packet>(a, label, in, std::move(p->data), dropped_);
      auto dstBytes = dst.Bytes();
      auto [up, m] = vantorel::inbound::NewPacket(dstBytes, pk, constant::Type::TROJAN, adds);
      vantorel::inbound::SetSrcAddr(*m, remote);
      tunnel_->HandleUDPPacket(std::move(up), std::move(m));
    }
  }

  Task<> mux(net::ConnPtr conn, const Additions& adds) {
    smux::Config sc;
    sc.Version = 1;
    // A frame is at most 32 KiB. With 64 KiB per stream and 4 MiB per session, a stream can buffer
    // two full frames and the session as much as 64 full streams.
    sc.MaxFrameSize = 32768;
    sc.MaxReceiveBuffer = 4194304;
    sc.MaxStreamBuffer = 65536;
    auto session = smux::Session::Server(conn, sc);
    auto self = shared_from_this();
    for (;;) {
      auto s = co_await session->AcceptStream();
      if (!s) break;
      net::ConnPtr stream = *s;
      // Each stream gets its own task, so a slow one does not hold up accepting the next. adds is
      // captured by copy because it refers to the caller's object, which may be gone while the
      // task still runs.
      Spawn(stream->Executor(), [self, stream, adds]() -> Task<> {
        co_await self->serve(stream, stream, adds, true);
        (void)stream->Close();
      });
    }
    (void)session->Close();
  }

  TrojanServer cfg_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  frame::ListenerHandlerPtr handler_;
  std::map<std::string, std::string> keys_;
  shadowsocks::core::CipherPtr ssCipher_;
  frame::HTTPFrontPtr front_;
  frame::StreamSecurityPtr security_;
  frame::FramePtr frame_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace

TrojanServer TrojanServerOf(const TrojanOption& o, const std::string& listen) {
  TrojanServer s;
  s.Enable = true;
  s.Listen = listen;
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.Password});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = frame::RealityServerConfigOf(o.RealityCfg);
  s.MuxOption = frame::MuxServerOptionOf(o.MuxOption);
  s.TrojanSSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
  return s;
}

Task<Result<std::string>> ReadKey(net::Conn& conn) {
  std::array<std::byte, trojan::kKeyLength + 2> head;  // the key and a line end, not checked
  auto r = co_await socks5::ReadFull(conn, head);
  if (!r) co_return Fail(r.error());
  co_return keyText(std::span(head).first(trojan::kKeyLength));
}

// Reads the command, the target address and, outside mux, a line end whose two bytes are consumed
// but not compared. The command is checked first, so an unknown one fails without waiting for an
// address.
Task<Result<Request>> ReadRequest(net::Conn& conn, bool inMux) {
  auto cmd = co_await socks5::ReadByte(conn);
  if (!cmd) co_return Fail(cmd.error());
  auto c = static_cast<trojan::Command>(*cmd);
  if (c != trojan::Command::Connect && c != trojan::Command::UDP && c != trojan::Command::Mux) {
    co_return Fail(Errorf("trojan: unknown command %d", int(*cmd)));
  }
  auto target = co_await socks5::ReadAddr0(conn);
  if (!target) co_return Fail(target.error());
  if (!inMux) {
    std::array<std::byte, 2> crlf;
    auto r = co_await socks5::ReadFull(conn, crlf);
    if (!r) co_return Fail(r.error());
  }
  co_return Request{c, std::move(*target)};
}

Result<ServerPtr> New(const TrojanServer& cfg, constant::TunnelPtr tunnel, Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), kDefaultInName);
  auto l = std::make_shared<Listener>(cfg, std::move(tunnel), std::move(additions));
  if (auto r = l->setUp(); !r) return Fail(r.error());
  if (auto r = l->listen(); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  return ServerPtr(std::move(l));
}

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<TrojanOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  auto settings = TrojanServerOf(*option, b->RawAddress());
  auto start = [settings](constant::TunnelPtr t, Additions adds) -> Result<constant::MultiAddrListenerPtr> {
    auto s = New(settings, std::move(t), std::move(adds));
    if (!s) return Fail(s.error());
    return constant::MultiAddrListenerPtr(std::move(*s));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "Trojan", "trojan", start);
}

}  // namespace vantorel::trojan::server
