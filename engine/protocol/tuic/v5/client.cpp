#include "protocol/tuic/v5/client.h"

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/packet.h"
#include "common/net/waiters.h"
#include "common/net/wrappers.h"
#include "common/sync.h"
#include "constant/metadata.h"
#include "protocol/tuic/v5/packet.h"
#include "transport/quic/quic.h"
#include "transport/quic/stream_conn.h"

namespace vantorel::tuic::v5 {

namespace {

const Error& errRetired() {
  static const Error& e = *new Error(Error::New("tuic: the server stopped answering"));
  return e;
}

// A closed stream or session keeps its place in the count this long.
constexpr auto kReleaseDelay = std::chrono::seconds(5);
// A server that has sent nothing at all, not even an acknowledgement, this long after a new
// stream went out is taken as gone: it was restarted and cannot reset us, or the path dropped.
// New streams then take a new connection; those on the old one carry on until it ends, so a
// short stall costs no stream.
constexpr auto kAnswerLimit = std::chrono::seconds(2);

class clientImpl final : public std::enable_shared_from_this<clientImpl> {
 public:
  clientImpl(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dialFn)
      : option_(std::move(option)), dialFn_(std::move(dialFn)), udp_(udp) {}

  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata);
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx);
  // With places still in use this only marks the client closed, and the last releaseLater then
  // ends the connection. With none in use the connection ends right away.
  void Close() {
    closed_.store(true);
    if (openStreams_.load() == 0) forceClose(nullptr, ErrClientClosed());
  }
  int64_t OpenStreams() const { return openStreams_.load(); }
  VisitTime LastVisited() const { return VisitTime(VisitClock::duration(lastVisited_.load())); }
  void SetLastVisited(VisitTime t) { lastVisited_.store(t.time_since_epoch().count()); }
  // Closes conn (the current one when null) with code 0xfffffff0 and err's text, and ends every
  // session's input.
  void forceClose(std::shared_ptr<quic::Connection> conn, const Error& err);

 private:
  Task<Result<std::shared_ptr<quic::Connection>>> getQuicConn(const Context& ctx);
  // Counts one more stream or session; false at the limit.
  bool acquire();
  // Starts the delayed release of one stream or session of conn.
  void release(std::shared_ptr<quic::Connection> conn);
  // The common end of failed operations: an error confined to one stream leaves the connection and
  // its other streams alone.
  void deferQuicConn(const std::shared_ptr<quic::Connection>& conn, const std::optional<Error>& err) {
    if (err && IsConnectionError(*conn, *err)) forceClose(conn, *err);
  }

  static Task<> authenticate(std::weak_ptr<clientImpl> self, std::shared_ptr<quic::Connection> conn);
  static Task<> receiveDatagrams(std::weak_ptr<clientImpl> self, std::shared_ptr<quic::Connection> conn);
  static Task<> receiveUniStreams(std::weak_ptr<clientImpl> self, std::shared_ptr<quic::Connection> conn);
  static Task<> handleUniStream(std::weak_ptr<clientImpl> self, std::shared_ptr<quic::Connection> conn,
                                quic::ReceiveStreamPtr stream);
  static Task<> releaseLater(std::shared_ptr<clientImpl> self, std::shared_ptr<quic::Connection> conn);
  // One more stream or session on conn.
  void use(const std::shared_ptr<quic::Connection>& conn) {
    std::lock_guard lk(mu_);
    ++uses_[conn.get()];
  }
  // Watches conn for an answer to what was just sent on it (one watch at a time).
  void watchAnswer(const std::shared_ptr<quic::Connection>& conn);
  static Task<> awaitAnswer(std::weak_ptr<clientImpl> self, std::shared_ptr<quic::Connection> conn,
                            Clock::time_point sent);
  std::shared_ptr<PacketInput> inputOf(uint16_t id);

  // A UDP session's input and the connection it runs on.
  struct input {
    std::shared_ptr<PacketInput> queue;
    const quic::Connection* conn = nullptr;
  };

  std::shared_ptr<const ClientOption> option_;
  DialFunc dialFn_;
  bool udp_;
  net::AsyncMutex dialMu_;  // held across the QUIC dial: concurrent dials share one connection
  std::mutex mu_;           // quicConn_ and udpInputMap_; never held across a suspension
  std::shared_ptr<quic::Connection> quicConn_;
  std::unordered_map<uint16_t, input> udpInputMap_;
  // Streams and sessions (until their delayed release) per connection, and the connections
  // retired for not answering: each is closed once its last one is released.
  std::unordered_map<const quic::Connection*, int64_t> uses_;
  std::unordered_set<const quic::Connection*> retired_;
  std::atomic<int64_t> openStreams_{0};
  std::atomic<bool> watching_{false};
  std::atomic<bool> closed_{false};
  std::atomic<VisitClock::rep> lastVisited_{0};
};

// What the pool and the handed-out connections hold; the last one to let go ends the client.
class clientHandle final : public Client, public std::enable_shared_from_this<clientHandle> {
 public:
  explicit clientHandle(std::shared_ptr<clientImpl> impl) : impl_(std::move(impl)) {
    log::Debugln("New TuicV5 Client at %p", static_cast<const void*>(this));
  }
  // Ends the connection even if Close was not called. No wrapped connection can still be in use,
  // since each holds a reference to this handle.
  ~clientHandle() override {
    log::Debugln("Close TuicV5 Client at %p", static_cast<const void*>(this));
    impl_->forceClose(nullptr, ErrClientClosed());
  }

  void Close() override { impl_->Close(); }
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override {
    // Keeps the handle alive while the dial is suspended; otherwise its destructor could close the
    // connection being dialled. The returned wrapper then takes over the reference.
    auto self = shared_from_this();
    auto c = co_await impl_->DialContext(ctx, metadata);
    if (!c) co_return Fail(c.error());
    co_return net::NewRefConn(std::move(*c), self);
  }
  VisitTime LastVisited() const override { return impl_->LastVisited(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, const constant::Metadata&) override {
    auto self = shared_from_this();
    auto pc = co_await impl_->ListenPacket(ctx);
    if (!pc) co_return Fail(pc.error());
    co_return net::NewRefPacketConn(std::move(*pc), self);
  }
  int64_t OpenStreams() const override { return impl_->OpenStreams(); }
  void SetLastVisited(VisitTime t) override { impl_->SetLastVisited(t); }

 private:
  std::shared_ptr<clientImpl> impl_;
};

Task<Result<std::shared_ptr<quic::Connection>>> clientImpl::getQuicConn(const Context& ctx) {
  co_await dialMu_.Lock();
  {
    std::lock_guard lk(mu_);
    if (quicConn_) {
      auto c = quicConn_;
      dialMu_.Unlock();
      co_return c;
    }
  }
  auto r = co_await dialFn_(ctx);
  if (!r) {
    dialMu_.Unlock();
    co_return Fail(r.error());
  }
  auto conn = *r;
  auto ex = conn->Executor();
  std::weak_ptr<clientImpl> weak = weak_from_this();
  asio::co_spawn(ex, authenticate(weak, conn), asio::detached);
  if (udp_ && option_->UdpRelayMode == UdpRelayMode::QUIC)
    asio::co_spawn(ex, receiveUniStreams(weak, conn), asio::detached);
  asio::co_spawn(ex, receiveDatagrams(weak, conn), asio::detached);
  {
    std::lock_guard lk(mu_);
    quicConn_ = conn;
    openStreams_.store(0);
  }
  dialMu_.Unlock();
  co_return conn;
}

void clientImpl::forceClose(std::shared_ptr<quic::Connection> conn, const Error& err) {
  std::vector<std::shared_ptr<PacketInput>> inputs;
  {
    std::lock_guard lk(mu_);
    if (!conn) conn = quicConn_;
    // The current connection takes every session with it; one retired for not answering only its
    // own (those of the connection that replaced it go on).
    bool current = !conn || conn == quicConn_;
    if (current) quicConn_.reset();
    for (auto it = udpInputMap_.begin(); it != udpInputMap_.end();) {
      if (current || it->second.conn == conn.get()) {
        inputs.push_back(std::move(it->second.queue));
        it = udpInputMap_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (conn) {
    // On the connection's own executor, whoever lets go of the client.
    asio::post(conn->Executor(), [conn, msg = err.Message()] { (void)conn->CloseWithError(kCloseCodeClient, msg); });
  }
  for (auto& in : inputs) in->Close();
}

bool clientImpl::acquire() {
  // At most MaxOpenStreams - 1 at once, and always one: a limit of 1 (what every value below 1
  // becomes) carries one stream at a time rather than none.
  int64_t n = openStreams_.fetch_add(1) + 1;
  if (n >= option_->MaxOpenStreams && n > 1) {
    openStreams_.fetch_sub(1);
    return false;
  }
  return true;
}

void clientImpl::release(std::shared_ptr<quic::Connection> conn) {
  auto ex = conn->Executor();
  asio::co_spawn(ex, releaseLater(shared_from_this(), std::move(conn)), asio::detached);
}

Task<> clientImpl::releaseLater(std::shared_ptr<clientImpl> self, std::shared_ptr<quic::Connection> conn) {
  co_await Sleep(kReleaseDelay);
  bool retiredAndUnused = false;
  {
    std::lock_guard lk(self->mu_);
    if (auto it = self->uses_.find(conn.get()); it != self->uses_.end() && --it->second == 0) {
      self->uses_.erase(it);
      retiredAndUnused = self->retired_.erase(conn.get()) > 0;
    }
  }
  if (retiredAndUnused) self->forceClose(conn, errRetired());
  if (self->openStreams_.fetch_sub(1) == 1 && self->closed_.load()) self->forceClose(conn, ErrClientClosed());
}

Task<Result<net::ConnPtr>> clientImpl::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return Fail(conn.error());
  auto addr = NewAddress(metadata);
  if (!addr) co_return Fail(addr.error());
  if (!acquire()) co_return Fail(ErrTooManyOpenStreams());
  auto w = pool::GetBuffer();
  Connect{.ADDR = *addr}.WriteTo(*w);
  auto s = co_await (*conn)->OpenStream();
  if (!s) {
    // The stream never existed: its place goes back at once.
    openStreams_.fetch_sub(1);
    deferQuicConn(*conn, s.error());
    co_return Fail(s.error());
  }
  auto qc = *conn;
  use(qc);
  auto sc = quic::NewQuicStreamConn(*s, qc->LocalAddr(), qc->RemoteAddr(), kStreamResetCode,
                                    [self, qc] { self->release(qc); });
  auto wr = co_await sc->Write(w->Bytes());
  if (!wr) {
    (void)sc->Close();
    deferQuicConn(qc, wr.error());
    co_return Fail(wr.error());
  }
  watchAnswer(qc);
  co_return net::ConnPtr(sc);
}

void clientImpl::watchAnswer(const std::shared_ptr<quic::Connection>& conn) {
  if (watching_.exchange(true)) return;
  asio::co_spawn(conn->Executor(), awaitAnswer(weak_from_this(), conn, Clock::now()), asio::detached);
}

Task<> clientImpl::awaitAnswer(std::weak_ptr<clientImpl> weak, std::shared_ptr<quic::Connection> conn,
                               Clock::time_point sent) {
  co_await Sleep(kAnswerLimit);
  auto self = weak.lock();
  if (!self) co_return;
  self->watching_.store(false);
  if (conn->LastReceived() >= sent || conn->Ctx().Done()) co_return;
  bool unused = false;
  {
    std::lock_guard lk(self->mu_);
    if (self->quicConn_ != conn) co_return;
    self->quicConn_.reset();
    unused = !self->uses_.contains(conn.get());
    if (!unused) self->retired_.insert(conn.get());
  }
  log::Debugln("[TUIC] %s sent nothing for %d s after a new stream: the next streams take a new connection",
               conn->RemoteAddr().String(),
               int(std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count()));
  if (unused) self->forceClose(conn, errRetired());
}

Task<Result<net::PacketConnPtr>> clientImpl::ListenPacket(const Context& ctx) {
  auto self = shared_from_this();
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return Fail(conn.error());
  if (!acquire()) co_return Fail(ErrTooManyOpenStreams());
  auto qc = *conn;
  use(qc);
  auto in = std::make_shared<PacketInput>();
  uint16_t id = 0;
  {
    std::lock_guard lk(mu_);
    do {
      id = uint16_t(randombytes_uniform(65535));  // 0 to 65534
    } while (!udpInputMap_.emplace(id, input{in, qc.get()}).second);
  }
  quicStreamPacketConn::Options o;
  o.connId = id;
  o.quicConn = qc;
  o.input = in;
  o.udpRelayMode = option_->UdpRelayMode;
  o.maxUdpRelayPacketSize = option_->MaxUdpRelayPacketSize;
  std::weak_ptr<clientImpl> weak = self;
  o.deferQuicConnFn = [weak](const std::shared_ptr<quic::Connection>& c, const std::optional<Error>& err) {
    if (auto s = weak.lock()) s->deferQuicConn(c, err);
  };
  o.closeDeferFn = [self, qc, id, in = in] {
    {
      std::lock_guard lk(self->mu_);
      // Only this session's entry: a force-close may have emptied the map already.
      if (auto it = self->udpInputMap_.find(id); it != self->udpInputMap_.end() && it->second.queue == in)
        self->udpInputMap_.erase(it);
    }
    self->release(qc);
  };
  co_return net::PacketConnPtr(std::make_shared<quicStreamPacketConn>(std::move(o)));
}

std::shared_ptr<PacketInput> clientImpl::inputOf(uint16_t id) {
  std::lock_guard lk(mu_);
  auto it = udpInputMap_.find(id);
  return it == udpInputMap_.end() ? nullptr : it->second.queue;
}

Task<> clientImpl::authenticate(std::weak_ptr<clientImpl> weak, std::shared_ptr<quic::Connection> conn) {
  auto self = weak.lock();
  if (!self) co_return;
  std::optional<Error> err;
  // The token comes from the TLS exporter, which a connection resumed with 0-RTT has only once
  // its handshake completes; requests sent meanwhile wait at the server for the authentication.
  auto bg = Context::Background();
  auto hc = co_await conn->HandshakeComplete(bg);
  if (!hc) {
    self->deferQuicConn(conn, hc.error());
    co_return;
  }
  auto s = co_await conn->OpenUniStream();
  if (!s) {
    err = s.error();
  } else {
    // The token is bound to this connection through its TLS session, so it has to be made anew for
    // each one.
    auto token = GenToken(*conn, self->option_->Uuid, self->option_->Password);
    if (!token) {
      err = token.error();
      (*s)->CancelWrite(0);
    } else {
      auto w = pool::GetBuffer();
      Authenticate{.UUID = self->option_->Uuid, .TOKEN = *token}.WriteTo(*w);
      // Wipes the token from memory once it has been encoded.
      sodium_memzero(token->data(), token->size());
      auto wr = co_await (*s)->Write(w->Bytes());
      if (!wr) err = wr.error();
      auto cl = (*s)->Close();
      // Close ends the stream so that the server sees its end. Its error counts only if the write
      // reported none.
      if (!err && !cl) err = cl.error();
    }
  }
  self->deferQuicConn(conn, err);
}

Task<> clientImpl::receiveDatagrams(std::weak_ptr<clientImpl> weak, std::shared_ptr<quic::Connection> conn) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context::Background());
    auto self = weak.lock();
    if (!self) co_return;
    if (!d) {
      self->deferQuicConn(conn, d.error());
      co_return;
    }
    if (!self->udp_ || self->option_->UdpRelayMode != UdpRelayMode::Native) continue;
    Cursor c(d->Bytes());
    auto head = ReadCommandHead(c);
    if (!head || head->TYPE != uint8_t(CommandType::Packet)) continue;
    auto p = ReadPacketWithHead(*head, c);
    if (!p) continue;
    // Queued whole for the session's reader; a full queue (a slow session) drops it, and holds
    // up no other session.
    if (auto in = self->inputOf(p->ASSOC_ID)) (void)in->Push(std::move(*p));
  }
}

Task<> clientImpl::receiveUniStreams(std::weak_ptr<clientImpl> weak, std::shared_ptr<quic::Connection> conn) {
  auto ex = conn->Executor();
  for (;;) {
    auto s = co_await conn->AcceptUniStream(Context::Background());
    if (!s) {
      // If the client is gone, nobody is left to tell; the loop ends either way.
      if (auto self = weak.lock()) self->deferQuicConn(conn, s.error());
      co_return;
    }
    // One task per stream, so a packet that arrives slowly does not keep later ones waiting.
    asio::co_spawn(ex, handleUniStream(weak, conn, std::move(*s)), asio::detached);
  }
}

Task<> clientImpl::handleUniStream(std::weak_ptr<clientImpl> weak, std::shared_ptr<quic::Connection> conn,
                                   quic::ReceiveStreamPtr stream) {
  auto r = net::NewBufferedConn(stream);
  std::optional<Error> err;
  auto head = co_await ReadCommandHead(*r);
  if (!head) {
    err = head.error();
  } else if (head->TYPE == uint8_t(CommandType::Packet)) {
    auto p = co_await ReadPacketWithHead(*head, *r);
    if (!p) {
      err = p.error();
    } else if (auto self = weak.lock()) {
      if (auto in = self->inputOf(p->ASSOC_ID)) (void)in->Push(std::move(*p));
    }
  }
  if (err) {
    if (auto self = weak.lock()) self->deferQuicConn(conn, *err);
  }
  stream->CancelRead(0);
}

}  // namespace

bool IsConnectionError(const quic::Connection& conn, const Error& err) {
  // Once the connection has ended, any error counts as final, even one that looks like a plain
  // stream error.
  if (conn.Ctx().Done()) return true;
  if (err.As<quic::ApplicationError>() || err.As<quic::TransportError>()) return true;
  for (const Error* e : {&quic::ErrIdleTimeout(), &quic::ErrHandshakeTimeout(), &quic::ErrStatelessReset(),
                         &quic::ErrVersionNegotiation()}) {
    if (err.Is(*e)) return true;
  }
  return false;
}

ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dialFn) {
  return std::make_shared<clientHandle>(std::make_shared<clientImpl>(std::move(option), udp, std::move(dialFn)));
}

}  // namespace vantorel::tuic::v5
