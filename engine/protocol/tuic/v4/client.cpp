#include "protocol/tuic/v4/client.h"

#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>

#include <openssl/rand.h>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/packet.h"
#include "common/net/waiters.h"
#include "common/net/wrappers.h"
#include "common/sync.h"
#include "constant/metadata.h"
#include "protocol/tuic/v4/packet.h"
#include "transport/quic/quic.h"
#include "transport/quic/stream_conn.h"

namespace vantorel::tuic::v4 {

namespace {

// How long a closed stream or association stays counted.
constexpr auto kReleaseDelay = std::chrono::seconds(5);

Error connectFailed() { return Error::New("connect failed"); }

class clientImpl final : public std::enable_shared_from_this<clientImpl> {
 public:
  clientImpl(std::shared_ptr<const ClientOption> opt, bool udp, DialFunc dialFn)
      : opt_(std::move(opt)), udp_(udp), dialFn_(std::move(dialFn)) {}

  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& m);
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, const constant::Metadata& m);

  // Ends the connection at once only when nothing is counted. Otherwise closed_ stays set and the
  // release that brings the count to zero does it.
  void Close() {
    closed_ = true;
    if (open_.load() <= 0) forceClose(nullptr, ErrClientClosed());
  }
  int64_t OpenStreams() const { return open_.load(); }
  VisitTime LastVisited() const { return VisitTime(VisitTime::duration(lastVisited_.load())); }
  void SetLastVisited(VisitTime t) { lastVisited_ = t.time_since_epoch().count(); }

  // Closes `c` (the current connection when null) and forgets it and its associations.
  void forceClose(quic::ConnectionPtr c, const Error& err) {
    // The queues are collected under mu_ but closed after it is let go, because a woken
    // association may come back through its close callback, which locks mu_ itself.
    std::vector<std::shared_ptr<AssociationQueue>> dropped;
    {
      std::lock_guard g(mu_);
      if (!c) c = conn_;
      if (!c) return;
      if (c == conn_) {
        conn_.reset();
        // The new generation makes pending releases for the old connection harmless: release
        // compares numbers and returns early.
        gen_++;
      }
      for (auto it = inputs_.begin(); it != inputs_.end();) {
        // Associations of another connection are left alone, so a late failure of an old
        // connection does not disturb its successor.
        if (it->second.conn == c.get()) {
          dropped.push_back(it->second.queue);
          it = inputs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& q : dropped) q->Close();
    (void)c->CloseWithError(kCloseCodeClient, err.Message());
  }

  // A failure of the connection itself (not of one stream) ends it, so the next dial opens a new one.
  void deferQuicConn(const quic::ConnectionPtr& c, const std::optional<Error>& err) {
    if (err && c->Ctx().Done()) forceClose(c, *err);
  }

 private:
  struct Input {
    // An identity to compare with, never dereferenced here.
    const quic::Connection* conn;
    std::shared_ptr<AssociationQueue> queue;
  };

  Task<Result<std::pair<quic::ConnectionPtr, uint64_t>>> getConn(const Context& ctx);
  // Counts a stream in; fails at the limit.
  Result<void> countIn();
  // Gives a stream's count back after the release delay, unless the connection changed since.
  void releaseLater(uint64_t gen);
  void release(uint64_t gen);
  // Spawned on the connection's executor, so they may first run after the caller let go: each is
  // handed its owner when made.
  Task<> authenticate(std::shared_ptr<clientImpl> self, quic::ConnectionPtr c);
  Task<> receiveDatagrams(std::shared_ptr<clientImpl> self, quic::ConnectionPtr c);
  Task<> receiveUniStreams(std::shared_ptr<clientImpl> self, quic::ConnectionPtr c);
  Task<> receiveUniStream(quic::ConnectionPtr c, quic::ReceiveStreamPtr s);
  // Queues a received packet (its whole command) for its association; drops it when unknown.
  void deliver(const quic::Connection* c, uint32_t id, buf::Buffer command);
  Task<Result<void>> response(net::BufferedConn& bc);

  std::shared_ptr<const ClientOption> opt_;
  bool udp_;
  DialFunc dialFn_;
  // Held across the whole dial so that concurrent callers end up sharing one connection. mu_
  // cannot do this, as it must not stay locked over a co_await.
  net::AsyncMutex dialMu_;
  // Guards conn_, gen_ and inputs_.
  std::mutex mu_;
  quic::ConnectionPtr conn_;
  uint64_t gen_ = 0;  // bumped whenever conn_ changes
  std::unordered_map<uint32_t, Input> inputs_;
  // TCP streams and UDP associations together, including those closed within the last
  // kReleaseDelay.
  std::atomic<int64_t> open_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastVisited_{0};
};

Task<Result<std::pair<quic::ConnectionPtr, uint64_t>>> clientImpl::getConn(const Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (conn_) co_return std::pair{conn_, gen_};
  }
  co_await dialMu_.Lock();
  {
    // Looks again after the wait: whoever held dialMu_ before may have dialled already, and a
    // second connection would replace the first.
    std::lock_guard g(mu_);
    if (conn_) {
      dialMu_.Unlock();
      co_return std::pair{conn_, gen_};
    }
  }
  auto c = co_await dialFn_(ctx);
  if (!c) {
    dialMu_.Unlock();
    co_return Fail(c.error());
  }
  quic::ConnectionPtr conn = *c;
  auto self = shared_from_this();
  // Authentication is not awaited, so requests can go out before the server has judged the token.
  // A rejected token then shows up as a failure of the request.
  asio::co_spawn(conn->Executor(), authenticate(self, conn), asio::detached);
  if (udp_) {
    // Only the loop of the configured relay mode runs, so replies are taken from datagrams or from
    // unidirectional streams, not both.
    if (opt_->RelayMode == UdpRelayMode::Native)
      asio::co_spawn(conn->Executor(), receiveDatagrams(self, conn), asio::detached);
    else
      asio::co_spawn(conn->Executor(), receiveUniStreams(self, conn), asio::detached);
  }
  uint64_t gen;
  {
    // Connection, generation and count change together. Releases that still carry the earlier
    // generation are ignored, so the fresh count of zero is not driven negative by them.
    std::lock_guard g(mu_);
    conn_ = conn;
    gen = ++gen_;
    open_ = 0;
  }
  dialMu_.Unlock();
  co_return std::pair{conn, gen};
}

Result<void> clientImpl::countIn() {
  // At most MaxOpenStreams - 1 at once, and always one (a limit of 1 carries one at a time).
  int64_t n = open_.fetch_add(1) + 1;
  if (n >= opt_->MaxOpenStreams && n > 1) {
    open_.fetch_sub(1);
    return Fail(ErrTooManyOpenStreams());
  }
  return {};
}

void clientImpl::release(uint64_t gen) {
  {
    std::lock_guard g(mu_);
    if (gen != gen_) return;  // a new connection started its own count
  }
  if (open_.fetch_sub(1) - 1 <= 0 && closed_) forceClose(nullptr, ErrClientClosed());
}

void clientImpl::releaseLater(uint64_t gen) {
  auto self = shared_from_this();
  // The system executor stands in when the connection is already forgotten, so the delayed release
  // still has somewhere to run.
  auto ex = asio::any_io_executor(asio::system_executor());
  {
    std::lock_guard g(mu_);
    if (conn_) ex = conn_->Executor();
  }
  asio::co_spawn(
      ex,
      [self, gen]() -> Task<> {
        co_await Sleep(kReleaseDelay);
        self->release(gen);
      },
      asio::detached);
}

Task<> clientImpl::authenticate(std::shared_ptr<clientImpl> /*self*/, quic::ConnectionPtr c) {
  auto b = buf::NewSize(Authenticate::kLen);
  Authenticate{opt_->Token}.WriteTo(b);
  auto r = co_await SendUniCommand(*c, b.Bytes());
  if (!r) deferQuicConn(c, r.error());
}

void clientImpl::deliver(const quic::Connection* c, uint32_t id, buf::Buffer command) {
  std::shared_ptr<AssociationQueue> q;
  {
    std::lock_guard g(mu_);
    auto it = inputs_.find(id);
    // The connection is checked as well as the number, so a packet from an old connection cannot
    // reach an association registered on a newer one.
    if (it == inputs_.end() || it->second.conn != c) return;
    q = it->second.queue;
  }
  q->Push(std::move(command));
}

Task<> clientImpl::receiveDatagrams(std::shared_ptr<clientImpl> /*self*/, quic::ConnectionPtr c) {
  for (;;) {
    auto d = co_await c->ReceiveDatagram(Context::Background());
    if (!d) {
      deferQuicConn(c, d.error());
      co_return;
    }
    // The datagram is parsed here just to find its association; the queue gets the whole buffer.
    // Malformed or other commands are skipped and the loop goes on, while a receive error ends it.
    Reader r(d->Bytes());
    auto head = co_await ReadCommandHead(r);
    if (!head || head->TYPE != CommandType::Packet) continue;
    auto p = co_await ReadPacketWithHead(*head, r);
    if (!p) continue;
    deliver(c.get(), p->ASSOC_ID, std::move(*d));
  }
}

Task<> clientImpl::receiveUniStream(quic::ConnectionPtr c, quic::ReceiveStreamPtr s) {
  auto self = shared_from_this();
  auto bc = net::NewBufferedConn(s);
  Reader r(*bc);
  auto head = co_await ReadCommandHead(r);
  if (head && head->TYPE == CommandType::Packet) {
    auto p = co_await ReadPacketWithHead(*head, r);
    if (p) {
      // Written out again as a full command, so the queue holds the same form as in datagram mode.
      auto b = buf::NewSize(p->BytesLen());
      p->WriteTo(b);
      deliver(c.get(), p->ASSOC_ID, std::move(b));
    } else {
      deferQuicConn(c, p.error());
    }
  }
  s->CancelRead(0);
}

Task<> clientImpl::receiveUniStreams(std::shared_ptr<clientImpl> /*self*/, quic::ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptUniStream(Context::Background());
    if (!s) {
      deferQuicConn(c, s.error());
      co_return;
    }
    asio::co_spawn(c->Executor(), receiveUniStream(c, *s), asio::detached);
  }
}

Task<Result<void>> clientImpl::response(net::BufferedConn& bc) {
  // The deadline covers only the wait for the response and is lifted on success, or it would cut
  // off later reads of a healthy stream.
  if (opt_->RequestTimeout.count() > 0) (void)bc.SetReadDeadline(Clock::now() + opt_->RequestTimeout);
  Reader r(bc);
  auto resp = co_await ReadResponse(r);
  if (!resp) {
    (void)bc.Close();
    co_return Fail(resp.error());
  }
  if (!resp->IsSucceeded()) {
    (void)bc.Close();
    co_return Fail(connectFailed());
  }
  (void)bc.SetReadDeadline(net::kNoDeadline);
  co_return Result<void>{};
}

Task<Result<net::ConnPtr>> clientImpl::DialContext(const Context& ctx, const constant::Metadata& m) {
  auto addr = NewAddress(m);
  if (!addr) co_return Fail(addr.error());
  auto got = co_await getConn(ctx);
  if (!got) co_return Fail(got.error());
  auto [conn, gen] = *got;
  if (auto r = countIn(); !r) co_return Fail(r.error());
  auto b = buf::NewSize(2 + addr->BytesLen());
  Connect{std::move(*addr)}.WriteTo(b);
  auto s = co_await conn->OpenStream();
  if (!s) {
    // A stream that never opened gives its count back at once.
    release(gen);
    deferQuicConn(conn, s.error());
    co_return Fail(s.error());
  }
  auto self = shared_from_this();
  auto sc = quic::NewQuicStreamConn(*s, conn->LocalAddr(), conn->RemoteAddr(), kStreamResetCode,
                                    [self, gen] { self->releaseLater(gen); });
  auto w = co_await sc->Write(b.Bytes());
  if (!w) {
    (void)sc->Close();
    deferQuicConn(conn, w.error());
    co_return Fail(w.error());
  }
  auto bc = net::NewBufferedConn(sc);
  if (!opt_->FastOpen) {
    auto r = co_await response(*bc);
    if (!r) co_return Fail(r.error());
    co_return net::ConnPtr(bc);
  }
  std::weak_ptr<net::BufferedConn> weak = bc;
  co_return net::NewEarlyConn(bc, [self, weak]() -> Task<Result<void>> {
    auto c = weak.lock();
    if (!c) co_return Fail(net::ErrClosed());
    co_return co_await self->response(*c);
  });
}

Task<Result<net::PacketConnPtr>> clientImpl::ListenPacket(const Context& ctx, const constant::Metadata&) {
  auto got = co_await getConn(ctx);
  if (!got) co_return Fail(got.error());
  auto [conn, gen] = *got;
  if (auto r = countIn(); !r) co_return Fail(r.error());
  auto q = std::make_shared<AssociationQueue>(conn->Executor(), kAssociationQueue);
  uint32_t id = 0;
  {
    // Choosing a free number and registering it happen under one lock, so two associations cannot
    // take the same one. Registration comes before the hand-out, so the first reply finds its
    // queue.
    std::lock_guard g(mu_);
    do {
      (void)RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    } while (inputs_.count(id));
    inputs_.emplace(id, Input{conn.get(), q});
  }
  auto self = shared_from_this();
  PacketConnParams p;
  p.connId = id;
  p.conn = conn;
  p.input = q;
  p.relayMode = opt_->RelayMode;
  p.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
  p.deferQuicConnFn = [self, conn](const std::optional<Error>& err) { self->deferQuicConn(conn, err); };
  p.closeDeferFn = [self, id, gen, c = conn.get()] {
    {
      std::lock_guard g(self->mu_);
      auto it = self->inputs_.find(id);
      // After a reconnect the number may belong to another connection's association, which must
      // stay.
      if (it != self->inputs_.end() && it->second.conn == c) self->inputs_.erase(it);
    }
    self->releaseLater(gen);
  };
  co_return NewPacketConn(std::move(p));
}

// The handle the pool and every handed-out connection hold: its release ends the client.
class clientHandle final : public Client {
 public:
  explicit clientHandle(std::shared_ptr<clientImpl> impl) : impl_(std::move(impl)) {
    log::Debugln("New TuicV4 Client at %p", static_cast<const void*>(this));
  }
  ~clientHandle() override {
    log::Debugln("Close TuicV4 Client at %p", static_cast<const void*>(this));
    impl_->forceClose(nullptr, ErrClientClosed());
  }

  void Close() override { impl_->Close(); }
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& m) override {
    // Locked before the await, so the handle outlives the dial, and then passed to the returned
    // connection. Without it, dropping the pool's reference would run the destructor and close the
    // connection under an open stream.
    auto self = keep_.lock();
    auto c = co_await impl_->DialContext(ctx, m);
    if (!c) co_return Fail(c.error());
    co_return net::NewRefConn(std::move(*c), self);
  }
  VisitTime LastVisited() const override { return impl_->LastVisited(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, const constant::Metadata& m) override {
    auto self = keep_.lock();
    auto pc = co_await impl_->ListenPacket(ctx, m);
    if (!pc) co_return Fail(pc.error());
    co_return net::NewRefPacketConn(std::move(*pc), self);
  }
  int64_t OpenStreams() const override { return impl_->OpenStreams(); }
  void SetLastVisited(VisitTime t) override { impl_->SetLastVisited(t); }

  // Weak, since a strong pointer to itself would keep the handle from ever being destroyed.
  std::weak_ptr<clientHandle> keep_;

 private:
  std::shared_ptr<clientImpl> impl_;
};

}  // namespace

ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dialFn) {
  auto h = std::make_shared<clientHandle>(std::make_shared<clientImpl>(std::move(option), udp, std::move(dialFn)));
  h->keep_ = h;
  return h;
}

}  // namespace vantorel::tuic::v4
