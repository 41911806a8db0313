#include "protocol/masque/outbound.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <chrono>
#include <mutex>

#include "common/buf/buffer.h"
#include "common/log/log.h"
#include "common/net/dial_mutex.h"
#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "component/ca/x509.h"
#include "component/tls/client.h"
#include "dns/tunnel_servers.h"
#include "protocol/masque/tls.h"
#include "protocol/stack_dial.h"
#include "transport/congestion/controller.h"
#include "transport/quic/dial.h"

namespace vantorel::outbound {

namespace {

using namespace std::chrono_literals;

// Standard base64 with padding, as the keys are written.
Result<std::vector<unsigned char>> decodeBase64(const std::string& b64) {
  // Decoded data is shorter than its base64 text, so this always has room; the surplus is cut once
  // the real length is known.
  std::vector<unsigned char> raw(b64.size() + 3);
  size_t n = 0;
  const char* end = nullptr;
  // With an end pointer given, sodium stops at the first foreign character and can still report
  // success. Comparing `end` with the end of the text catches that: "AAAA!" decodes three bytes,
  // stops at offset 4 and is refused with that offset.
  if (sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    // The input may be a private key, so the partly decoded bytes are wiped before the vector is
    // freed.
    sodium_memzero(raw.data(), raw.size());
    size_t at = end ? static_cast<size_t>(end - b64.data()) : 0;
    return Fail(Errorf("illegal base64 data at input byte %d", static_cast<int>(at)));
  }
  raw.resize(n);
  return raw;
}

// The errors the pumps take as final when the tunnel connection reports them; after other errors
// from it they log a warning and go on.
bool closedLike(const Error& e) { return e.Is(net::ErrClosed()) || e.Is(net::ErrClosedPipe()); }

}  // namespace

// One tunnel: its connection, what carries it, and the context whose end tears it all down.
struct Masque::Opened {
  // Exactly one of h3 and h2 is set by openTunnel. pc belongs to the HTTP/3 carrier and stays null
  // over HTTP/2.
  masque::IpConnPtr conn;
  http3::ClientConnPtr h3;
  http::H2ClientConnPtr h2;
  net::PacketConnPtr pc;
};
struct Masque::Tunnel : Opened {
  Tunnel(Opened o, Context c, CancelFunc f) : Opened(std::move(o)), ctx(std::move(c)), cancel(std::move(f)) {}
  Context ctx;
  CancelFunc cancel;
  // Assigned after construction, because the callback needs a weak pointer to the finished tunnel.
  CancelRegistration onEnd;
};

Result<std::vector<netstack::Prefix>> MasqueOption::Prefixes() const { return LocalPrefixes(Ip, Ipv6); }

Masque::Masque(BaseOption base) : Base(std::move(base)), runMutex_(std::make_shared<net::DialMutex>()) {}

// Can run while a tunnel is up, since the pumps do not own the outbound; Close() then ends that
// tunnel.
Masque::~Masque() { (void)Close(); }

constant::ProxyInfo Masque::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Also runs on a half-built object when NewMasque returns early, hence the null checks. The
// cancelled runCtx_ is not renewed, so run() can open no tunnel afterwards.
Result<void> Masque::Close() {
  if (runCancel_) runCancel_();  // ends the tunnel and its pumps
  if (tunDevice_) tunDevice_->Close();
  std::lock_guard lk(resolverMu_);
  resolver_.reset();  // its servers hold this outbound
  return {};
}

// Returns a copy taken under the lock, so a dial already using the resolver keeps it when Close()
// drops the member. Null when no tunnel DNS is configured.
resolver::ResolverPtr Masque::remoteResolver() const {
  std::lock_guard lk(resolverMu_);
  return resolver_;
}

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option) {
  MasqueOption opt = option;
  std::string addr = opt.Server.find(':') != std::string::npos ? "[" + opt.Server + "]:" + std::to_string(opt.Port)
                                                               : opt.Server + ":" + std::to_string(opt.Port);
  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Masque, opt.UDP);
  auto m = std::make_shared<Masque>(std::move(b));
  m->SetDialer(opt.NewDialer(m->DialOptions()));
  auto [rctx, rcancel] = WithCancel(Context::Background());
  m->runCtx_ = rctx;
  m->runCancel_ = rcancel;

  auto privDER = decodeBase64(opt.PrivateKey);
  if (!privDER) return Fail(Errorf("failed to decode private key: %v", privDER.error()));
  const unsigned char* p = privDER->data();
  ca::PKeyPtr priv = ca::AdoptPKey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(privDER->size())));
  bool whole = p == privDER->data() + privDER->size();
  OPENSSL_cleanse(privDER->data(), privDER->size());
  if (!priv || !whole) {
    // OpenSSL's queue may name the failing field, never the key's bytes.
    return Fail(Errorf("failed to parse private key: %v",
                       Error::New(ca::TakeOpenSSLError("x509: failed to parse EC private key"))));
  }

  auto pubDER = decodeBase64(opt.PublicKey);
  if (!pubDER) return Fail(Errorf("failed to decode public key: %v", pubDER.error()));
  p = pubDER->data();
  ca::PKeyPtr pub = ca::AdoptPKey(d2i_PUBKEY(nullptr, &p, long(pubDER->size())));
  if (!pub || p != pubDER->data() + pubDER->size()) {
    return Fail(
        Errorf("failed to parse public key: %v", Error::New(ca::TakeOpenSSLError("x509: failed to parse public key"))));
  }
  if (EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_EC) return Fail(Error::New("failed to assert public key as ECDSA"));

  m->uri_ = opt.URI.empty() ? kMasqueDefaultURI : opt.URI;
  std::string sni = opt.SNI.empty() ? kMasqueDefaultSNI : opt.SNI;

  auto tc = masque::PrepareTlsConfig(priv, pub, sni, opt.SkipCertVerify);
  if (!tc) return Fail(Errorf("failed to prepare TLS config: %v\n", tc.error()));
  m->tlsConfig_ = *tc;

  if (opt.Network == "h2") {
    m->tlsConfig_->Base.NextProtos = {"h2"};
    auto t = std::make_shared<masque::H2Transport>();
    std::weak_ptr<Masque> weak = m;
    tls::ConfigPtr cfg = m->tlsConfig_;
    // Wherever the transport is asked to go, it dials the adapter's server.
    t->Dial = [weak, cfg](const Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(net::ErrClosed());
      auto d = self->GetDialer()->DialContext(ctx, "tcp", self->addr_);
      auto c = co_await std::move(d);
      if (!c) co_return Fail(c.error());
      // Held here: the handshake task keeps a reference to it until it is awaited.
      const std::optional<tls::Fingerprint> noFingerprint;
      auto hs = tls::Handshake(ctx, *c, cfg, noFingerprint);
      auto tc = co_await std::move(hs);
      if (!tc) co_return Fail(tc.error());
      co_return net::ConnPtr(*tc);
    };
    t->Options.ReadIdleTimeout = 30s;
    m->h2Transport_ = std::move(t);
  }

  auto qc = std::make_shared<quic::Config>();
  qc->EnableDatagrams = true;
  qc->InitialPacketSize = 1242;
  qc->KeepAlivePeriod = 30s;
  m->quicConfig_ = qc;

  auto prefixes = opt.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  m->localPrefixes_ = *prefixes;

  netstack::DeviceOptions dopt{.Local = m->localPrefixes_, .MTU = static_cast<uint32_t>(opt.MTU == 0 ? 1280 : opt.MTU)};
  auto dev = netstack::Device::New(std::move(dopt));
  if (!dev) return Fail(Errorf("create device: %w", dev.error()));
  m->tunDevice_ = *dev;

  if (opt.RemoteDnsResolve && !opt.Dns.empty()) {
    auto servers = dns::TunnelNameServers(opt.Dns, m);
    if (!servers) return Fail(servers.error());
    dns::Config cfg;
    cfg.Main = std::move(*servers);
    m->resolver_ = dns::NewResolver(cfg);
  }
  opt.PrivateKey.clear();  // the parsed key lives in the TLS configuration only
  m->option_ = std::move(opt);
  return m;
}

Task<Result<Masque::Opened>> Masque::openTunnel(const Context& ctx) {
  Opened t;
  if (h2Transport_) {
    auto op = masque::ConnectTunnelH2(ctx, *h2Transport_, uri_);
    auto r = co_await std::move(op);
    if (!r) co_return Fail(r.error());
    t.conn = r->Conn;
    t.h2 = r->Transport;
    co_return t;
  }
  auto d = quic::DialQuic(ctx, addr_, DialOptions(), GetDialer(), tlsConfig_, quicConfig_, false);
  auto dialed = co_await std::move(d);
  // The service refuses the certificate as the handshake ends: the QUIC dial itself may fail so.
  if (!dialed) co_return Fail(masque::IsAccessDenied(dialed.error()) ? masque::ErrLoginFailed() : dialed.error());
  auto [pc, conn] = std::move(*dialed);
  congestion::SetCongestionController(*conn, option_.CongestionController, option_.CWND, option_.BBRProfile,
                                      *quicConfig_);
  auto op = masque::ConnectTunnel(ctx, conn, uri_);
  auto r = co_await std::move(op);
  if (!r) {
    if (pc) (void)pc->Close();
    co_return Fail(r.error());
  }
  t.conn = r->Conn;
  t.h3 = r->Transport;
  t.pc = pc;
  co_return t;
}

Task<Result<void>> Masque::run(const Context& ctx) {
  if (running_.load()) co_return Result<void>{};
  auto mu = runMutex_;
  if (auto locked = co_await mu->Lock(ctx); !locked) co_return Fail(locked.error());
  struct Unlock {
    std::shared_ptr<net::DialMutex> m;
    ~Unlock() { m->Unlock(); }
  } unlock{mu};
  if (running_.load()) co_return Result<void>{};
  if (runCtx_.Done()) co_return Fail(*runCtx_.Err());
  if (!runDevice_.load()) {
    if (auto st = tunDevice_->Start(); !st) co_return Fail(st.error());
    runDevice_.store(true);
  }
  // Marked as holding the set-up: a dialer-proxy that leads back to this proxy fails at the lock.
  const Context holding = mu->Holding(ctx);
  auto op = openTunnel(holding);
  auto opened = co_await std::move(op);
  if (!opened) co_return Fail(opened.error());
  auto [tctx, tcancel] = WithCancel(runCtx_);
  auto t = std::make_shared<Tunnel>(std::move(*opened), tctx, tcancel);
  running_.store(true);
  tunnels_++;
  // Runs once, when the tunnel's context ends: a closed adapter or a stopped pump.
  std::weak_ptr<Tunnel> weak = t;
  auto* running = &running_;
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  std::weak_ptr<Masque> wself = self;
  t->onEnd = tctx.OnCancel([weak, wself, running](const Error&) {
    auto keep = wself.lock();
    if (keep) running->store(false);
    auto tun = weak.lock();
    if (!tun) return;
    (void)tun->conn->Close();
    if (tun->h3) (void)tun->h3->Close();
    if (tun->h2) (void)tun->h2->Close();
    if (tun->pc) (void)tun->pc->Close();
  });
  startPumps(t);
  co_return Result<void>{};
}

void Masque::startPumps(std::shared_ptr<Tunnel> t) {
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  // Over HTTP/3 the pumps run where the QUIC connection does: each packet then reaches the
  // connection without a hop between threads.
  auto ex = t->h3 ? t->h3->QUIC()->Executor() : Runtime::Default().Next();
  Spawn(ex, deviceToTunnel(self, t));
  Spawn(ex, tunnelToDevice(self, t));
}

Task<void> Masque::deviceToTunnel(std::shared_ptr<Masque> self, std::shared_ptr<Tunnel> t) {
  // The pumps hold the tunnel, not the adapter: an adapter dropped by its last holder closes.
  auto dev = self->tunDevice_;
  std::string name = self->name_;
  self.reset();
  buf::Buffer b = buf::NewPacket();
  auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.Raw()), b.Cap());
  while (!t->ctx.Done()) {
    auto rd = dev->Read(span);
    auto n = co_await std::move(rd);
    if (!n) {
      if (!t->ctx.Done() || !closedLike(n.error()))
        log::Errorln("[Masque](%s) error reading from TUN device: %v", name, n.error());
      break;
    }
    auto wr = t->conn->WritePacket(span.first(*n));
    auto icmp = co_await std::move(wr);
    if (!icmp) {
      if (closedLike(icmp.error())) {
        log::Errorln("[Masque](%s) connection closed while writing to IP connection: %v", name, icmp.error());
        break;
      }
      log::Warnln("[Masque](%s) error writing to IP connection: %v, continuing...", name, icmp.error());
      continue;
    }
    if (!icmp->empty()) dev->Write(*icmp);
  }
  t->cancel();
}

Task<void> Masque::tunnelToDevice(std::shared_ptr<Masque> self, std::shared_ptr<Tunnel> t) {
  auto dev = self->tunDevice_;
  std::string name = self->name_;
  self.reset();
  // The packets already there go to the device together: its TCP then acknowledges and wakes its
  // readers once per batch instead of once per packet.
  constexpr size_t kBatch = 32;
  // The spans in `batch` point into these vectors, so `held` must keep its size; the inner vectors
  // are reused from one batch to the next.
  std::vector<std::vector<uint8_t>> held(kBatch);
  std::vector<std::span<const uint8_t>> batch;
  while (!t->ctx.Done()) {
    auto rd = t->conn->ReadPacket();
    auto p = co_await std::move(rd);
    if (!p) {
      if (closedLike(p.error())) {
        log::Errorln("[Masque](%s) connection closed while reading from IP connection: %v", name, p.error());
        break;
      }
      log::Warnln("[Masque](%s) error reading from IP connection: %v, continuing...", name, p.error());
      continue;
    }
    batch.clear();
    held[0].assign(p->begin(), p->end());  // the next read reuses the tunnel's buffer
    batch.push_back(held[0]);
    // Waits for no further packet: with four more ready, the fifth try finds none and five packets
    // go to the device in one write.
    while (batch.size() < kBatch) {
      auto more = t->conn->TryReadPacket();
      if (!more) break;
      // The batch size is the next free slot, as slot 0 holds the awaited packet; the loop bound
      // keeps it at 31 or below.
      auto& h = held[batch.size()];
      h.assign(more->begin(), more->end());
      batch.push_back(h);
    }
    dev->WriteBatch(batch);
  }
  t->cancel();
}

Task<Result<constant::ConnPtr>> Masque::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  // Holds the outbound across the awaits below, even if the caller drops its own pointer.
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  auto rn = run(ctx);
  if (auto r = co_await std::move(rn); !r) co_return Fail(r.error());
  auto dial = DialThroughStack(ctx, tunDevice_, remoteResolver(), DialOptions(), metadata);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *self);
}

Task<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(const Context& ctx,
                                                                  const constant::Metadata& metadata) {
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  auto rn = run(ctx);
  if (auto r = co_await std::move(rn); !r) co_return Fail(r.error());
  auto op = ListenThroughStack(ctx, tunDevice_, remoteResolver(), prefer_, metadata, self);
  co_return co_await std::move(op);
}

// Does not call run() itself, unlike the two dial methods.
Task<Result<void>> Masque::ResolveUDP(const Context& ctx, constant::Metadata& metadata) {
  return ResolveStackUDP(ctx, metadata, remoteResolver(), prefer_);
}

}  // namespace vantorel::outbound
