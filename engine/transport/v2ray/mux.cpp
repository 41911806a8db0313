#include "transport/v2ray/mux.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "transport/session/frame_io.h"
#include "transport/socks5/socks5.h"

namespace vantorel::v2ray {

namespace {

// Big-endian, as are the 16-bit fields of a frame: the bytes 01 02 give 1 * 256 + 2 = 258.
uint16_t be16(const std::byte* p) {
  return static_cast<uint16_t>(std::to_integer<unsigned>(p[0]) << 8 | std::to_integer<unsigned>(p[1]));
}
// Keeps the low 16 bits only, so callers must bound v first. The stream writer cuts at
// kMaxFrameData and the packet writer refuses more than 65535 bytes.
void put16(std::byte* p, size_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}

// The data of one frame from a session's connection.
constexpr size_t kMaxFrameData = 16384;
// The sender's buffer: frames written back to back leave in one write of up to this size.
constexpr size_t kSendBuffer = 4096;
// Datagrams a packet session holds for its reader; more are dropped.
constexpr size_t kPacketQueue = 64;

const Error& errRemoteClosedWithError() {
  static const Error* e = new Error(Error::New("remote closed wth error"));
  return *e;
}

}  // namespace

Task<Result<FrameHeader>> ReadFrameHeader(net::Conn& c) {
  using Out = Result<FrameHeader>;
  std::byte h[kMaxFrameMetadata];
  if (auto r = co_await socks5::ReadFull(c, std::span(h, 4)); !r)
    co_return Out(Fail(Errorf("read frame header: %w", r.error())));
  FrameHeader f;
  f.metaLen = be16(h);
  f.session = be16(h + 2);
  if (f.metaLen < 4) co_return Out(Fail(Errorf("read frame header: metadata length %d", f.metaLen)));
  if (f.metaLen > kMaxFrameMetadata)
    co_return Out(Fail(Errorf("read frame header: metadata length %d above %d", f.metaLen, kMaxFrameMetadata)));
  if (auto r = co_await socks5::ReadFull(c, std::span(h, f.metaLen - 2)); !r) {
    co_return Out(Fail(Errorf("read frame header: %w", r.error())));
  }
  f.status = std::to_integer<uint8_t>(h[0]);
  f.option = std::to_integer<uint8_t>(h[1]);
  if (f.metaLen >= 5) {
    f.network = std::to_integer<uint8_t>(h[2]);
    // The rest: the address, then (in a client's first frame) a global id, which is not used.
    auto a = ParseAddress(std::span<const std::byte>(h + 3, f.metaLen - 5), f.network == kFrameNetUdp ? "udp" : "tcp");
    if (a) {
      f.addr = std::move(a->addr);
    } else {
      f.addrErr = a.error();
    }
  }
  co_return f;
}

// The length follows the metadata and is not counted in it. It is present only when the option has
// kFrameOptData, so calling this for another frame would eat the start of the next header.
Task<Result<uint16_t>> ReadFrameDataLength(net::Conn& c) {
  std::byte b[2];
  if (auto r = co_await socks5::ReadFull(c, b); !r) co_return Fail(r.error());
  co_return be16(b);
}

namespace {

class MuxServer;

// One session of the mux request, shared by the receiving task and the connection handed out.
struct Sub {
  uint16_t id = 0;
  bool udp = false;
  NetAddr dest;
  // Packet sessions.
  std::unique_ptr<Channel<net::Packet>> packets;
  std::atomic<bool> ended{false};  // by either side; the end frame goes out once
  std::mutex mu;
  // Stream sessions, under mu: the data received and not yet read, whether more can come (the
  // reason the remote end gave is reported after the data) and whether the handler closed it.
  session::RecvQueue rq;
  bool fin = false;
  bool readClosed = false;
  // The handler waits in a read; data was handed to it that way and it has not run since.
  bool waiting = false;
  bool handoff = false;
  net::Waiters readers;
  std::optional<Error> remoteErr;
  std::optional<Error> Reason() {
    std::lock_guard l(mu);
    return remoteErr;
  }
  // Whether the request's reader need not wait for this stream: a handler that was waiting for
  // the data has taken it (as a pipe would hand it over), and one that is busy (dialling, writing
  // to a slow target) holds less than the window.
  bool MayReadOn() {
    std::lock_guard l(mu);
    return fin || readClosed || (!handoff && rq.Buffered() <= kMuxStreamWindow);
  }
  // The first reason stays: when the handler closes after the remote end did, its ErrClosed does
  // not replace what the remote end reported. Takes mu, so the caller must not hold it.
  void EndInbound(std::optional<Error> why) {
    {
      std::lock_guard l(mu);
      if (!remoteErr) remoteErr = std::move(why);
      fin = true;
      readers.NotifyAll();
    }
    if (packets) packets->Close();
  }
};

// Must be owned by a shared_ptr, because Send, sendEnd and start call shared_from_this to keep the
// server alive while their tasks run.
class MuxServer : public std::enable_shared_from_this<MuxServer> {
 public:
  MuxServer(Context ctx, net::ConnPtr stream, mux::ServerHandler& handler, NetAddr source)
      : ctx_(std::move(ctx)), stream_(std::move(stream)), handler_(handler), source_(std::move(source)) {}

  Task<Result<void>> Run();

  // One frame (header and data) through the shared buffer; flushed unless another frame waits.
  Task<Result<void>> Send(std::span<const std::byte> head, std::span<const std::byte> data);
  // The handler side closed session s: forget it and tell the client, once.
  void CloseByHandler(const std::shared_ptr<Sub>& s, bool withError);
  asio::any_io_executor Executor() const { return stream_->Executor(); }
  NetAddr LocalAddr() const { return stream_->LocalAddr(); }
  const NetAddr& Source() const { return source_; }
  // A handler read (or dropped) n buffered bytes.
  void Drained(size_t n) {
    if (n == 0) return;
    std::lock_guard l(roomMu_);
    buffered_ -= n;
    room_.NotifyAll();
  }

 private:
  Task<Result<void>> flush();
  void sendEnd(uint16_t id, bool withError);
  std::shared_ptr<Sub> find(uint16_t id) {
    std::shared_lock l(tableMu_);
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second;
  }
  void erase(const std::shared_ptr<Sub>& s) {
    // The pointer is compared as well as the id. A replaced session may be closed by its handler
    // long after a new one took over its id, and must not remove that one.
    std::unique_lock l(tableMu_);
    auto it = table_.find(s->id);
    if (it != table_.end() && it->second == s) table_.erase(it);
  }
  Task<Result<void>> discard(size_t n);
  Task<Result<void>> deliver(const std::shared_ptr<Sub>& s, const FrameHeader& h, size_t n);
  void start(const std::shared_ptr<Sub>& s);

  Context ctx_;
  net::ConnPtr stream_;
  // Run does not wait for the handler tasks it started, and they still use this reference to
  // report errors, so the handler must outlive them too.
  mux::ServerHandler& handler_;
  NetAddr source_;

  net::AsyncMutex sendMu_;
  // Senders queued for sendMu_, not counting the one that holds it. Send leaves a frame in out_
  // while this is above zero, trusting the next sender to flush it.
  std::atomic<int> waiting_{0};
  std::vector<std::byte> out_;
  // Set by the first failed write and returned by later sends, since a frame may have left in part
  // and the stream can no longer be followed. Guarded by sendMu_, like out_.
  std::optional<Error> sendErr_;
  std::atomic<bool> closed_{false};

  std::shared_mutex tableMu_;
  std::unordered_map<uint16_t, std::shared_ptr<Sub>> table_;

  // Stream data buffered for all handlers, and the reader's wait for it to drain.
  std::mutex roomMu_;
  size_t buffered_ = 0;
  net::Waiters room_;

  // As large as the biggest 16-bit data length, so a whole datagram fits. Used by discard and
  // deliver, which both run in the receiving task, and so needs no lock.
  std::vector<std::byte> scratch_ = std::vector<std::byte>(65535);
};

class SubStream final : public net::Conn {
 public:
  SubStream(std::shared_ptr<MuxServer> srv, std::shared_ptr<Sub> s) : srv_(std::move(srv)), s_(std::move(s)) {}
  ~SubStream() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Local copies keep server and session alive should the SubStream be destroyed while this
    // coroutine is suspended.
    auto srv = srv_;
    auto s = s_;
    std::unique_lock lk(s->mu);
    for (;;) {
      if (s->readClosed) co_return Fail(net::ErrClosedPipe());
      // Data is checked before fin, so bytes that arrived ahead of an end frame are still read
      // before the end or the error is reported.
      if (!s->rq.Empty()) {
        size_t n = s->rq.Take(b);
        s->handoff = false;
        // Drained takes roomMu_, and deliver locks roomMu_ and then mu through MayReadOn. Keeping
        // mu here would take the two in the opposite order and could deadlock. Clearing handoff
        // comes first because Drained wakes deliver to look at it again.
        lk.unlock();
        srv->Drained(n);
        co_return n;
      }
      if (s->fin) {
        if (s->remoteErr && !s->remoteErr->Is(net::ErrEOF())) co_return Fail(*s->remoteErr);
        co_return Fail(net::ErrEOF());
      }
      s->waiting = true;
      co_await s->readers.Wait(lk);
      s->waiting = false;
    }
  }
  // Cuts the data into frames of at most kMaxFrameData: 40000 bytes leave as 16384, 16384 and
  // 7232. The session may end between two frames, hence the check in each round. An empty write
  // sends nothing.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto srv = srv_;
    auto s = s_;
    size_t done = 0;
    while (done < b.size()) {
      if (s->ended) co_return Fail(net::ErrClosed());
      size_t n = std::min(b.size() - done, kMaxFrameData);
      std::byte head[8];
      // The metadata is id, status and option, 4 bytes. The data length at offset 6 lies outside
      // it.
      put16(head, 4);
      put16(head + 2, s->id);
      head[4] = std::byte{kFrameKeep};
      head[5] = std::byte{kFrameOptData};
      put16(head + 6, n);
      auto r = co_await srv->Send(head, b.subspan(done, n));
      if (!r) co_return Fail(r.error());
      done += n;
    }
    co_return b.size();
  }
  Result<void> Close() override {
    if (!closed_.exchange(true)) {
      size_t dropped;
      {
        std::lock_guard l(s_->mu);
        // Set before Drained is called, so a receiving task held up by this stream finds on waking
        // that it need not wait for it any more. The unread bytes are given back to the request's
        // total, or they would count against the other streams for good.
        s_->readClosed = true;
        dropped = s_->rq.Buffered();
        s_->rq.Clear();
        s_->readers.NotifyAll();
      }
      srv_->Drained(dropped);
      srv_->CloseByHandler(s_, false);
    }
    return {};
  }
  NetAddr LocalAddr() const override { return srv_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return srv_->Source(); }
  asio::any_io_executor Executor() const override { return srv_->Executor(); }

 private:
  std::shared_ptr<MuxServer> srv_;
  std::shared_ptr<Sub> s_;
  std::atomic<bool> closed_{false};
};

class SubPacket final : public net::PacketConn {
 public:
  SubPacket(std::shared_ptr<MuxServer> srv, std::shared_ptr<Sub> s) : srv_(std::move(srv)), s_(std::move(s)) {}
  ~SubPacket() override { (void)Close(); }

  Task<Result<net::Packet>> WaitReadFrom() override {
    auto s = s_;
    auto p = co_await s->packets->Receive();
    if (!p) {
      auto why = s->Reason();
      // The channel can be closed a moment before a reason is recorded, as in Close below, so
      // ErrClosed stands in when there is none.
      co_return Fail(why ? *why : net::ErrClosed());
    }
    co_return std::move(*p);
  }
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto p = co_await WaitReadFrom();
    if (!p) co_return Fail(p.error());
    auto data = p->data.Bytes();
    // The datagram has already left the queue, so with too small a buffer it is lost and the next
    // call returns the one after it.
    if (data.size() > b.size()) co_return Fail(net::ErrShortBuffer());
    if (!data.empty()) std::memcpy(b.data(), data.data(), data.size());
    co_return std::pair<size_t, NetAddr>{data.size(), std::move(p->from)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    auto srv = srv_;
    auto s = s_;
    if (s->ended) co_return Fail(net::ErrClosed());
    if (b.size() > 65535) co_return Fail(Errorf("vmess mux: datagram of %d bytes too long", b.size()));
    // Keep frame with the datagram's source when it has one: network UDP and the address.
    std::vector<std::byte> head;
    head.reserve(6 + 1 + 259 + 8 + 2);
    head.resize(6);
    if (to.IsValid()) {
      head.push_back(std::byte{kFrameNetUdp});
      if (auto r = AppendAddress(head, to); !r) co_return Fail(r.error());
    }
    // Written once the address is in place, as its size varies, and before the data length is
    // appended, which the metadata does not count. Without an address this is 6 - 2 = 4.
    put16(head.data(), head.size() - 2);
    put16(head.data() + 2, s->id);
    head[4] = std::byte{kFrameKeep};
    head[5] = std::byte{kFrameOptData};
    size_t at = head.size();
    head.resize(at + 2);
    put16(head.data() + at, b.size());
    auto r = co_await srv->Send(head, b);
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }
  Result<void> Close() override {
    if (!closed_.exchange(true)) {
      s_->packets->Close();
      srv_->CloseByHandler(s_, false);
    }
    return {};
  }
  NetAddr LocalAddr() const override { return srv_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return srv_->Executor(); }

 private:
  std::shared_ptr<MuxServer> srv_;
  std::shared_ptr<Sub> s_;
  std::atomic<bool> closed_{false};
};

Task<Result<void>> MuxServer::flush() {
  if (out_.empty()) co_return Result<void>{};
  auto r = co_await stream_->Write(out_);
  out_.clear();
  if (!r) {
    sendErr_ = r.error();
    co_return Fail(r.error());
  }
  co_return Result<void>{};
}

// Success may mean that the frame is only buffered: if another sender waits, that one carries it
// along, and the last in the row finds waiting_ at zero and flushes. With 3000 bytes held, a frame
// of 2008 would make 5008, above 4096, so the 3000 leave first. A frame that alone exceeds the
// buffer is written at once.
Task<Result<void>> MuxServer::Send(std::span<const std::byte> head, std::span<const std::byte> data) {
  auto self = shared_from_this();
  ++waiting_;
  co_await sendMu_.Lock();
  --waiting_;
  Result<void> r;
  if (sendErr_) {
    r = Fail(*sendErr_);
  } else if (closed_) {
    r = Fail(net::ErrClosed());
  } else {
    if (!out_.empty() && out_.size() + head.size() + data.size() > kSendBuffer) r = co_await flush();
    if (r) {
      out_.insert(out_.end(), head.begin(), head.end());
      out_.insert(out_.end(), data.begin(), data.end());
      // Another frame already waiting joins this write; otherwise it leaves now.
      if (waiting_.load() == 0 || out_.size() >= kSendBuffer) r = co_await flush();
    }
  }
  sendMu_.Unlock();
  co_return r;
}

void MuxServer::sendEnd(uint16_t id, bool withError) {
  if (closed_) return;
  // Callers include plain functions such as Close, which cannot wait for the send lock. The head
  // is built inside the task so that the span given to Send stays valid until it finishes.
  Spawn(Executor(), [self = shared_from_this(), id, withError]() -> Task<> {
    std::byte head[6];
    put16(head, 4);
    put16(head + 2, id);
    head[4] = std::byte{kFrameEnd};
    head[5] = std::byte{withError ? kFrameOptError : uint8_t{0}};
    (void)co_await self->Send(head, {});
  });
}

void MuxServer::CloseByHandler(const std::shared_ptr<Sub>& s, bool withError) {
  s->EndInbound(net::ErrClosed());
  erase(s);
  // The exchange lets a single end frame out. If the client's end frame or a replacement set ended
  // before, nothing is sent, so a reused id does not have its new session ended.
  if (!s->ended.exchange(true)) sendEnd(s->id, withError);
}

Task<Result<void>> MuxServer::discard(size_t n) {
  while (n > 0) {
    size_t k = std::min(n, scratch_.size());
    if (auto r = co_await socks5::ReadFull(*stream_, std::span(scratch_).first(k)); !r) co_return r;
    n -= k;
  }
  co_return Result<void>{};
}

// The data is read off the connection before the session's state is looked at. Even for a closed
// session these n bytes must be gone, or the next header would be read from the middle of them.
Task<Result<void>> MuxServer::deliver(const std::shared_ptr<Sub>& s, const FrameHeader& h, size_t n) {
  if (!s->udp) {
    auto b = buf::Buffer::New(n);
    if (auto r = co_await socks5::ReadFull(*stream_, b.Free().first(n)); !r) co_return r;
    b.Extend(n);
    if (s->ended || n == 0) co_return Result<void>{};
    {
      std::lock_guard l(s->mu);
      if (s->fin || s->readClosed) co_return Result<void>{};
      s->rq.Push(std::move(b));
      // The handler was already waiting when the data came, so the receiving task pauses until
      // that handler has taken it. A busy handler leaves handoff unset and may collect up to the
      // stream window.
      if (s->waiting) s->handoff = true;
      s->readers.NotifyAll();
    }
    // Past a window, wait until the handlers have read enough; the other streams wait too.
    std::unique_lock lk(roomMu_);
    // A handler may already have read the data and subtracted it before this line. The unsigned
    // count then wraps and this addition brings it back before the comparison.
    buffered_ += n;
    while (!closed_ && (buffered_ > kMuxRequestWindow || !s->MayReadOn())) co_await room_.Wait(lk);
    co_return Result<void>{};
  }
  if (auto r = co_await socks5::ReadFull(*stream_, std::span(scratch_).first(n)); !r) co_return r;
  if (s->ended || n == 0) co_return Result<void>{};
  {
    net::Packet p;
    p.data = buf::Buffer::New(n);
    p.data.Write(std::span(scratch_).first(n));
    // A frame that names an address gives the datagram's own source; otherwise it is taken to come
    // from the session's destination.
    p.from = h.addr ? *h.addr : s->dest;
    p.from.network = "udp";
    (void)s->packets->TrySend(std::move(p));  // a full queue drops the datagram
    co_return Result<void>{};
  }
}

void MuxServer::start(const std::shared_ptr<Sub>& s) {
  auto self = shared_from_this();
  if (s->udp) {
    auto pc = std::make_shared<SubPacket>(self, s);
    Spawn(Executor(), [self, pc, dest = s->dest]() -> Task<> {
      // The task holds the server and the connection for as long as the handler runs, and closes
      // the connection on return, so a handler that forgets to close still ends its session.
      auto r = co_await self->handler_.NewPacketConnection(self->ctx_, pc, self->source_, dest);
      if (!r) self->handler_.NewError(self->ctx_, r.error());
      (void)pc->Close();
    });
  } else {
    auto c = std::make_shared<SubStream>(self, s);
    Spawn(Executor(), [self, c, dest = s->dest]() -> Task<> {
      auto r = co_await self->handler_.NewConnection(self->ctx_, c, self->source_, dest);
      if (!r) self->handler_.NewError(self->ctx_, r.error());
      (void)c->Close();
    });
  }
}

Task<Result<void>> MuxServer::Run() {
  Error cause = net::ErrEOF();
  for (;;) {
    auto h = co_await ReadFrameHeader(*stream_);
    if (!h) {
      cause = h.error();
      break;
    }
    std::shared_ptr<Sub> target;  // the session the frame's data goes to
    bool endLoop = false;
    switch (h->status) {
      case kFrameNew: {
        if (h->network != kFrameNetTcp && h->network != kFrameNetUdp) {
          cause = Errorf("bad network: %d", h->network);
          endLoop = true;
          break;
        }
        if (!h->addr) {
          cause = h->addrErr ? *h->addrErr : Error::New("vmess mux: new frame without a destination");
          endLoop = true;
          break;
        }
        if (auto old = find(h->session)) {
          // A new session under a live id replaces it.
          old->ended = true;
          old->EndInbound(net::ErrClosed());
          erase(old);
        }
        size_t count;
        {
          std::shared_lock l(tableMu_);
          count = table_.size();
        }
        // Only this task adds sessions, so the count can shrink but not grow before the insertion
        // below. A refused session leaves target empty and its data is discarded, while the other
        // sessions go on.
        if (count >= kMaxMuxSessions) {
          sendEnd(h->session, true);
          break;
        }
        auto s = std::make_shared<Sub>();
        s->id = h->session;
        s->udp = h->network == kFrameNetUdp;
        s->dest = *h->addr;
        if (s->udp) s->packets = std::make_unique<Channel<net::Packet>>(Executor(), kPacketQueue);
        {
          std::unique_lock l(tableMu_);
          // Entered before the handler starts. A handler that closed at once would otherwise find
          // nothing to erase, and the dead session would then stay in the table.
          table_[s->id] = s;
        }
        start(s);
        target = s;
        break;
      }
      case kFrameKeep:
        target = find(h->session);
        // The client may still be sending to a session that has ended here; it is told with an
        // error end frame and the data is dropped.
        if (!target) sendEnd(h->session, true);
        break;
      case kFrameEnd:
        if (auto s = find(h->session)) {
          erase(s);
          // Keeps the handler's later close from answering with an end frame, and makes its
          // further writes fail. Data already queued stays readable, as the handler's connection
          // holds the session itself.
          s->ended = true;
          s->EndInbound((h->option & kFrameOptError) ? std::optional<Error>(errRemoteClosedWithError())
                                                     : std::optional<Error>(net::ErrEOF()));
        }
        break;
      case kFrameKeepAlive: break;
      default:
        cause = Errorf("bad session status: %d", h->status);
        endLoop = true;
        break;
    }
    if (endLoop) break;
    // Handled for whatever status the frame has, also without a target, because the data must be
    // consumed to reach the next header.
    if (h->option & kFrameOptData) {
      auto d = co_await ReadFrameDataLength(*stream_);
      if (!d) {
        cause = d.error();
        break;
      }
      Result<void> r;
      if (target) {
        r = co_await deliver(target, *h, *d);
      } else {
        r = co_await discard(*d);
      }
      if (!r) {
        cause = r.error();
        break;
      }
    }
  }
  // The request is over: every session ends with its cause, and nothing more is sent.
  closed_ = true;
  ctx_.Cancel(cause);
  std::unordered_map<uint16_t, std::shared_ptr<Sub>> all;
  {
    std::unique_lock l(tableMu_);
    // Swapped out so that the sessions are ended without holding tableMu_, which handlers closing
    // at the same moment need for their erase.
    all.swap(table_);
  }
  for (auto& [id, s] : all) {
    s->ended = true;
    s->EndInbound(cause);
  }
  // There is no successful return: a connection that simply ended also arrives here, with the read
  // error as its cause.
  co_return Fail(Errorf("mux connection closed: %w", cause));
}

}  // namespace

Task<Result<void>> ServeMuxSession(Context ctx, net::ConnPtr stream, mux::ServerHandler& handler, NetAddr source,
                                   NetAddr /*destination*/) {
  // The handlers get the derived context. Run cancels it with the cause when the request is over,
  // so handlers still at work learn why, and the caller's own context is left alone.
  auto [sub, cancel] = WithCancel(ctx);
  auto srv = std::make_shared<MuxServer>(sub, std::move(stream), handler, std::move(source));
  auto r = co_await srv->Run();
  cancel();
  co_return r;
}

}  // namespace vantorel::v2ray
