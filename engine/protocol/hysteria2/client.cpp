#include "protocol/hysteria2/client.h"

#include <sodium.h>

#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/dial_mutex.h"
#include "common/net/waiters.h"
#include "component/resolver/resolver.h"
#include "protocol/hysteria/conns/udp.h"
#include "protocol/hysteria2/choices.h"
#include "protocol/hysteria2/gecko/gecko.h"
#include "protocol/hysteria2/gecko/salamander.h"
#include "protocol/hysteria2/protocol.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"
#include "transport/congestion/brutal.h"
#include "transport/http3/http3.h"
#include "transport/quic/stream_conn.h"

namespace vantorel::hysteria2 {

namespace {

// Declared ahead because connState and udpSession refer to each other.
class udpSession;

// What one QUIC connection carries: the HTTP/3 connection that authenticated it, the server's
// answer, and the UDP sessions opened on it.
struct connState {
  quic::ConnectionPtr conn;
  http3::ClientConnPtr h3;
  AuthResult auth;
  std::mutex mu;
  // Guarded by mu. The pointers are weak because each session holds its connState strongly; strong
  // ones would form a cycle that keeps both alive.
  std::unordered_map<uint32_t, std::weak_ptr<udpSession>> sessions;
};

// A UDP session: its id on the connection, its reassembly and the packets waiting for ReadFrom.
class udpSession final : public net::PacketConn, public std::enable_shared_from_this<udpSession> {
 public:
  udpSession(std::shared_ptr<connState> st, uint32_t id, size_t mtu)
      : st_(std::move(st)), id_(id), mtu_(mtu), ex_(st_->conn->Executor()) {}
  // Dropping the last reference is enough to take the id out of the connection's map.
  ~udpSession() override { (void)Close(); }

  // Adds one fragment and queues the packet once it is whole. With kSessionQueue packets waiting,
  // the newly completed one is dropped and the queued ones stay.
  void Feed(UDPMessage m) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto whole = defrag_.Feed(std::move(m));
    if (!whole) return;
    if (queue_.size() >= kSessionQueue) return;  // the reader is behind: drop, as UDP may
    queue_.push_back(std::move(*whole));
    waiters_.NotifyAll();
  }
  // Called when the connection is gone. It leaves detached_ false, so a later Close still removes
  // the map entry.
  void End() {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiters_.NotifyAll();
  }

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto m = co_await next();
    if (!m) co_return Fail(m.error());
    size_t n = std::min(b.size(), m->Data.size());
    if (n) std::memcpy(b.data(), m->Data.data(), n);
    co_return std::pair{n, sourceOf(*m)};
  }
  // The answer whole: a reassembled message may be larger than a packet buffer.
  Task<Result<net::Packet>> WaitReadFrom() override {
    auto m = co_await next();
    if (!m) co_return Fail(m.error());
    auto data = buf::Buffer::New(m->Data.size());
    data.Write(std::as_bytes(std::span(m->Data)));
    co_return net::Packet{std::move(data), sourceOf(*m)};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::ErrClosed());
    }
    UDPMessage m;
    m.SessionID = id_;
    // The id wraps to 0 after 65535. It ties the fragments of one packet together at the receiver.
    m.PacketID = uint16_t(nextPacket_.fetch_add(1));
    m.Addr = AddrText(to);
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    m.Data.assign(p, p + b.size());
    auto frags = FragUDPMessage(m, mtu_);
    if (!frags) co_return Fail(frags.error());
    for (size_t i = 0; i < frags->size(); ++i) {
      auto bytes = (*frags)[i].Encode();
      auto conn = st_->conn;
      auto r = co_await conn->SendDatagram(std::as_bytes(std::span(bytes)));
      if (r) continue;
      auto* tooLarge = r.error().As<quic::DatagramTooLargeError>();
      // Cutting again is allowed only if the packet went out whole, as then nothing of it has been
      // sent. With several fragments, earlier ones may have left under the same packet id, and new
      // cuts would not match them.
      if (!tooLarge || tooLarge->MaxDatagramPayloadSize <= 0 || frags->size() > 1) co_return Fail(r.error());
      // The path takes less than the configured limit: cut to what it takes.
      auto smaller = FragUDPMessage(m, size_t(tooLarge->MaxDatagramPayloadSize));
      if (!smaller) co_return Fail(smaller.error());
      for (auto& f : *smaller) {
        auto fb = f.Encode();
        auto fr = co_await conn->SendDatagram(std::as_bytes(std::span(fb)));
        if (!fr) co_return Fail(fr.error());
      }
      break;
    }
    // Counts the caller's payload, without headers or repeated fragments.
    co_return b.size();
  }

  // Safe to repeat: the second call returns early. mu_ is released before the connection's lock is
  // taken, which keeps the two from nesting.
  Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_ && detached_) return {};
      closed_ = true;
      detached_ = true;
      waiters_.NotifyAll();
    }
    std::lock_guard lk(st_->mu);
    st_->sessions.erase(id_);
    return {};
  }
  NetAddr LocalAddr() const override { return st_->conn->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
    waiters_.NotifyAll();
    return {};
  }
  // Accepted but without effect; writes have no deadline here.
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  // The next reassembled message, waiting for one while the read deadline allows.
  Task<Result<UDPMessage>> next() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!queue_.empty()) break;
      if (closed_) co_return Fail(net::ErrClosed());
      auto deadline = readDeadline_;
      if (deadline != net::kNoDeadline && Clock::now() >= deadline) co_return Fail(net::ErrDeadlineExceeded());
      co_await waiters_.Wait(lk, deadline);
    }
    UDPMessage m = std::move(queue_.front());
    queue_.pop_front();
    co_return m;
  }
  static NetAddr sourceOf(const UDPMessage& m) {
    auto from = ParseAddrText(m.Addr);
    return from ? *from : NetAddr{"udp", {}, m.Addr, 0};
  }

  std::shared_ptr<connState> st_;
  const uint32_t id_;
  const size_t mtu_;
  asio::any_io_executor ex_;
  // Atomic because WriteTo advances it after letting go of mu_, so concurrent writers still get
  // different numbers.
  std::atomic<uint32_t> nextPacket_{0};
  std::mutex mu_;
  net::Waiters waiters_;
  Defragger defrag_;
  std::deque<UDPMessage> queue_;
  bool closed_ = false;
  // Set once Close has begun removing the map entry, whereas closed_ alone may come from End.
  bool detached_ = false;
  net::TimePoint readDeadline_ = net::kNoDeadline;
};

// The adapter's dialer as the port-hopping connection asks for sockets.
class hopDialer final : public hysteria::PacketDialer {
 public:
  // Keeps the context of the call that created it and uses it for every socket and lookup made
  // later.
  hopDialer(constant::DialerPtr inner, Context ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  Task<Result<net::PacketConnPtr>> ListenPacket(const NetAddr& remote) override {
    return inner_->ListenPacket(ctx_, "udp", "", remote.ap);
  }
  Context DialContext() const override { return ctx_; }
  Task<Result<NetAddr>> RemoteAddr(std::string address) override {
    auto hp = SplitHostPort(address);
    if (!hp) co_return Fail(Errorf("invalid address %s", address));
    auto port = uint16_t(std::stoul(hp->port));
    auto ip = co_await resolver::ResolveIPWithResolver(ctx_, hp->host, resolver::ProxyServerHostResolver());
    if (!ip) co_return Fail(ip.error());
    co_return NetAddr::Udp(AddrPort{*ip, port});
  }

 private:
  constant::DialerPtr inner_;
  Context ctx_;
};

// Hops at intervals drawn uniformly between the bounds, while the connection lives.
Task<> hopAtRandom(std::weak_ptr<hysteria::conns::ObfsUDPHopClientPacketConn> weak, std::chrono::seconds lo,
                   std::chrono::seconds hi) {
  for (;;) {
    // Both bounds are included: for 10 and 30 seconds the span is 20, randombytes_uniform(21)
    // yields 0 to 20, and the wait is 10 to 30. Equal bounds skip the draw.
    auto span = uint32_t((hi - lo).count());
    auto wait = lo + std::chrono::seconds(span ? randombytes_uniform(span + 1) : 0);
    co_await Sleep(wait);
    // The strong reference lasts for one hop and is gone before the next sleep, so this loop does
    // not keep the connection alive. It notices the end at its next wake-up.
    auto c = weak.lock();
    if (!c) co_return;
    co_await c->Hop();
  }
}

// The adapter's dialer with the client's packet layers over each socket it opens: port hopping
// (every socket of it towards the server's ports in turn), then the obfuscation.
class layeredDialer final : public constant::Dialer {
 public:
  layeredDialer(constant::DialerPtr inner, const ClientConfig& c)
      : inner_(std::move(inner)),
        salamander_(c.SalamanderPassword),
        gecko_(c.GeckoPassword),
        geckoMin_(c.GeckoMinPacketSize),
        geckoMax_(c.GeckoMaxPacketSize),
        server_(c.ServerAddress),
        hopMin_(c.HopIntervalMin),
        hopMax_(c.HopIntervalMax) {
    // Joins the ports into the comma-separated text that the hopping connection takes, such as
    // "443,8443". An empty string means no hopping.
    for (uint16_t p : c.HopPorts) ports_ += (ports_.empty() ? "" : ",") + std::to_string(p);
  }
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override {
    return inner_->DialContext(ctx, std::move(network), std::move(address));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override {
    net::PacketConnPtr pc;
    // When hopping, the server address and port list from the configuration decide the targets,
    // and the address arguments of this call are not used.
    if (!ports_.empty()) {
      // A fixed interval is the connection's own; a range is drawn here for every hop.
      const bool fixed = hopMin_ == hopMax_;
      // For a range, the connection's own interval is set to a year, so in practice hopAtRandom
      // alone makes it hop.
      auto every = fixed ? std::chrono::nanoseconds(hopMin_) : std::chrono::nanoseconds(std::chrono::hours(24 * 365));
      auto pd = std::make_shared<hopDialer>(inner_, ctx);
      auto hop = co_await hysteria::conns::ObfsUDPHopClientPacketConn::New(server_, ports_, every, nullptr, pd);
      if (!hop) co_return Fail(hop.error());
      if (!fixed) Spawn((*hop)->Executor(), hopAtRandom(*hop, hopMin_, hopMax_));
      pc = *hop;
    } else {
      auto r = co_await inner_->ListenPacket(ctx, std::move(network), std::move(address), rAddrPort);
      if (!r) co_return Fail(r.error());
      pc = *r;
    }
    co_return Obfuscate(std::move(pc));
  }
  // The configured obfuscation over pc.
  net::PacketConnPtr Obfuscate(net::PacketConnPtr pc) const {
    // Gecko is tested first, so it is used when both passwords are set. With neither, pc comes
    // back as it is.
    if (!gecko_.empty()) return NewGeckoConn(pc, std::as_bytes(std::span(gecko_)), geckoMin_, geckoMax_);
    if (!salamander_.empty()) return NewSalamanderConn(pc, std::as_bytes(std::span(salamander_)));
    return pc;
  }

 private:
  constant::DialerPtr inner_;
  std::string salamander_;
  std::string gecko_;
  int geckoMin_, geckoMax_;
  std::string server_;
  std::string ports_;
  std::chrono::seconds hopMin_, hopMax_;
};

class clientImpl final : public Client, public std::enable_shared_from_this<clientImpl> {
 public:
  explicit clientImpl(ClientConfig c) : cfg_(std::move(c)) {
    // Reads cfg_, not c, which has already been moved from.
    packetDialer_ = std::make_shared<layeredDialer>(cfg_.PacketDialer, cfg_);
    layers_ = static_cast<layeredDialer*>(packetDialer_.get());
  }
  ~clientImpl() override {
    if (cur_) closeConn(cur_, "");
  }

  Task<Result<net::ConnPtr>> DialConn(const Context& ctx, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx) override;
  void CloseWithError(const Error& err) override;

 private:
  Task<Result<std::shared_ptr<connState>>> getConn(const Context& ctx);
  Task<Result<std::shared_ptr<connState>>> connect(const Context& ctx);
  // The QUIC connection: to the server's address through the dial hook, or over the socket that
  // the rendezvous punched through to the server.
  Task<Result<quic::ConnectionPtr>> dialQuic(const Context& ctx);
  // BBR through the hook, or Brutal at the negotiated rate.
  void installCongestion(quic::Connection& conn, const AuthResult& auth);
  static Task<> receiveDatagrams(std::shared_ptr<connState> st);
  static void closeConn(const std::shared_ptr<connState>& st, std::string reason);

  ClientConfig cfg_;
  constant::DialerPtr packetDialer_;
  const layeredDialer* layers_ = nullptr;  // packetDialer_ itself
  net::DialMutex dialMu_;                  // held across a connect: concurrent calls share one connection
  std::mutex mu_;                          // cur_ and closed_
  std::shared_ptr<connState> cur_;
  // Set once and never cleared: a closed client stays closed and answers later calls with this
  // error.
  std::optional<Error> closed_;
};

void clientImpl::closeConn(const std::shared_ptr<connState>& st, std::string reason) {
  auto conn = st->conn;
  auto h3 = st->h3;
  // Posted to the connection's executor, as closeConn may run on any thread. The captures keep
  // both objects alive until the handler has run.
  asio::post(conn->Executor(), [conn, h3, reason = std::move(reason)] { (void)conn->CloseWithError(0, reason); });
  // Strong references are gathered under the lock but used and released after it. If the last one
  // went away while st->mu was held, the session's destructor would call Close and lock the same
  // mutex again.
  std::vector<std::shared_ptr<udpSession>> sessions;
  {
    std::lock_guard lk(st->mu);
    for (auto& [id, w] : st->sessions)
      if (auto s = w.lock()) sessions.push_back(std::move(s));
    st->sessions.clear();
  }
  for (auto& s : sessions) s->End();
}

void clientImpl::installCongestion(quic::Connection& conn, const AuthResult& auth) {
  auto rate = ChooseSendRate(cfg_.SendBPS, auth);
  if (!rate) {
    if (cfg_.InstallBBR) cfg_.InstallBBR(conn);
    return;
  }
  conn.SetCongestionControl(std::make_unique<congestion::brutal::BrutalSender>(*rate));
}

Task<Result<quic::ConnectionPtr>> clientImpl::dialQuic(const Context& ctx) {
  if (!cfg_.Realm)
    co_return co_await cfg_.QuicDial(ctx, cfg_.ServerAddress, packetDialer_, cfg_.TLSConfig, cfg_.QUICConfig, false);
  const auto& r = *cfg_.Realm;
  rendezvous::Options o;
  o.ServerURL = r.ServerURL;
  o.Token = r.Token;
  o.HTTPClient = r.HTTPClient;
  o.RealmID = r.RealmID;
  o.STUNServers = r.StunServers;
  o.Resolver = r.Resolve;
  auto dialer = cfg_.PacketDialer;
  o.ListenPacket = [dialer](const Context& ctx, std::string network, AddrPort hint) {
    return dialer->ListenPacket(ctx, std::move(network), "", hint);
  };
  auto offered = co_await rendezvous::Offer(ctx, o);
  if (!offered) co_return Fail(offered.error());
  auto pc = layers_->Obfuscate(offered->Socket);
  auto conn =
      co_await quic::Dial(ctx, pc, true, NetAddr::Udp(offered->PeerAddr), cfg_.TLSConfig, cfg_.QUICConfig, false);
  if (!conn) {
    (void)pc->Close();
    co_return Fail(conn.error());
  }
  co_return *conn;
}

// Gives back a state only after the server has accepted the password. Each failure before that
// closes the connection, so the caller has nothing to clean up.
Task<Result<std::shared_ptr<connState>>> clientImpl::connect(const Context& ctx) {
  auto conn = co_await dialQuic(ctx);
  if (!conn) co_return Fail(conn.error());
  auto qc = *conn;
  auto h3 = http3::NewClientConn(qc, {});
  if (!h3) {
    (void)qc->CloseWithError(0, "");
    co_return Fail(h3.error());
  }
  auto st = std::make_shared<connState>();
  st->conn = qc;
  st->h3 = *h3;

  http3::Request req;
  req.Method = "POST";
  req.Authority = "hysteria";
  req.Path = "/auth";
  req.Header = {{"hysteria-auth", cfg_.Password},
                {"hysteria-cc-rx", std::to_string(cfg_.ReceiveBPS)},
                {"hysteria-padding", PaddingText(kAuthRequestPaddingMin, kAuthRequestPaddingMax)}};
  // Ends at the earlier of the caller's own limit and kAuthTimeout.
  auto [actx, cancel] = WithTimeout(ctx, kAuthTimeout);
  auto resp = co_await st->h3->RoundTrip(actx, std::move(req));
  cancel();
  if (!resp) {
    closeConn(st, "");
    co_return Fail(Errorf("hysteria2: authentication failed: %w", resp.error()));
  }
  if (resp->Body) (void)resp->Body->Close();
  if (resp->Status != kStatusAuthOK) {
    closeConn(st, "");
    co_return Fail(Errorf("auth error, code: %d", resp->Status));
  }
  st->auth = ParseAuthResponse(http3::HeaderValue(resp->Header, "hysteria-udp"),
                               http3::HeaderValue(resp->Header, "hysteria-cc-rx"));
  // Has to follow the reply, because the server's receive rate decides between Brutal and BBR.
  installCongestion(*qc, st->auth);
  // The loop owns a reference to st until the connection ends. Letting go of cur_ is therefore not
  // enough to free a state; closeConn must end the connection.
  asio::co_spawn(qc->Executor(), receiveDatagrams(st), asio::detached);
  co_return st;
}

Task<Result<std::shared_ptr<connState>>> clientImpl::getConn(const Context& ctx) {
  if (auto locked = co_await dialMu_.Lock(ctx); !locked) co_return Fail(locked.error());
  std::shared_ptr<connState> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      auto e = *closed_;
      dialMu_.Unlock();
      co_return Fail(e);
    }
    if (cur_ && !cur_->conn->Ctx().Done()) {
      auto c = cur_;
      dialMu_.Unlock();
      co_return c;
    }
    old = std::move(cur_);
  }
  // The connection that ended is closed for good (and its sessions told) before the new one.
  if (old) closeConn(old, "");
  auto st = co_await connect(dialMu_.Holding(ctx));
  if (!st) {
    dialMu_.Unlock();
    co_return Fail(st.error());
  }
  std::shared_ptr<connState> lost;
  std::optional<Error> closedNow;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      closedNow = closed_;
      lost = *st;
    } else {
      cur_ = *st;
    }
  }
  dialMu_.Unlock();
  if (lost) {
    closeConn(lost, "");
    co_return Fail(*closedNow);
  }
  co_return *st;
}

Task<Result<net::ConnPtr>> clientImpl::DialConn(const Context& ctx, std::string address) {
  auto self = shared_from_this();
  auto st = co_await getConn(ctx);
  if (!st) co_return Fail(st.error());
  auto conn = (*st)->conn;
  auto s = co_await conn->OpenStreamSync(ctx);
  if (!s) co_return Fail(s.error());
  auto sc = quic::NewQuicStreamConn(*s, conn->LocalAddr(), conn->RemoteAddr(), kStreamResetCode);
  auto pad = PaddingBytes(kTCPRequestPaddingMin, kTCPRequestPaddingMax);
  auto req = EncodeTCPRequest(address, pad);
  // The dial's context bounds the exchange: its end closes the stream under a blocked read.
  auto guard = ctx.OnCancel([sc](const Error&) { (void)sc->Close(); });
  auto w = co_await sc->Write(std::as_bytes(std::span(req)));
  if (!w) {
    (void)sc->Close();
    co_return Fail(w.error());
  }
  auto resp = co_await ReadTCPResponse(*sc);
  if (!resp) {
    (void)sc->Close();
    co_return Fail(resp.error());
  }
  if (!resp->OK) {
    (void)sc->Close();
    co_return Fail(Errorf("dial to %s failed: %s", address, resp->Message));
  }
  guard.Stop();
  if (auto e = ctx.Err()) {
    (void)sc->Close();
    co_return Fail(*e);
  }
  co_return net::ConnPtr(sc);
}

Task<Result<net::PacketConnPtr>> clientImpl::ListenPacket(const Context& ctx) {
  // Checked before getConn, so a client with UDP turned off does not connect just to refuse.
  if (cfg_.DisableUDP) co_return Fail(Error::New("UDP disabled"));
  auto st = co_await getConn(ctx);
  if (!st) co_return Fail(st.error());
  auto s = *st;
  if (!s->auth.UDPEnabled) co_return Fail(Error::New("UDP disabled by server"));
  std::shared_ptr<udpSession> session;
  {
    std::lock_guard lk(s->mu);
    uint32_t id = 0;
    // Draws random ids until one is free. The lock covers both the search and the insertion, so
    // two calls cannot settle on the same id.
    do {
      id = randombytes_random();
    } while (s->sessions.count(id));
    session = std::make_shared<udpSession>(s, id, cfg_.UDPMTU);
    s->sessions.emplace(id, session);
  }
  co_return net::PacketConnPtr(session);
}

// The first error wins and later calls do nothing. The connection is moved out under mu_ and
// closed after the lock is released.
void clientImpl::CloseWithError(const Error& err) {
  std::shared_ptr<connState> st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = err;
    st = std::move(cur_);
  }
  if (st) closeConn(st, err.Message());
}

Task<> clientImpl::receiveDatagrams(std::shared_ptr<connState> st) {
  auto conn = st->conn;
  for (;;) {
    // The background context never ends the wait; the loop stops when receiving fails, as it does
    // once the connection is closed.
    auto d = co_await conn->ReceiveDatagram(Context::Background());
    if (!d) break;
    auto b = d->Bytes();
    auto m = ParseUDPMessage(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    // One malformed datagram is skipped without ending the loop for the other sessions.
    if (!m) continue;
    // Declared outside the locked block so that a last reference is released after st->mu, which
    // the session's destructor needs.
    std::shared_ptr<udpSession> s;
    {
      std::lock_guard lk(st->mu);
      auto it = st->sessions.find(m->SessionID);
      if (it != st->sessions.end()) s = it->second.lock();
    }
    if (s) s->Feed(std::move(*m));
  }
  // The connection ended: its sessions read no more.
  std::vector<std::shared_ptr<udpSession>> sessions;
  {
    std::lock_guard lk(st->mu);
    for (auto& [id, w] : st->sessions)
      if (auto s = w.lock()) sessions.push_back(std::move(s));
  }
  // End wakes blocked readers. The map entries stay until each session's Close or closeConn
  // removes them.
  for (auto& s : sessions) s->End();
}

}  // namespace

AuthResult ParseAuthResponse(std::optional<std::string_view> udp, std::optional<std::string_view> rx) {
  AuthResult r;
  // Only the exact text "true" enables UDP; a missing header counts as no.
  r.UDPEnabled = udp && *udp == "true";
  if (rx) {
    if (*rx == "auto") {
      r.RxAuto = true;
    } else {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(rx->data(), rx->data() + rx->size(), v);
      // The number must fill the whole value: "100x" is ignored and leaves RxBPS at its default,
      // as a missing header does.
      if (ec == std::errc{} && p == rx->data() + rx->size()) r.RxBPS = v;
    }
  }
  return r;
}

// Returns no rate, meaning BBR, when none is configured or the server says auto. A server rate of
// 0 sets no limit; otherwise the lower wins, so 12,500,000 against 6,250,000 sends at 6,250,000.
std::optional<uint64_t> ChooseSendRate(uint64_t configured, const AuthResult& server) {
  if (configured == 0 || server.RxAuto) return std::nullopt;
  if (server.RxBPS == 0) return configured;
  return std::min(configured, server.RxBPS);
}

// Checks the configuration and fills in defaults without touching the network; the first dial
// connects.
Result<ClientPtr> NewClient(ClientConfig c) {
  if (!c.QuicDial || !c.PacketDialer || !c.TLSConfig || !c.QUICConfig)
    return Fail(Error::New("hysteria2: incomplete client configuration"));
  // Hopping needs a list of server ports, while a realm yields a single punched peer address.
  if (c.Realm && !c.HopPorts.empty()) return Fail(Error::New("realm and port hopping are mutually exclusive"));
  if (!c.GeckoPassword.empty()) {
    auto sizes = GeckoPacketSizes(c.GeckoMinPacketSize, c.GeckoMaxPacketSize);
    if (!sizes) return Fail(sizes.error());
    c.GeckoMinPacketSize = sizes->first;
    c.GeckoMaxPacketSize = sizes->second;
  }
  if (c.Realm && c.Realm->ServerURL.empty())
    return Fail(Errorf("create control client: %w", Error::New("control server URL is required")));
  if (c.UDPMTU == 0) c.UDPMTU = kDefaultUDPMTU;
  // Works on a copy, so the caller's shared configuration is not altered.
  auto q = std::make_shared<quic::Config>(*c.QUICConfig);
  if (q->InitialStreamReceiveWindow == 0) q->InitialStreamReceiveWindow = kDefaultStreamReceiveWindow;
  if (q->MaxStreamReceiveWindow == 0) q->MaxStreamReceiveWindow = kDefaultStreamReceiveWindow;
  if (q->InitialConnectionReceiveWindow == 0) q->InitialConnectionReceiveWindow = kDefaultConnectionReceiveWindow;
  if (q->MaxConnectionReceiveWindow == 0) q->MaxConnectionReceiveWindow = kDefaultConnectionReceiveWindow;
  // These three replace whatever the caller set. A keep-alive every 10 seconds stays well inside
  // the 30-second idle limit, and UDP sessions depend on datagrams.
  q->MaxIdleTimeout = std::chrono::seconds(30);
  q->KeepAlivePeriod = std::chrono::seconds(10);
  q->EnableDatagrams = true;
  c.QUICConfig = q;
  return ClientPtr(std::make_shared<clientImpl>(std::move(c)));
}

}  // namespace vantorel::hysteria2
