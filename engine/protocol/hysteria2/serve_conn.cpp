#include "protocol/hysteria2/serve_conn.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/asio.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "protocol/hysteria2/choices.h"
#include "protocol/hysteria2/protocol.h"
#include "transport/quic/stream_conn.h"

namespace vantorel::hysteria2 {

namespace {

// One connection's state: whether it authenticated, its UDP sessions.
struct serverConn : std::enable_shared_from_this<serverConn> {
  std::shared_ptr<const ServerOptions> opts;
  quic::ConnectionPtr conn;
  std::atomic<bool> authed{false};
  std::string user;  // set before authed
  std::mutex mu;
  struct session {
    net::PacketConnPtr pc;
    Defragger defrag;
    // A datagram went either way since the idle sweep last looked; the sweeps since one did
    // (the sweep's alone). No clock is read per datagram.
    std::atomic<bool> active{true};
    int quietSweeps = 0;
    void touch() { active.store(true, std::memory_order_relaxed); }
  };
  std::unordered_map<uint32_t, std::shared_ptr<session>> sessions;

  Task<> handleTCP(quic::StreamPtr s);
  // Both are spawned, so they may first run after the last other owner let go: each is handed the
  // connection when made.
  Task<> receiveDatagrams(std::shared_ptr<serverConn> self);
  Task<> sendBack(std::shared_ptr<serverConn> self, uint32_t id, std::shared_ptr<session> s);
  // Forgets the sessions idle for opts->UDPIdle, until the connection ends.
  static Task<> sweepIdle(std::weak_ptr<serverConn> weak, Context ctx, Clock::duration idle);
  // Removes session id when it is still s.
  void forget(uint32_t id, const std::shared_ptr<session>& s) {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(id); it != sessions.end() && it->second == s) sessions.erase(it);
  }
  void endSessions() {
    std::unordered_map<uint32_t, std::shared_ptr<session>> all;
    {
      std::lock_guard lk(mu);
      all.swap(sessions);
    }
    for (auto& [id, s] : all) (void)s->pc->Close();
  }
};

// The connection as the HTTP/3 server sees it: bidirectional streams that start with a TCP
// request never reach it; they are proxied once the connection authenticated and refused before.
// Each stream is told apart by a task of its own, so a stream that stays silent holds up no other.
class h3View final : public quic::Connection {
 public:
  explicit h3View(std::shared_ptr<serverConn> sc)
      : sc_(std::move(sc)), c_(sc_->conn), requests_(std::make_shared<Channel<quic::StreamPtr>>(c_->Executor(), 64)) {
    Spawn(c_->Executor(), acceptLoop(sc_, requests_));
  }
  Task<Result<quic::StreamPtr>> OpenStreamSync(const Context& ctx) override { return c_->OpenStreamSync(ctx); }
  Task<Result<quic::StreamPtr>> OpenStream() override { return c_->OpenStream(); }
  Task<Result<quic::SendStreamPtr>> OpenUniStreamSync(const Context& ctx) override {
    return c_->OpenUniStreamSync(ctx);
  }
  Task<Result<quic::SendStreamPtr>> OpenUniStream() override { return c_->OpenUniStream(); }
  Task<Result<quic::StreamPtr>> AcceptStream(const Context&) override {
    auto s = co_await requests_->Receive();
    if (!s) {
      auto err = c_->Ctx().Err();
      co_return Fail(err ? *err : net::ErrClosed());
    }
    co_return std::move(*s);
  }
  Task<Result<quic::ReceiveStreamPtr>> AcceptUniStream(const Context& ctx) override { return c_->AcceptUniStream(ctx); }
  Task<Result<void>> SendDatagram(std::span<const std::byte> p) override { return c_->SendDatagram(p); }
  Task<Result<buf::Buffer>> ReceiveDatagram(const Context& ctx) override { return c_->ReceiveDatagram(ctx); }
  Result<void> CloseWithError(uint64_t code, std::string_view reason) override {
    return c_->CloseWithError(code, reason);
  }
  Context Ctx() const override { return c_->Ctx(); }
  Task<Result<void>> HandshakeComplete(const Context& ctx) override { return c_->HandshakeComplete(ctx); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  quic::ConnectionState State() const override { return c_->State(); }
  Result<quic::Bytes> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                           size_t length) const override {
    return c_->ExportKeyingMaterial(label, context, length);
  }
  void SetCongestionControl(quic::CongestionControlPtr cc) override { c_->SetCongestionControl(std::move(cc)); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  static Task<> acceptLoop(std::shared_ptr<serverConn> sc, std::shared_ptr<Channel<quic::StreamPtr>> out) {
    auto conn = sc->conn;
    for (;;) {
      auto s = co_await conn->AcceptStream(conn->Ctx());
      if (!s) break;
      Spawn(conn->Executor(), classify(sc, *s, out));
    }
    out->Close();
  }
  static Task<> classify(std::shared_ptr<serverConn> sc, quic::StreamPtr s,
                         std::shared_ptr<Channel<quic::StreamPtr>> out) {
    std::array<std::byte, 2> head{};
    auto n = co_await s->Peek(head);
    if (!n || *n < 1 || head[0] != std::byte{0x44}) {
      (void)co_await out->Send(std::move(s));
      co_return;
    }
    if (!sc->authed.load()) {
      s->CancelRead(0);
      s->CancelWrite(0);
      co_return;
    }
    co_await sc->handleTCP(std::move(s));
  }

  // Declaration order matters: c_ is initialised from sc_, and requests_ uses the executor of c_.
  std::shared_ptr<serverConn> sc_;
  quic::ConnectionPtr c_;
  std::shared_ptr<Channel<quic::StreamPtr>> requests_;
};

Task<> serverConn::handleTCP(quic::StreamPtr s) {
  auto sc = quic::NewQuicStreamConn(s, conn->LocalAddr(), conn->RemoteAddr(), kStreamResetCode);
  auto addr = co_await ReadTCPRequest(*sc);
  if (!addr) {
    (void)sc->Close();
    co_return;
  }
  if (opts->HandleTCP) {
    auto pad = PaddingBytes(kTCPResponsePaddingMin, kTCPResponsePaddingMax);
    auto resp = EncodeTCPResponse(TCPResponse{.OK = true, .Message = {}}, pad);
    if (!co_await sc->Write(std::as_bytes(std::span(resp)))) {
      (void)sc->Close();
      co_return;
    }
    co_await opts->HandleTCP(sc, std::move(*addr), user);
    co_return;
  }
  auto target = co_await opts->DialTCP(*addr);
  auto pad = PaddingBytes(kTCPResponsePaddingMin, kTCPResponsePaddingMax);
  TCPResponse r{.OK = bool(target), .Message = target ? std::string() : target.error().Message()};
  auto resp = EncodeTCPResponse(r, pad);
  auto w = co_await sc->Write(std::as_bytes(std::span(resp)));
  if (!target || !w) {
    (void)sc->Close();
    if (target) (void)(*target)->Close();
    co_return;
  }
  co_await net::Relay(sc, *target);
}

Task<> serverConn::sendBack(std::shared_ptr<serverConn> /*self*/, uint32_t id, std::shared_ptr<session> s) {
  auto pc = s->pc;
  uint16_t packet = 0;
  for (;;) {
    // Each answer in the buffer it came in: a session holds no read buffer of its own while it
    // waits (thousands of sessions wait at once).
    auto r = co_await pc->WaitReadFrom();
    if (!r) break;
    s->touch();
    UDPMessage m;
    m.SessionID = id;
    m.PacketID = packet++;
    m.Addr = AddrText(r->from);
    const auto got = r->data.Bytes();
    const auto* p = reinterpret_cast<const uint8_t*>(got.data());
    m.Data.assign(p, p + got.size());
    auto frags = FragUDPMessage(m, opts->UDPMTU);
    if (!frags) continue;
    for (auto& f : *frags) {
      auto bytes = f.Encode();
      auto sent = co_await conn->SendDatagram(std::as_bytes(std::span(bytes)));
      if (!sent) break;
    }
  }
  // The session's socket is gone: a later message of its id opens a new one.
  forget(id, s);
  (void)pc->Close();
}

Task<> serverConn::sweepIdle(std::weak_ptr<serverConn> weak, Context ctx, Clock::duration idle) {
  // A session is forgotten at the first sweep after `idle` without a datagram: between idle and
  // idle and a quarter after its last one.
  constexpr int kSweepsPerIdle = 4;
  const Clock::duration every = std::max<Clock::duration>(idle / kSweepsPerIdle, std::chrono::milliseconds(10));
  while (co_await SleepUnder(ctx, every)) {
    auto self = weak.lock();
    if (!self) co_return;
    std::vector<std::shared_ptr<session>> idleOnes;
    {
      std::lock_guard lk(self->mu);
      for (auto it = self->sessions.begin(); it != self->sessions.end();) {
        session& one = *it->second;
        one.quietSweeps = one.active.exchange(false, std::memory_order_relaxed) ? 0 : one.quietSweeps + 1;
        if (one.quietSweeps >= kSweepsPerIdle) {
          idleOnes.push_back(std::move(it->second));
          it = self->sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Closing the socket ends the handler's side of the session and its send-back task.
    for (auto& s : idleOnes) (void)s->pc->Close();
  }
}

Task<> serverConn::receiveDatagrams(std::shared_ptr<serverConn> self) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context::Background());
    if (!d) break;
    if (!authed.load() || !opts->UDP) continue;
    auto bytes = d->Bytes();
    auto m = ParseUDPMessage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!m) continue;
    std::shared_ptr<session> s;
    bool fresh = false;
    {
      std::lock_guard lk(mu);
      auto it = sessions.find(m->SessionID);
      if (it == sessions.end()) {
        auto pc = opts->ListenUDPFor ? opts->ListenUDPFor(user, conn->RemoteAddr()) : opts->ListenUDP();
        if (!pc) continue;
        s = std::make_shared<session>();
        s->pc = *pc;
        sessions.emplace(m->SessionID, s);
        fresh = true;
      } else {
        s = it->second;
      }
    }
    if (fresh) asio::co_spawn(s->pc->Executor(), sendBack(self, m->SessionID, s), asio::detached);
    s->touch();
    auto whole = s->defrag.Feed(std::move(*m));
    if (!whole) continue;
    auto to = ParseAddrText(whole->Addr);
    if (!to || (!to->ap.IsValid() && !opts->UDPNames)) continue;  // names are not resolved here
    auto pc = s->pc;
    (void)co_await pc->WriteTo(std::as_bytes(std::span(whole->Data)), *to);
  }
  endSessions();
}

}  // namespace

Task<> ServeConn(std::shared_ptr<const ServerOptions> opts, quic::ConnectionPtr conn) {
  auto sc = std::make_shared<serverConn>();
  sc->opts = opts;
  sc->conn = conn;
  asio::co_spawn(conn->Executor(), sc->receiveDatagrams(sc), asio::detached);
  std::weak_ptr<serverConn> weak = sc;
  if (opts->UDP && opts->UDPIdle.count() > 0)
    asio::co_spawn(conn->Executor(), serverConn::sweepIdle(weak, conn->Ctx(), opts->UDPIdle), asio::detached);
  http3::ServerOptions ho;
  ho.Handle = [weak, opts](http3::ResponseWriterPtr w) -> Task<> {
    const auto& req = w->Req();
    auto cred = http3::HeaderValue(req.Header, "hysteria-auth");
    auto sc = weak.lock();
    std::optional<std::string> user;
    if (sc && req.Method == "POST" && req.Path == "/auth" && cred) {
      if (opts->AuthenticateUser) {
        user = opts->AuthenticateUser(*cred);
      } else if (opts->Authenticate(*cred)) {
        user.emplace();
      }
    }
    // A repeated authentication keeps the first user and controller (tasks read the user).
    if (user && !sc->authed.load()) {
      sc->user = std::move(*user);
      if (opts->OnAuthenticated) {
        uint64_t rx = 0;
        if (auto t = http3::HeaderValue(req.Header, "hysteria-cc-rx")) {
          auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), rx);
          if (ec != std::errc{} || p != t->data() + t->size()) rx = 0;
        }
        opts->OnAuthenticated(*sc->conn, rx);
      }
      sc->authed.store(true);
    }
    if (user) {
      http3::Headers h{{"hysteria-udp", opts->UDP ? "true" : "false"},
                       {"hysteria-cc-rx", opts->RxText},
                       {"hysteria-padding", PaddingText(kAuthResponsePaddingMin, kAuthResponsePaddingMax)}};
      (void)co_await w->WriteHead(233, h);
      co_return;
    }
    if (opts->Masquerade) co_return co_await opts->Masquerade(w);
    http3::Headers h{{"content-type", "text/plain; charset=utf-8"}};
    (void)co_await w->WriteHead(404, h);
    std::string body = "404 page not found\n";
    (void)co_await w->Write(std::as_bytes(std::span(body)));
  };
  auto srv = http3::NewServer(std::move(ho));
  if (!srv) {
    (void)conn->CloseWithError(0, "");
    co_return;
  }
  auto view = std::make_shared<h3View>(sc);
  (void)co_await (*srv)->ServeConn(conn->Ctx(), view);
  sc->endSessions();
}

}  // namespace vantorel::hysteria2
