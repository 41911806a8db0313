#include "protocol/hysteria/core/client.h"

#include <random>

#include "common/log/log.h"
#include "common/runtime.h"
#include "protocol/hysteria/transport/transport.h"

namespace vantorel::hysteria::core {

namespace {

using namespace std::chrono_literals;

// Applied twice in connectToServer: up to 10 s to open the control stream, then a new 10 s read
// deadline counted from the moment it is open.
constexpr auto kControlStreamTimeout = 10s;

const Error& errClosed() {
  // Never freed, so the reference stays good even while other statics are destroyed at exit.
  static const Error& e = *new Error(Error::New("closed"));
  return e;
}

// Closing a proxied stream stops reading it (code 0) and ends the sending side.
void closeStream(const quic::StreamPtr& s) {
  s->CancelRead(0);
  (void)s->Close();
}

// A proxied TCP connection. Without fast open the server's response was read at the dial; with
// it, the first Read reads it.
class quicConn final : public net::Conn {
 public:
  quicConn(quic::StreamPtr s, NetAddr local, NetAddr remote, bool established)
      : stream_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), established_(established) {}
  ~quicConn() override { closeStream(stream_); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // With fast open a refusal shows up here and not at the dial. The response has to come off the
    // stream before any payload, or its bytes would reach the caller as data.
    if (!established_) {
      auto resp = co_await ReadServerResponse(*stream_);
      if (!resp) {
        closeStream(stream_);
        co_return Fail(resp.error());
      }
      if (!resp->OK) {
        closeStream(stream_);
        co_return Fail(Errorf("connection rejected: %s", resp->Message));
      }
      established_ = true;
    }
    co_return co_await stream_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return stream_->Write(b); }
  Result<void> Close() override {
    closeStream(stream_);
    return {};
  }
  Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(net::TimePoint t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }

 private:
  quic::StreamPtr stream_;
  NetAddr local_, remote_;
  bool established_;
};

// Writes the request on a fresh stream and, when `wait`, reads the response; any failure or a
// refusal closes the stream.
Task<Result<ServerResponse>> request(const quic::StreamPtr& s, bool udp, std::string_view host, uint16_t port,
                                     bool wait) {
  auto w = co_await WriteClientRequest(*s, udp, host, port);
  if (!w) {
    closeStream(s);
    co_return Fail(w.error());
  }
  // Fast open: this OK is made up locally, and the real response stays on the stream for
  // quicConn::Read.
  if (!wait) co_return ServerResponse{true, 0, {}};
  auto resp = co_await ReadServerResponse(*s);
  if (!resp) {
    closeStream(s);
    co_return Fail(resp.error());
  }
  if (!resp->OK) {
    closeStream(s);
    co_return Fail(Errorf("connection rejected: %s", resp->Message));
  }
  co_return std::move(*resp);
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

uint16_t randomMsgID() {
  // One generator per thread, so no lock is needed. The range starts at 1 because whole messages
  // travel under id 0.
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(std::uniform_int_distribution<uint32_t>(1, 65535)(rng));
}

// One UDP session: its stream stays open while the session lives; packets travel as datagrams.
class quicPktConn final : public UDPConn, public std::enable_shared_from_this<quicPktConn> {
 public:
  quicPktConn(quic::ConnectionPtr conn, quic::StreamPtr stream, uint32_t id,
              std::shared_ptr<Channel<Client::Delivery>> queue, std::weak_ptr<Client::SessionTable> table)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        id_(id),
        queue_(std::move(queue)),
        table_(std::move(table)) {}
  ~quicPktConn() override { (void)Close(); }

  // Reads the session's stream (discarding what it carries) until it fails, then ends the
  // session: the server ends a session by closing its stream.
  static Task<> Hold(std::weak_ptr<quicPktConn> weak, quic::StreamPtr stream) {
    // The task holds only a weak pointer to the session and so does not keep it alive: when the
    // last user lets go, the destructor cancels reading on the stream and the loop ends.
    std::byte b[1024];
    for (;;) {
      auto r = co_await stream->Read(b);
      if (!r) break;
    }
    if (auto self = weak.lock()) (void)self->Close();
  }

  Task<Result<std::pair<std::vector<std::byte>, std::string>>> ReadFrom() override {
    // The local copy keeps the queue alive while this coroutine is suspended, even if the session
    // object goes away meanwhile.
    auto queue = queue_;
    auto d = co_await queue->Receive();
    if (!d) co_return Fail(errClosed());
    auto& m = d->msg;
    // m.Data may point into the datagram held by d, which goes away on return, so the bytes are
    // copied out.
    co_return std::pair{std::vector<std::byte>(m.Data.begin(), m.Data.end()), joinHostPort(m.Host, m.Port)};
  }

  Task<Result<void>> WriteTo(std::span<const std::byte> payload, std::string destination) override {
    auto hp = SplitHostPort(destination);
    if (!hp) co_return Fail(hp.error());
    UDPMessage m;
    m.SessionID = id_;
    m.Host = std::move(hp->host);
    m.Port = hp->port;
    m.Data = payload;
    auto wire = m.Pack();
    if (!wire) co_return Fail(wire.error());
    // The message is first tried whole; the size limit is learned from the error of a refused
    // send.
    auto sent = co_await conn_->SendDatagram(*wire);
    if (sent) co_return Result<void>{};
    const auto* tooLarge = sent.error().As<quic::DatagramTooLargeError>();
    if (!tooLarge) co_return Fail(sent.error());
    m.MsgID = randomMsgID();
    // A negative limit is raised to 0 first: cast directly to size_t it would become huge and the
    // message would come back in one piece. With 0, FragUDPMessage reports an error.
    auto frags = FragUDPMessage(size_t(std::max<int64_t>(tooLarge->MaxDatagramPayloadSize, 0)), m);
    if (!frags) co_return Fail(frags.error());
    for (const auto& f : *frags) {
      auto fw = f.Pack();
      if (!fw) co_return Fail(fw.error());
      auto r = co_await conn_->SendDatagram(*fw);
      if (!r) co_return Fail(r.error());
    }
    co_return Result<void>{};
  }

  Result<void> Close() override {
    // Hold, the destructor and the user may all get here; the exchange lets only the first one
    // through.
    if (closed_.exchange(true)) return {};
    if (auto table = table_.lock()) {
      std::unique_lock lk(table->mu);
      auto it = table->sessions.find(id_);
      // The id may belong to a newer session by now (see DialUDP), so the entry goes only if it
      // still holds this session's queue.
      if (it != table->sessions.end() && it->second == queue_) table->sessions.erase(it);
    }
    // A ReadFrom waiting on the queue then fails with "closed".
    queue_->Close();
    closeStream(stream_);
    return {};
  }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }

 private:
  quic::ConnectionPtr conn_;
  quic::StreamPtr stream_;
  const uint32_t id_;
  std::shared_ptr<Channel<Client::Delivery>> queue_;
  std::weak_ptr<Client::SessionTable> table_;
  std::atomic<bool> closed_{false};
};

// The datagram receiver of one connection: ends when the connection does.
Task<> handleMessage(quic::ConnectionPtr conn, std::shared_ptr<Client::SessionTable> table) {
  // Local to this task, so it needs no lock, and fragments from different connections never mix.
  Defragger defragger;
  const Context background = Context::Background();
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(background);
    if (!d) co_return;
    UDPMessage m;
    if (!m.Unpack(d->Bytes())) continue;
    // Noted before Feed, since a joined message comes back with FragCount 1 and would look like a
    // whole one.
    const bool fragment = m.FragCount > 1;
    auto done = defragger.Feed(std::move(m));
    if (!done) continue;
    // A shared lock is enough because the map is only read here. Nothing in its scope awaits, so
    // it is never held across a suspension.
    std::shared_lock lk(table->mu);
    auto it = table->sessions.find(done->SessionID);
    // Packets for a session that is not registered yet, or no longer, are dropped.
    if (it == table->sessions.end()) continue;
    // A joined message owns its bytes; a whole one points into the datagram, which goes with it.
    Client::Delivery delivery{std::move(*done), fragment ? buf::Buffer{} : std::move(*d)};
    (void)it->second->TrySend(std::move(delivery));
  }
}

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {}

Client::~Client() { (void)Close(); }

quic::ConnectionPtr Client::Connection() const {
  std::lock_guard lk(mu_);
  return quicSession_;
}

Result<void> Client::Close() {
  quic::ConnectionPtr conn;
  {
    // The state is taken under the lock, but the connection is closed after its release. A second
    // call finds no connection and succeeds.
    std::lock_guard lk(mu_);
    closed_ = true;
    conn = std::move(quicSession_);
    controlStream_.reset();
    table_.reset();
  }
  if (!conn) return {};
  return conn->CloseWithError(kCloseCodeOK, "");
}

Task<Result<void>> Client::connectToServer(PacketDialerPtr dialer) {
  auto conn = co_await transport::QUICDial(config_.Protocol, config_.ServerAddr, config_.ServerPorts, config_.TLS,
                                           config_.QUIC, config_.Obfuscator, config_.HopInterval, dialer);
  if (!conn) co_return Fail(conn.error());
  auto c = std::move(*conn);
  // Until the new connection is stored in quicSession_, nobody else would close it, so failures
  // after the dial go through here.
  auto fail = [&c](uint64_t code, std::string_view reason, Error e) {
    (void)c->CloseWithError(code, reason);
    return Fail(std::move(e));
  };
  // A fresh time-out for the control stream and the hello exchange, whatever the dial's context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kControlStreamTimeout);
  auto stream = co_await c->OpenStreamSync(ctx);
  cancel();
  if (!stream) co_return fail(kCloseCodeProtocolError, "protocol error", stream.error());
  auto s = std::move(*stream);
  (void)s->SetReadDeadline(Clock::now() + kControlStreamTimeout);
  auto w = co_await WriteClientHello(*s, config_.SendBPS, config_.RecvBPS, config_.Auth);
  if (!w) co_return fail(kCloseCodeProtocolError, "protocol error", w.error());
  auto hello = co_await ReadServerHello(*s);
  if (!hello) co_return fail(kCloseCodeProtocolError, "protocol error", hello.error());
  (void)s->SetReadDeadline(net::kNoDeadline);
  if (!hello->OK) co_return fail(kCloseCodeAuthError, "auth error", Errorf("auth error: %s", hello->Message));
  // A granted rate of 0 would stall Brutal: the transport's own controller stays then.
  if (config_.Congestion && hello->RecvBPS > 0) c->SetCongestionControl(config_.Congestion(hello->RecvBPS));

  // A new table per connection keeps old sessions from receiving packets of the new connection,
  // even when ids coincide.
  auto table = std::make_shared<SessionTable>();
  quic::ConnectionPtr old;
  {
    std::lock_guard lk(mu_);
    // Close may have run during the awaits above. Testing closed_ in the same locked section that
    // stores the connection means one made too late is closed instead of outliving Close.
    if (closed_) co_return fail(kCloseCodeOK, "", errClosed());
    old = std::move(quicSession_);
    quicSession_ = c;
    controlStream_ = s;
    table_ = table;
  }
  // The broken connection this one replaces is closed, so its datagram task and sessions end.
  if (old) (void)old->CloseWithError(kCloseCodeOK, "");
  Spawn(c->Executor(), handleMessage(c, table));
  co_return Result<void>{};
}

Task<Result<Client::Opened>> Client::openStreamWithReconnect(const Context& ctx, const PacketDialerFor& dialerFor) {
  if (auto locked = co_await connectMu_.Lock(ctx); !locked) co_return Fail(locked.error());
  struct Unlock {
    net::DialMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{connectMu_};
  // The sockets of a connection made here are opened as part of this set-up.
  auto dialer = dialerFor(connectMu_.Holding(ctx));

  auto current = [this]() -> std::optional<Opened> {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    return Opened{quicSession_, table_, nullptr};
  };
  auto now = current();
  if (!now) co_return Fail(errClosed());
  if (!now->conn) {
    auto r = co_await connectToServer(dialer);
    if (!r) co_return Fail(r.error());
    now = current();
    if (!now || !now->conn) co_return Fail(errClosed());
  }
  auto s = co_await now->conn->OpenStream();
  if (s) {
    now->stream = std::move(*s);
    co_return std::move(*now);
  }
  // The peer's stream limit: the connection is fine, the caller may try again later.
  if (s.error().Is(quic::ErrTooManyOpenStreams())) co_return Fail(s.error());
  // Anything else means the connection broke: connect once more.
  auto r = co_await connectToServer(dialer);
  if (!r) co_return Fail(r.error());
  now = current();
  if (!now || !now->conn) co_return Fail(errClosed());
  auto again = co_await now->conn->OpenStream();
  if (!again) co_return Fail(again.error());
  now->stream = std::move(*again);
  co_return std::move(*now);
}

Task<Result<net::ConnPtr>> Client::DialTCP(const Context& ctx, std::string host, uint16_t port,
                                           PacketDialerFor dialer) {
  auto opened = co_await openStreamWithReconnect(ctx, dialer);
  if (!opened) co_return Fail(opened.error());
  auto& s = opened->stream;
  auto resp = co_await request(s, false, host, port, !config_.FastOpen);
  if (!resp) co_return Fail(resp.error());
  co_return net::ConnPtr(
      std::make_shared<quicConn>(s, opened->conn->LocalAddr(), opened->conn->RemoteAddr(), !config_.FastOpen));
}

Task<Result<UDPConnPtr>> Client::DialUDP(const Context& ctx, PacketDialerFor dialer) {
  auto opened = co_await openStreamWithReconnect(ctx, dialer);
  if (!opened) co_return Fail(opened.error());
  auto& s = opened->stream;
  auto resp = co_await request(s, true, "", 0, true);
  if (!resp) co_return Fail(resp.error());
  auto queue = std::make_shared<Channel<Delivery>>(opened->conn->Executor(), kUDPQueueSize);
  {
    std::unique_lock lk(opened->table->mu);
    auto& slot = opened->table->sessions[resp->UDPSessionID];
    if (slot) slot->Close();  // the server reused an id: the older session ends
    slot = queue;
  }
  auto session = std::make_shared<quicPktConn>(opened->conn, s, resp->UDPSessionID, queue, opened->table);
  Spawn(s->Executor(), quicPktConn::Hold(session, s));
  co_return UDPConnPtr(std::move(session));
}

}  // namespace vantorel::hysteria::core
