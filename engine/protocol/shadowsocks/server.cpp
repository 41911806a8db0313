#include "protocol/shadowsocks/server.h"

#include <cstring>

#include "common/log/log.h"
#include "common/net/udp_conn.h"
#include "common/net/waiters.h"
#include "common/net/wrappers.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"
#include "common/sockopt/sockopt.h"
#include "common/structure/marshal.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "frame/kind.h"
#include "inbound/accept.h"
#include "inbound/inbound.h"
#include "inbound/listen.h"
#include "ntp/clock.h"
#include "protocol/shadowsocks/client/method.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/shadowsocks/kcptun/client.h"
#include "protocol/shadowsocks/shadowtls/server.h"
#include "protocol/shadowsocks/simple_obfs/obfs.h"
#include "protocol/shadowsocks/ss2022/server.h"
#include "transport/socks5/socks5.h"

namespace vantorel::shadowsocks::server {

namespace {
// The first read of a connection: the salt, the header's chunk and a first data chunk of a
// typical client.
constexpr size_t kHeadRead = 2048;

constexpr std::string_view kAeadMethods[] = {
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305",
    "rabbit128-poly1305",
    "aes-128-ccm",
    "aes-192-ccm",
    "aes-256-ccm",
    "aes-128-gcm-siv",
    "aes-256-gcm-siv",
    "aegis-128l",
    "aegis-256",
    "aez-384",
    "deoxys-ii-256-128",
    "lea-128-gcm",
    "lea-192-gcm",
    "lea-256-gcm",
    "ascon128",
    "ascon128a",
};
bool isAead(std::string_view name) {
  for (auto m : kAeadMethods)
    if (m == name) return true;
  return false;
}

// One datagram handed to the tunnel; replies go back through the encrypting socket.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(net::PacketConnPtr pc, NetAddr client, NetAddr in, buf::Buffer b, std::span<const std::byte> payload)
      : pc_(std::move(pc)), client_(std::move(client)), in_(std::move(in)), buf_(std::move(b)), payload_(payload) {}

  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    payload_ = {};
    buf_.Release();
  }
  NetAddr LocalAddr() const override { return client_; }
  NetAddr InAddr() const override { return in_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    auto addr = socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return Fail(socks5::ErrAddressInvalid());
    auto head = addr.Bytes();
    // The plain datagram in a pooled buffer: a reply costs the heap nothing.
    auto datagram = buf::Buffer::New(head.size() + b.size());
    std::memcpy(datagram.Raw(), head.data(), head.size());
    if (!b.empty()) std::memcpy(datagram.Raw() + head.size(), b.data(), b.size());
    datagram.Extend(head.size() + b.size());
    auto r = co_await pc_->WriteTo(datagram.Bytes(), client_);
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }

 private:
  net::PacketConnPtr pc_;
  NetAddr client_;
  NetAddr in_;
  buf::Buffer buf_;
  std::span<const std::byte> payload_;
};

enum class Obfs { None, HTTP, TLS };

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(ShadowsocksServer cfg, core::CipherPtr cipher, size_t saltSize, frame::ListenerHandlerPtr handler,
           constant::TunnelPtr tunnel, vantorel::inbound::Additions adds)
      : cfg_(std::move(cfg)),
        cipher_(std::move(cipher)),
        saltSize_(saltSize),
        handler_(std::move(handler)),
        tunnel_(std::move(tunnel)),
        additions_(std::move(adds)) {}

  std::vector<NetAddr> AddrList() const override {
    std::vector<NetAddr> out;
    for (const auto& t : tcp_) out.push_back(t->Addr());
    for (const auto& u : udp_) out.push_back(u->LocalAddr());
    return out;
  }
  Result<void> Close() override {
    closed_->store(true);
    for (const auto& t : tcp_) t->Close();
    Result<void> last;
    for (const auto& u : udp_) {
      if (auto r = net::CloseAndWait(u); !r) last = r;
    }
    return last;
  }
  std::string Config() const override { return structure::JSONString(cfg_); }

  Result<void> listen() {
    for (const auto& addr : frame::SplitListen(cfg_.Listen)) {
      if (cfg_.Udp || kcp) {
        auto pc = vantorel::inbound::ListenPacket("udp", addr);
        if (!pc) return Fail(pc.error());
        if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error());
        udp_.push_back(*pc);
        if (kcp) {
          // The KCP tunnel takes the socket: its streams are this server's connections, and no
          // TCP socket is opened beside it.
          startKcp(*pc);
          continue;
        }
        startUDP(*pc);
      }
      auto acc = vantorel::inbound::Listen("tcp", addr);
      if (!acc) return Fail(acc.error());
      std::weak_ptr<Listener> weak = weak_from_this();
      tcp_.push_back(inbound::TCPAcceptor::Start(std::move(*acc), [weak](net::ConnPtr c) -> Task<> {
        auto self = weak.lock();
        if (!self) {
          (void)c->Close();
          co_return;
        }
        co_await self->handleConn(std::move(c));
      }));
    }
    return {};
  }

  Obfs obfs = Obfs::None;
  std::shared_ptr<SaltFilter> salts;
  kcptun::ServerPtr kcp;
  shadowtls::ServerPtr shadowTLS;

 private:
  void startKcp(std::shared_ptr<net::UdpConn> pc) {
    std::weak_ptr<Listener> weak = weak_from_this();
    auto server = kcp;
    Spawn(pc->Executor(), [server, pc, weak, closed = closed_]() -> Task<> {
      kcptun::Server::Handler onConn = [weak](net::ConnPtr c) -> Task<> {
        auto self = weak.lock();
        if (!self) {
          (void)c->Close();
          co_return;
        }
        co_await self->handleConn(std::move(c));
      };
      auto r = co_await server->Serve(pc, std::move(onConn));
      if (!closed->load()) log::Warnln("[ShadowSocks] kcp-tun on %s ended: %s", pc->LocalAddr().String(), r.error());
    });
  }

  Task<> handleConn(net::ConnPtr raw) {
    auto conn = raw;
    if (obfs == Obfs::HTTP) conn = simple_obfs::NewHTTPObfsServer(conn);
    if (obfs == Obfs::TLS) conn = simple_obfs::NewTLSObfsServer(conn);
    (void)frame::SetHeaderDeadline(*raw);
    if (shadowTLS) {
      // The ShadowTLS front: a client that proves its password goes on with its data stream;
      // anyone else has been served by the handshake server.
      auto accepted = co_await shadowTLS->Serve(conn);
      if (!accepted) co_return;
      conn = std::move(accepted->Conn);
      (void)frame::SetHeaderDeadline(*raw);
    }
    if (salts && saltSize_ > 0) {
      // The salt with what came behind it (a client sends it with the header and often its first
      // data): the stream reads those bytes first, without another read of the socket.
      auto head = buf::Buffer::New(kHeadRead);
      while (head.Len() < saltSize_) {
        auto r = co_await conn->Read(head.Free());
        if (!r) break;
        head.Extend(*r);
      }
      if (head.Len() < saltSize_ || !salts->Check(head.Bytes().first(saltSize_))) {
        (void)raw->Close();
        co_return;
      }
      conn = net::NewCachedConn(conn, std::move(head));
    }
    conn = cipher_->StreamConn(conn);
    auto target = co_await socks5::ReadAddr0(*conn);
    if (!target) {
      (void)raw->Close();
      co_return;
    }
    (void)frame::ClearHeaderDeadline(*raw);
    auto bytes = target->Bytes();
    co_await handler_->HandleSocket(bytes, std::move(conn), additions_);
  }

  void startUDP(std::shared_ptr<net::UdpConn> pc) {
    auto epc = cipher_->PacketConn(pc);
    Spawn(pc->Executor(),
          [epc, in = pc->LocalAddr(), closed = closed_, tunnel = tunnel_, adds = additions_]() -> Task<> {
            std::vector<std::byte> in_buf(buf::kUDPBufferSize);
            for (;;) {
              auto r = co_await epc->ReadFrom(in_buf);
              if (!r) {
                if (closed->load()) co_return;
                continue;
              }
              auto [n, from] = std::move(*r);
              auto view = std::span<const std::byte>(in_buf).first(n);
              size_t alen = DatagramAddrLen(view);
              if (alen == 0) continue;
              auto data = buf::Buffer::New(n);
              std::memcpy(data.Free().data(), view.data(), n);
              data.Extend(n);
              auto bytes = data.Bytes();
              auto target = bytes.first(alen);
              auto payload = bytes.subspan(alen);
              // Freed where the tunnel's worker lets it go: from the pool's lists.
              auto p = std::allocate_shared<packet>(pool::Allocator<packet>(), epc, from, in, std::move(data), payload);
              auto [pk, m] = vantorel::inbound::NewPacket(target, p, constant::Type::SHADOWSOCKS, adds);
              tunnel->HandleUDPPacket(std::move(pk), std::move(m));
            }
          });
  }

  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  ShadowsocksServer cfg_;
  core::CipherPtr cipher_;
  size_t saltSize_;
  frame::ListenerHandlerPtr handler_;
  constant::TunnelPtr tunnel_;
  vantorel::inbound::Additions additions_;
  std::vector<inbound::TCPAcceptorPtr> tcp_;
  std::vector<std::shared_ptr<net::UdpConn>> udp_;
};

// The tunnel's settings from the listener's record; values past an int are held at its bounds,
// where the tunnel refuses them.
kcptun::Config kcpConfig(const KcpTun& k) {
  auto i = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  return kcptun::Config{.Key = k.Key,
                        .Crypt = k.Crypt,
                        .Mode = k.Mode,
                        .Conn = i(k.Conn),
                        .AutoExpire = i(k.AutoExpire),
                        .ScavengeTTL = i(k.ScavengeTTL),
                        .MTU = i(k.MTU),
                        .RateLimit = i(k.RateLimit),
                        .SndWnd = i(k.SndWnd),
                        .RcvWnd = i(k.RcvWnd),
                        .DataShard = i(k.DataShard),
                        .ParityShard = i(k.ParityShard),
                        .DSCP = i(k.DSCP),
                        .NoComp = k.NoComp,
                        .AckNodelay = k.AckNodelay,
                        .NoDelay = i(k.NoDelay),
                        .Interval = i(k.Interval),
                        .Resend = i(k.Resend),
                        .NoCongestion = i(k.NoCongestion),
                        .SockBuf = i(k.SockBuf),
                        .SmuxVer = i(k.SmuxVer),
                        .SmuxBuf = i(k.SmuxBuf),
                        .FrameSize = i(k.FrameSize),
                        .StreamBuf = i(k.StreamBuf),
                        .KeepAlive = i(k.KeepAlive)};
}

frame::MuxOption muxOf(const frame::MuxServerOption& o) {
  frame::MuxOption m;
  m.Padding = o.Padding;
  m.Brutal = {o.Brutal.Enabled, o.Brutal.Up, o.Brutal.Down};
  return m;
}

// The handshake server at "host:port" through the in-process inbound, `proxy` as its special
// proxy (empty: the rules decide).
shadowtls::HandshakeServer handshakeServer(const std::string& dest, const std::string& proxy,
                                           const constant::TunnelPtr& tunnel) {
  auto dialer = std::make_shared<frame::Dialer>(tunnel, proxy);
  return {dest, [dialer](const Context& ctx, const std::string& address) -> Task<Result<net::ConnPtr>> {
            auto hp = SplitHostPort(address);
            if (!hp) co_return Fail(Errorf("shadow-tls: handshake server %s: missing port", address));
            NetAddr to{"tcp", {}, hp->host, 0};
            if (auto ip = IPAddr::Parse(hp->host))
              to.ap = AddrPort{*ip, uint16_t(std::stoi(hp->port))};
            else
              to.hostPort = uint16_t(std::stoi(hp->port));
            co_return dialer->DialContext(ctx, "tcp", to);
          }};
}

Result<shadowtls::ServerPtr> newShadowTLS(const shadowsocks::server::ShadowTLS& o, const constant::TunnelPtr& tunnel) {
  shadowtls::ServerOptions so;
  so.Version = int(o.Version);
  so.Password = o.Password;
  for (const auto& u : o.Users) so.Users.push_back({u.Name, u.Password});
  so.Handshake = handshakeServer(o.Handshake.Dest, o.Handshake.Proxy, tunnel);
  if (o.Version > 1) {
    for (const auto& [name, h] : o.HandshakeForServerName)
      so.HandshakeForServerName[name] = handshakeServer(h.Dest, h.Proxy, tunnel);
  }
  so.StrictMode = o.StrictMode;
  if (o.WildcardSNI == "authed") so.Wildcard = shadowtls::WildcardSNI::Authed;
  if (o.WildcardSNI == "all") so.Wildcard = shadowtls::WildcardSNI::All;
  return shadowtls::Server::New(std::move(so));
}

}  // namespace

ShadowsocksServer ShadowsocksServerOf(const ShadowSocksOption& o, const std::string& listen) {
  ShadowsocksServer s;
  s.Enable = true;
  s.Listen = listen;
  s.Password = o.Password;
  s.Cipher = o.Cipher;
  s.Udp = o.UDP;
  s.MuxOption = frame::MuxServerOptionOf(o.MuxOption);
  if (o.ShadowTLSOpt) {
    const auto& t = *o.ShadowTLSOpt;
    s.ShadowTLS.Enable = t.Enable;
    s.ShadowTLS.Version = t.Version;
    s.ShadowTLS.Password = t.Password;
    if (t.Users) {
      for (const auto& u : *t.Users) s.ShadowTLS.Users.push_back({u.Name, u.Password});
    }
    s.ShadowTLS.Handshake = {t.Handshake.Dest, t.Handshake.Proxy};
    for (const auto& [name, h] : t.HandshakeForServerName) s.ShadowTLS.HandshakeForServerName[name] = {h.Dest, h.Proxy};
    s.ShadowTLS.StrictMode = t.StrictMode;
    s.ShadowTLS.WildcardSNI = t.WildcardSNI;
  }
  if (o.KcpTunOpt) s.KcpTun = *o.KcpTunOpt;
  s.SimpleObfs = {o.SimpleObfsOpt.Enable, o.SimpleObfsOpt.Mode};
  return s;
}

bool IsServiceMethod(std::string_view name) { return name == "none" || isAead(name) || Is2022Method(name); }

bool Is2022Method(std::string_view name) { return ss2022::FindMethod(name) != nullptr; }

bool SaltFilter::Check(std::span<const std::byte> salt) {
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lk(mu_);
  if (cur_.contains(key) || prev_.contains(key)) return false;
  if (cur_.size() >= limit_) {
    prev_ = std::move(cur_);
    cur_.clear();
  }
  cur_.insert(std::move(key));
  return true;
}

size_t DatagramAddrLen(std::span<const std::byte> datagram) { return socks5::AddrLen(datagram); }

Result<constant::MultiAddrListenerPtr> New(const ShadowsocksServer& cfg, constant::TunnelPtr tunnel,
                                           vantorel::inbound::Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), kDefaultInName);
  bool service = IsServiceMethod(cfg.Cipher);
  core::CipherPtr cipher;
  size_t saltSize = 0;
  bool unprotected = false;
  if (!service) {
    auto c = core::PickCipher(cfg.Cipher, {}, cfg.Password);
    if (!c) return Fail(c.error());
    cipher = *c;
    unprotected = cipher->Unprotected();
  }
  frame::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::SHADOWSOCKS;
  lc.Additions = additions;
  lc.MuxOption = muxOf(cfg.MuxOption);
  auto handler = frame::ListenerHandler::New(lc);
  if (!handler) return Fail(handler.error());
  if (service) {
    if (cfg.Cipher == "none") {
      auto c = core::PickCipher("dummy", {}, "");
      if (!c) return Fail(c.error());
      cipher = *c;
      unprotected = true;
    } else if (Is2022Method(cfg.Cipher)) {
      auto c = ss2022::NewServerCipher(cfg.Cipher, cfg.Password, [] { return ntp::Now(); });
      if (!c) return Fail(c.error());
      cipher = *c;
    } else {
      auto c = client::AeadCipherOf(cfg.Cipher, cfg.Password);
      if (!c) return Fail(c.error());
      cipher = core::NewAeadCipher(std::move(*c));
    }
  }
  shadowtls::ServerPtr shadowTLS;
  if (service && cfg.ShadowTLS.Enable) {
    auto st = newShadowTLS(cfg.ShadowTLS, tunnel);
    if (!st) return Fail(st.error());
    shadowTLS = std::move(*st);
  }
  saltSize = cipher->SaltSize();
  Obfs obfs = Obfs::None;
  if (cfg.SimpleObfs.Enable) {
    if (cfg.SimpleObfs.Mode == "tls") {
      obfs = Obfs::TLS;
    } else if (cfg.SimpleObfs.Mode == "http") {
      obfs = Obfs::HTTP;
    } else {
      return Fail(Errorf("unsupported simple obfs mode: %s", cfg.SimpleObfs.Mode));
    }
  }
  kcptun::ServerPtr kcp;
  if (service && cfg.KcpTun.Enable) {
    auto k = kcptun::Server::New(kcpConfig(cfg.KcpTun));
    if (!k) return Fail(Errorf("kcp-tun: %w", k.error()));
    kcp = std::move(*k);  // it runs over UDP whatever `udp` says
  }
  auto l =
      std::make_shared<Listener>(cfg, cipher, saltSize, std::move(*handler), std::move(tunnel), std::move(additions));
  l->obfs = obfs;
  l->kcp = std::move(kcp);
  l->shadowTLS = std::move(shadowTLS);
  if (saltSize > 0) l->salts = std::make_shared<SaltFilter>();
  if (auto r = l->listen(); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  if (unprotected) {
    log::Warnln("[ShadowSocks] %s: the method %s does not protect the traffic against tampering", cfg.Listen,
                cfg.Cipher.empty() ? std::string("none") : cfg.Cipher);
  }
  return constant::MultiAddrListenerPtr(std::move(l));
}

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<ShadowSocksOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  auto settings = ShadowsocksServerOf(*option, b->RawAddress());
  auto start = [settings](constant::TunnelPtr t, vantorel::inbound::Additions adds) {
    return New(settings, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "ShadowSocks", "shadowsocks", start);
}

Result<SSURL> ParseSSURL(std::string_view text) {
  auto u = frame::ParseServerURL(text);
  if (!u) return Fail(u.error());
  return SSURL{std::move(u->addr), std::move(u->user), std::move(u->password)};
}

Result<constant::MultiAddrListenerPtr> NewFromURL(const std::string& text, constant::TunnelPtr tunnel) {
  auto u = ParseSSURL(text);
  if (!u) return Fail(u.error());
  ShadowsocksServer rec;
  rec.Enable = true;
  rec.Listen = u->addr;
  rec.Cipher = u->cipher;
  rec.Password = u->password;
  rec.Udp = true;
  return New(rec, std::move(tunnel), {});
}

listener::TopLevelServer TopLevelServer(const std::string& text) {
  listener::TopLevelServer s{.Identity = text, .Label = "ShadowSocks"};
  if (!text.empty()) s.Start = [text](constant::TunnelPtr tunnel) { return NewFromURL(text, std::move(tunnel)); };
  return s;
}

}  // namespace vantorel::shadowsocks::server
