#include "protocol/mieru/server.h"

#include <sodium.h>

#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/pipe.h"
#include "common/net/udp_conn.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "frame/frame.h"
#include "frame/kind.h"
#include "inbound/inbound.h"
#include "inbound/listen.h"
#include "protocol/mieru/choices.h"
#include "protocol/mieru/segment.h"
#include "protocol/mieru/udp_session.h"
#include "protocol/mieru/wire.h"
#include "transport/socks5/socks5.h"

namespace vantorel::protocol::mieru {

namespace {

std::span<const uint8_t> asU8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
std::span<const std::byte> asBytes(std::span<const uint8_t> b) { return std::as_bytes(b); }

// A SOCKS5 reply with the bound address 0.0.0.0:0.
constexpr std::array<std::byte, 10> socksReply(uint8_t rep) {
  return {std::byte{5}, std::byte{rep}, std::byte{0}, std::byte{1}, std::byte{0},
          std::byte{0}, std::byte{0},   std::byte{0}, std::byte{0}, std::byte{0}};
}

// The length of the SOCKS5 reply at the start of b; 0 when it is not all there.
size_t replyLength(std::span<const uint8_t> b) {
  // The name length sits in the fifth byte, and the known replies are longer than five bytes, so
  // nothing is lost by waiting for it.
  if (b.size() < 5) return 0;
  size_t n = 0;
  switch (b[3]) {
    case 1: n = 4 + 4 + 2; break;
    case 4: n = 4 + 16 + 2; break;
    // Four fixed bytes, the length byte, the name and the port: an 11-letter name gives 4 + 1 + 11
    // + 2 = 18.
    case 3: n = 4 + 1 + size_t(b[4]) + 2; break;
    default: return b.size();  // not a reply we know: all of it is the payload
  }
  return b.size() >= n ? n : 0;
}

// The open-session request payload: VER 5, CMD, RSV 0, a SOCKS address, nothing after it.
std::optional<ServerRequest> parseRequest(std::span<const uint8_t> p) {
  if (p.size() < 4 || p[0] != 5 || p[2] != 0) return std::nullopt;
  auto rest = asBytes(p.subspan(3));
  auto addr = socks5::SplitAddr(rest);
  // Comparing the sizes is what refuses bytes after the address; an empty result means no address
  // could be split off.
  if (addr.empty() || addr.size() != rest.size()) return std::nullopt;
  socks5::Addr a(addr);
  ServerRequest r;
  r.Command = p[1];
  if (a.Type() == socks5::AtypDomainName) {
    r.FQDN = std::string(a.Name());
  } else {
    auto ip = a.IP();
    if (ip.Is4()) {
      auto b = ip.As4();
      r.IP.assign(b.begin(), b.end());
    } else {
      auto b = ip.As16();
      r.IP.assign(b.begin(), b.end());
    }
  }
  auto ab = asU8(addr);
  // The port is the last two bytes of the address for every address type, high byte first: 01 bb
  // is 443.
  r.Port = uint16_t(ab[ab.size() - 2] << 8 | ab[ab.size() - 1]);
  return r;
}

using Accepted = std::pair<ServerConnPtr, ServerRequest>;

// What the service and its sessions share: the settings, the clock and the accept queue.
struct Shared {
  // cfg and shape are filled in before any session sees the object and are only read afterwards,
  // so they need no lock. mu guards queue and running.
  ServerConfig cfg;
  Shape shape;
  std::mutex mu;
  net::Waiters waiters;
  std::deque<Accepted> queue;
  bool running = false;
  int64_t now() const { return cfg.Now ? cfg.Now() : int64_t(time(nullptr)); }
};

// Hands an opened session to Accept; false once the service has stopped.
bool queueAccepted(Shared& sh, ServerConnPtr conn, ServerRequest req) {
  // The test and the push share one lock, so Stop cannot empty the queue between them and leave a
  // session in it that nobody closes.
  std::lock_guard lk(sh.mu);
  if (!sh.running) return false;
  sh.queue.emplace_back(std::move(conn), std::move(req));
  sh.waiters.NotifyAll();
  return true;
}

// The users to try on a session's first segment: those whose hint the nonce carries first, then
// (unless the hint is mandatory) every user.
std::vector<const ServerUser*> candidateUsers(const Shared& sh, std::span<const uint8_t, kNonceSize> nonce) {
  // The pointers lead into sh.cfg.Users and hold as long as sh does. With users A, B, C and a hint
  // that fits B, the order is B, A, B, C; the first key that opens wins, so the repeat costs at
  // most some extra tries.
  std::vector<const ServerUser*> order;
  for (const auto& u : sh.cfg.Users)
    if (CheckUserHint(nonce, u.Name)) order.push_back(&u);
  if (!sh.cfg.UserHintIsMandatory)
    for (const auto& u : sh.cfg.Users) order.push_back(&u);
  return order;
}

bool timeOK(int64_t now, const Metadata& m) {
  // Compares whole minutes, signed so that a client clock ahead of ours works too: at 600 s the
  // server is in minute 10, and a timestamp of 12 gives d = -2.
  int64_t d = now / 60 - int64_t(m.timestamp);
  return d >= -choices::kMaxSkewMinutes && d <= choices::kMaxSkewMinutes;
}

// The open-session response refusing a request that does not parse.
constexpr auto kRefusalReply = socksReply(1);
// Works on its own copy of the metadata, so it can wrap a meta() call directly; status is the only
// field it changes.
Metadata refusal(Metadata m) {
  m.status = choices::kStatusFailed;
  return m;
}

// The handler's first bytes on a session: its SOCKS5 reply, gathered until whole, which travels
// in the open-session response.
class replyGather {
 public:
  struct Reply {
    // A view into the gatherer's buffer, good until Take is called again.
    std::span<const uint8_t> bytes;
    bool ok = false;
    // The status repeats the SOCKS5 outcome in the metadata, so the response says in both places
    // whether the request succeeded.
    Metadata meta(Metadata m) const {
      m.status = ok ? choices::kStatusOK : choices::kStatusFailed;
      return m;
    }
  };
  bool Sent() const { return sent_; }
  // Adds the handler's bytes: the reply once it is whole (then Rest() holds what came after it).
  std::optional<Reply> Take(std::span<const uint8_t> got) {
    // The handler may write its reply in pieces, so they are collected here. Growing the buffer
    // moves it, which ends earlier views of it.
    pending_.insert(pending_.end(), got.begin(), got.end());
    size_t len = replyLength(pending_);
    if (len == 0) return std::nullopt;
    sent_ = true;
    len_ = len;
    // Byte 1 of a SOCKS5 reply is its code, with 0 for success. Of 12 bytes gathered with an IPv4
    // reply in front, the first 10 are returned and Rest() gives the other 2.
    return Reply{std::span(pending_).first(len), pending_[1] == 0};
  }
  std::span<const uint8_t> Rest() const { return std::span(pending_).subspan(len_); }

 private:
  std::vector<uint8_t> pending_;
  size_t len_ = 0;
  bool sent_ = false;
};

// One session over its own TCP connection.
class serverSession : public std::enable_shared_from_this<serverSession> {
 public:
  // Only the shared state and the connection are known at first; reader, writer and user stay
  // unset until findKey succeeds.
  serverSession(std::shared_ptr<Shared> sh, net::ConnPtr under) : sh_(std::move(sh)), under_(std::move(under)) {}

  Task<> Run() {
    // Holds the session while this task runs; upstream takes a reference of its own, so either
    // task may end last.
    auto self = shared_from_this();
    (void)under_->SetReadDeadline(Clock::now() + choices::kOpenTimeout);
    std::vector<uint8_t> buf;
    std::vector<std::byte> chunk(16384);
    bool done = false;
    while (!done) {
      auto n = co_await under_->Read(chunk);
      // A failed read ends the session in any case, but a reason is logged only if it never
      // opened; an end after that is ordinary.
      if (!n) {
        if (!open_) {
          if (n.error().Is(net::ErrDeadlineExceeded())) {
            notOpened(text::Sprintf("no open-session request within %d s", choices::kOpenTimeout.count()));
          } else if (n.error().Is(net::ErrEOF())) {
            notOpened("the client ended the connection");
          } else {
            notOpened(text::Sprintf("read failed: %v", n.error()));
          }
        }
        break;
      }
      auto got = asU8(std::span(chunk).first(*n));
      buf.insert(buf.end(), got.begin(), got.end());
      size_t at = 0;
      // One read can bring several segments or part of one, so this loop goes on until the reader
      // needs more bytes; at counts what it has taken.
      while (!done) {
        if (!reader_) {
          // Nonce, metadata and tag, 24 + 32 + 16 = 72 bytes, are the least a key can be tried on.
          if (buf.size() - at < kNonceSize + kMetadataSize + kTagSize) break;
          if (!findKey(std::span(buf).subspan(at))) {
            notOpened("no user's key opens the first segment");
            done = true;
            break;
          }
        }
        Segment s;
        auto used = reader_->Next(std::span(buf).subspan(at), s);
        if (!used) {
          if (!open_) notOpened(text::Sprintf("bad segment: %v", used.error()));
          done = true;
          break;
        }
        at += *used;
        // The type is tested before the byte count, because a segment with nothing after its
        // metadata completes while taking 0 bytes. The other way round it would be mistaken for a
        // lack of input.
        if (s.meta.type != 0) {
          // The next segment waits until this one is handled, which keeps the payloads in order on
          // their way to the handler.
          if (!co_await handle(s)) done = true;
        } else if (*used == 0) {
          break;
        }
      }
      // Taken bytes are dropped once per read and not per segment, so the remainder is moved only
      // once.
      buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(at));
    }
    finish();
  }

 private:
  // A session that ends before its open-session response says why, at debug level: the client
  // only sees the connection end.
  void notOpened(const std::string& why) const {
    log::Debugln("Mieru[%s] session from %s closed before it opened: %s", sh_->cfg.Name, under_->RemoteAddr().String(),
                 why);
  }

  // Picks the user and key that open the first metadata: users whose hint matches first, then
  // (unless the hint is mandatory) every user; each with the keys around the server's clock.
  bool findKey(std::span<const uint8_t> in) {
    std::span<const uint8_t, kNonceSize> nonce(in.data(), kNonceSize);
    // One clock reading for the whole search, so that every user is tried with keys of the same
    // moment.
    int64_t now = sh_->now();
    for (const auto* u : candidateUsers(*sh_, nonce)) {
      for (const auto& k : CandidateKeys(u->Name, u->Password, now)) {
        // A throwaway reader for each key, since taking the nonce changes its state. Its first
        // call takes the 24 nonce bytes, and the second proves the key by opening the metadata.
        SegmentReader r(k, true, true);
        Segment s;
        auto first = in.first(kNonceSize + kMetadataSize + kTagSize);
        auto nonceTaken = r.Next(first, s);
        if (!nonceTaken || *nonceTaken != kNonceSize) continue;
        auto metaTaken = r.Next(first.subspan(kNonceSize), s);
        if (!metaTaken || *metaTaken == 0) continue;
        // Opened: read again from the first byte with this key.
        reader_ = std::make_unique<SegmentReader>(k, true, true);
        // Answers are sealed with the very key the client used, so of the candidates around the
        // clock the client gets the one it already has.
        writer_ = std::make_unique<SegmentWriter>(k, u->Name, sh_->shape, true);
        user_ = u->Name;
        return true;
      }
    }
    return false;
  }

  // Each call uses up a sequence number, so metadata must be made in the order it is sent. The
  // open-session response gets 0 and the first segment after it 1.
  Metadata meta(uint8_t type) {
    Metadata m;
    m.type = type;
    m.timestamp = uint32_t(sh_->now() / 60);
    m.sessionId = sid_;
    m.seq = seq_++;
    if (IsDataType(type)) m.window = uint16_t(choices::kWindow);
    return m;
  }

  // The writer steps one nonce through the whole stream, so segments must reach the connection in
  // sealing order and two sends must not overlap. That holds because handle sends only a refusal,
  // before upstream exists, and upstream sends everything after it.
  Task<Result<void>> send(Metadata m, std::span<const uint8_t> payload) {
    auto seg = writer_->Seal(m, payload);
    if (!seg) co_return Fail(seg.error());
    auto w = co_await under_->Write(asBytes(*seg));
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  // false: the session ends.
  Task<bool> handle(const Segment& s) {
    if (!timeOK(sh_->now(), s.meta)) {
      if (!open_) {
        notOpened(text::Sprintf("timestamp %d min is more than %d min from the server's %d min", s.meta.timestamp,
                                choices::kMaxSkewMinutes, sh_->now() / 60));
      }
      co_return false;
    }
    if (!open_) {
      if (s.meta.type != kOpenSessionRequest) {
        notOpened(text::Sprintf("the first segment is of type %d, not an open-session request", int(s.meta.type)));
        co_return false;
      }
      sid_ = s.meta.sessionId;
      auto req = parseRequest(s.payload);
      if (!req) {
        (void)co_await send(refusal(meta(kOpenSessionResponse)), asU8(kRefusalReply));
        co_return false;
      }
      open_ = true;
      (void)under_->SetReadDeadline(net::kNoDeadline);
      auto ex = under_->Executor();
      auto [app, inner] = net::Pipe(ex, ex);
      inner_ = inner;
      auto conn = std::make_shared<ServerConn>(app, user_, under_->LocalAddr(), under_->RemoteAddr());
      if (!queueAccepted(*sh_, std::move(conn), std::move(*req))) {
        notOpened("the service is stopping");
        co_return false;
      }
      auto self = shared_from_this();
      Spawn(ex, [self]() -> Task<> { co_await self->upstream(); });
      co_return true;
    }
    switch (s.meta.type) {
      case kDataClientToServer:
      case kLowEntropyClientToServer:
        if (!s.payload.empty() && !(co_await inner_->Write(asBytes(s.payload)))) co_return false;
        co_return true;
      case kAckClientToServer: co_return true;
      case kCloseSessionRequest:
        // Upstream answers once the handler's side sees the end.
        peerClosed_ = true;
        (void)inner_->Close();
        co_return true;
      default:  // close-session response, or a type of the other direction
        co_return false;
    }
  }

  // The handler's writes: the SOCKS5 reply into the open-session response, then data segments.
  Task<> upstream() {
    auto self = shared_from_this();
    // As large as the biggest data fragment, so one read normally fills one segment.
    std::vector<std::byte> b(kMaxFragment);
    for (;;) {
      auto n = co_await inner_->Read(b);
      // finish may have run while the read was waiting, and then nothing more may be sent.
      if (!n || finished_) break;
      auto got = asU8(std::span(b).first(*n));
      if (!reply_.Sent()) {
        auto reply = reply_.Take(got);
        if (!reply) continue;
        // After a refused request no data follows; leaving the loop leads to the close segment
        // below.
        if (!(co_await send(reply->meta(meta(kOpenSessionResponse)), reply->bytes)) || !reply->ok) break;
        got = reply_.Rest();
      }
      // Bytes that came in together with the reply can exceed one fragment: 40000 would go as
      // 32768 and 7232. An empty rest sends nothing.
      for (size_t at = 0; at < got.size(); at += kMaxFragment) {
        auto piece = got.subspan(at, std::min(kMaxFragment, got.size() - at));
        if (!(co_await send(meta(kDataServerToClient), piece))) {
          finish();
          co_return;
        }
      }
    }
    if (finished_) co_return;
    // Without a reply the client was never told the session opened, so there is nothing to close
    // by segment and the connection just ends.
    if (!reply_.Sent()) {
      notOpened("the handler ended without a reply");
      finish();
      co_return;
    }
    // Answers the client's close if there was one, otherwise starts the close.
    auto m = meta(peerClosed_ ? kCloseSessionResponse : kCloseSessionRequest);
    m.status = choices::kStatusOK;
    auto w = co_await send(m, {});
    // The exchange is complete after a response, and pointless if the write failed. Only a request
    // of our own has an answer to wait for.
    if (peerClosed_ || !w) {
      finish();
      co_return;
    }
    // The reader ends at the client's response, the end of the connection or this deadline.
    (void)under_->SetReadDeadline(Clock::now() + choices::kCloseWait);
  }

  // Both tasks may call this, so it acts once. The flag goes up before the closes, because they
  // wake the other task, which then looks at it.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (inner_) (void)inner_->Close();
    (void)under_->Close();
  }

  std::shared_ptr<Shared> sh_;
  net::ConnPtr under_;
  std::unique_ptr<SegmentReader> reader_;
  std::unique_ptr<SegmentWriter> writer_;
  std::string user_;
  // Null until the open request has been accepted, which is why finish tests it.
  std::shared_ptr<net::PipeConn> inner_;
  replyGather reply_;
  uint32_t sid_ = 0, seq_ = 0;
  bool open_ = false, peerClosed_ = false, finished_ = false;
};

// ---- Sessions over UDP ------------------------------------------------------------------------------
// Each client session comes from a socket of its own; the service tells them apart by source address
// (and checks the session id). Reliability mirrors our client's (choices.h): numbered segments,
// cumulative acks answering every numbered segment, a window of kWindow, retransmission with
// back-off; a session without progress for kGiveUp, or without anything heard for kUDPIdle, ends.
constexpr auto kUDPIdle = std::chrono::minutes(5);

class udpBinding;

class udpServerSession : public std::enable_shared_from_this<udpServerSession>, UdpSessionCore<udpServerSession> {
 public:
  // The base is built before the members, so sh and user are read for the writer before they are
  // moved into place. The reader is set up for datagrams from a client.
  udpServerSession(std::shared_ptr<Shared> sh, std::weak_ptr<udpBinding> binding, net::PacketConnPtr pc, NetAddr client,
                   const Key& key, std::string user, uint32_t sid)
      : UdpSessionCore(pc->Executor(), pc, client, SegmentWriter(key, user, sh->shape, false), kServerToClient),
        sh_(std::move(sh)),
        binding_(std::move(binding)),
        reader_(key, false, true),
        user_(std::move(user)),
        sid_(sid),
        ex_(pc_->Executor()) {
    lastHeard_ = Clock::now();
  }

  SegmentReader& Reader() { return reader_; }
  uint32_t SessionID() const { return sid_; }
  bool Finished() const { return finished_; }

  // One segment from the client, in the binding's reading task.
  Task<> Handle(Segment s) {
    // A late segment is ignored without ending the session, because UDP may deliver old datagrams.
    // It does not count as being heard from either, so it cannot put off the idle limit.
    if (finished_ || !timeOK(sh_->now(), s.meta)) co_return;
    lastHeard_ = Clock::now();
    bool alive = co_await receive(std::move(s));
    if (!alive) finish();
  }

  void finish();

 private:
  // The core is a base that calls back into the private members below, so it has to be a friend.
  friend class UdpSessionCore<udpServerSession>;

  bool finished() const { return finished_; }
  int64_t unixNow() const { return sh_->now(); }
  // True from the moment the SOCKS5 reply is whole; until then the open-session response is still
  // owed.
  bool mayClose() const { return reply_.Sent(); }
  bool expired(Clock::time_point now) const { return now - lastHeard_ > kUDPIdle; }

  // Takes no sequence number, unlike the TCP session's meta, so making metadata here has no effect
  // on the numbering.
  Metadata meta(uint8_t type) const {
    Metadata m;
    m.type = type;
    m.timestamp = uint32_t(sh_->now() / 60);
    m.sessionId = sid_;
    return m;
  }

  // false: the session ends.
  Task<bool> deliver(const Segment& s) {
    // The shared stream handling looks first and returns a verdict for what it deals with; only
    // the rest reaches the switch.
    if (auto r = deliverStream(s, open_)) co_return *r;
    switch (s.meta.type) {
      case kOpenSessionRequest: {
        // The client repeats an open request until it is acknowledged, so a second copy must not
        // create a second connection.
        if (open_) co_return true;  // a repeat
        auto req = parseRequest(s.payload);
        if (!req) {
          (void)co_await sendNumbered(refusal(meta(kOpenSessionResponse)), asU8(std::span(kRefusalReply)));
          co_return false;
        }
        open_ = true;
        auto pipe = net::Pipe(ex_, ex_);
        inner_ = pipe.second;
        auto conn = std::make_shared<ServerConn>(pipe.first, user_, pc_->LocalAddr(), peer_);
        // Queued before the tasks start: if the service has stopped, no task is left holding the
        // session, and the false lets Handle finish it.
        if (!queueAccepted(*sh_, std::move(conn), std::move(*req))) co_return false;
        auto self = shared_from_this();
        // Three tasks, one for each direction of the pipe and one for repeats. Each captures self,
        // so the session outlives its place in the binding's map until they have ended.
        Spawn(ex_, [self]() -> Task<> { co_await self->upstream(self->inner_); });
        Spawn(ex_, [self]() -> Task<> { co_await self->toApp(self->inner_); });
        Spawn(ex_, [self]() -> Task<> { co_await self->retransmit(); });
        co_return true;
      }
      default:  // close-session response, or a type of the other direction
        co_return false;
    }
  }

  // The handler's first bytes are its SOCKS5 reply, sent as the open-session response; a refusal
  // ends the stream.
  Task<Outgoing> outgoing(std::span<const uint8_t> got) {
    if (reply_.Sent()) co_return Outgoing{got};
    auto reply = reply_.Take(got);
    // An empty result means nothing to send yet: the reply is still incomplete and its bytes stay
    // in reply_.
    if (!reply) co_return Outgoing{};
    // The reply is sent before its rest is handed back, so the data after it gets later numbers. A
    // failed send is treated like a refusal.
    bool ok = co_await sendNumbered(reply->meta(meta(kOpenSessionResponse)), reply->bytes) && reply->ok;
    co_return Outgoing{ok ? reply_.Rest() : std::span<const uint8_t>{}, !ok};
  }

  std::shared_ptr<Shared> sh_;
  // Weak, because the binding's map owns the sessions; a strong pointer back would keep both alive
  // for good.
  std::weak_ptr<udpBinding> binding_;
  SegmentReader reader_;
  std::string user_;
  uint32_t sid_ = 0;
  asio::any_io_executor ex_;
  std::shared_ptr<net::PipeConn> inner_;
  replyGather reply_;
  Clock::time_point lastHeard_{};
  bool open_ = false, finished_ = false;
};

// One UDP socket of the service and the sessions that come to it; everything runs on the socket's
// executor.
class udpBinding : public std::enable_shared_from_this<udpBinding> {
 public:
  udpBinding(std::shared_ptr<Shared> sh, std::shared_ptr<net::UdpConn> pc) : sh_(std::move(sh)), pc_(std::move(pc)) {}

  NetAddr Addr() const { return pc_->LocalAddr(); }
  // Separate from the constructor, since shared_from_this needs an owner first. It also lets the
  // service bind every socket before any of them is read.
  void Start() {
    auto self = shared_from_this();
    Spawn(pc_->Executor(), [self]() -> Task<> { co_await self->read(); });
  }
  Result<void> Close() { return net::CloseAndWait(pc_); }
  void Forget(const std::string& key, const udpServerSession* s) {
    // The pointer is only compared, so that a session ending late cannot remove a newer one from
    // the same address.
    auto it = sessions_.find(key);
    if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
  }

 private:
  Task<> read() {
    auto self = shared_from_this();
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (!r) break;
      auto d = asU8(std::span(b).first(r->first));
      auto key = r->second.String();
      auto it = sessions_.find(key);
      if (it != sessions_.end() && !it->second->Finished()) {
        auto s = it->second->Reader().Open(d);
        // Anything that does not open with the session's key, or is of another session, is noise.
        if (!s || s->meta.sessionId != it->second->SessionID()) continue;
        auto sess = it->second;
        co_await sess->Handle(std::move(*s));
        continue;
      }
      auto opened = open(d);
      if (!opened) continue;
      auto& [k, user, seg] = *opened;
      if (seg.meta.type != kOpenSessionRequest || seg.meta.sessionId == 0) continue;
      if (sessions_.size() >= kMaxUDPSessions) continue;
      auto sess =
          std::make_shared<udpServerSession>(sh_, weak_from_this(), pc_, r->second, k, user, seg.meta.sessionId);
      sessions_[key] = sess;
      co_await sess->Handle(std::move(seg));
    }
    auto all = std::move(sessions_);
    sessions_.clear();
    for (auto& [_, s] : all) s->finish();
  }

  // The first datagram of a session: the user whose key opens it (hinted users first).
  std::optional<std::tuple<Key, std::string, Segment>> open(std::span<const uint8_t> d) {
    // Must come before the nonce view is made, which needs 24 bytes to be there.
    if (d.size() < kNonceSize + kMetadataSize + kTagSize) return std::nullopt;
    std::span<const uint8_t, kNonceSize> nonce(d.data(), kNonceSize);
    int64_t now = sh_->now();
    for (const auto* u : candidateUsers(*sh_, nonce)) {
      for (const auto& k : CandidateKeys(u->Name, u->Password, now)) {
        SegmentReader r(k, false, true);
        auto s = r.Open(d);
        // The opened segment is returned with the key, so it need not be decrypted again, and the
        // caller can hand it to the new session.
        if (s) return std::tuple{k, u->Name, std::move(*s)};
      }
    }
    return std::nullopt;
  }

  // Counted per socket. At the limit new sessions are dropped without an answer, while known ones
  // carry on.
  static constexpr size_t kMaxUDPSessions = 4096;
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<net::UdpConn> pc_;
  std::map<std::string, std::shared_ptr<udpServerSession>> sessions_;
};

// Acts once. The flag is set before wakeAll so that the woken tasks see it. Forget comes last
// because it may drop the map's reference to this session, so no member may be used after it.
void udpServerSession::finish() {
  if (finished_) return;
  finished_ = true;
  if (inner_) (void)inner_->Close();
  wakeAll();
  if (auto b = binding_.lock()) b->Forget(peer_.String(), this);
}

class service final : public Server {
 public:
  ~service() override { (void)Stop(); }

  Result<void> Store(ServerConfig cfg) override {
    if (cfg.Users.empty()) return Fail(Error::New("no users"));
    for (const auto& u : cfg.Users)
      if (u.Name.empty() || u.Password.empty()) return Fail(Error::New("user name or password is empty"));
    if (cfg.PortBindings.empty()) return Fail(Error::New("no port bindings"));
    for (const auto& b : cfg.PortBindings) {
      if (!b.PortRange) continue;
      int lo = 0, hi = 0;
      auto& t = *b.PortRange;
      auto dash = t.find('-');
      bool ok = dash != std::string::npos && std::from_chars(t.data(), t.data() + dash, lo).ec == std::errc{} &&
                std::from_chars(t.data() + dash + 1, t.data() + t.size(), hi).ec == std::errc{} && lo >= 1 &&
                hi <= 65535 && lo <= hi;
      if (!ok) return Fail(Errorf("invalid port range %q", t));
    }
    std::lock_guard lk(mu_);
    cfg_ = std::move(cfg);
    return {};
  }

  bool IsRunning() const override {
    std::lock_guard lk(mu_);
    return shared_ && running();
  }

  Result<void> Start() override {
    std::lock_guard lk(mu_);
    if (shared_ && running()) return Fail(Error::New("mieru server is already running"));
    if (!cfg_) return Fail(Error::New("mieru server has no settings"));
    std::string listen;
    std::vector<std::string> udpAddrs;
    for (const auto& b : cfg_->PortBindings) {
      int lo = b.Port.value_or(0), hi = lo;
      if (b.PortRange) {
        auto dash = b.PortRange->find('-');
        lo = std::stoi(b.PortRange->substr(0, dash));
        hi = std::stoi(b.PortRange->substr(dash + 1));
      }
      for (int p = lo; p <= hi; p++) {
        auto addr = JoinHostPort(cfg_->ListenHost, std::to_string(p));
        if (b.Protocol == TransportProtocol::UDP) {
          udpAddrs.push_back(std::move(addr));
          continue;
        }
        if (!listen.empty()) listen += ',';
        listen += addr;
      }
    }
    auto sh = std::make_shared<Shared>();
    sh->cfg = *cfg_;
    WireConfig w;
    if (cfg_->Pattern) ApplyPattern(*cfg_->Pattern, w);
    sh->shape = w.shape;
    sh->running = true;
    auto plain = frame::StreamSecurity::New({}, nullptr);
    if (!plain) return Fail(plain.error());
    std::weak_ptr<Shared> weak = sh;
    frame::FramePtr frame;
    if (!listen.empty()) {
      auto f = frame::Frame::Listen(listen, *plain, [weak](net::ConnPtr c) -> Task<> {
        auto s = weak.lock();
        if (!s) {
          (void)c->Close();
          co_return;
        }
        auto sess = std::make_shared<serverSession>(std::move(s), c);
        co_await sess->Run();
      });
      if (!f) return Fail(f.error());
      frame = std::move(*f);
    }
    std::vector<std::shared_ptr<udpBinding>> udp;
    for (const auto& a : udpAddrs) {
      auto pc = vantorel::inbound::ListenPacketContext(Context::Background(), "udp", a);
      if (!pc) {
        for (auto& u : udp) (void)u->Close();
        if (frame) (void)frame->Close();
        return Fail(pc.error());
      }
      udp.push_back(std::make_shared<udpBinding>(sh, *pc));
    }
    for (auto& u : udp) u->Start();
    frame_ = std::move(frame);
    udp_ = std::move(udp);
    shared_ = std::move(sh);
    return {};
  }

  Result<void> Stop() override {
    std::shared_ptr<Shared> sh;
    frame::FramePtr frame;
    std::vector<std::shared_ptr<udpBinding>> udp;
    {
      std::lock_guard lk(mu_);
      sh = std::move(shared_);
      frame = std::move(frame_);
      udp = std::move(udp_);
      udp_.clear();
    }
    if (!sh) return {};
    {
      std::lock_guard lk(sh->mu);
      sh->running = false;
      for (auto& [c, _] : sh->queue) (void)c->Close();
      sh->queue.clear();
      sh->waiters.NotifyAll();
    }
    Result<void> last;
    for (auto& u : udp) {
      if (auto r = u->Close(); !r) last = r;
    }
    if (frame) {
      if (auto r = frame->Close(); !r) last = r;
    }
    return last;
  }

  Task<Result<Accepted>> Accept() override {
    std::shared_ptr<Shared> sh;
    {
      // A copy keeps the state alive while this task waits, even if Stop drops the service's own
      // reference.
      std::lock_guard lk(mu_);
      sh = shared_;
    }
    if (!sh) co_return Fail(Error::New("mieru server is not running"));
    std::unique_lock lk(sh->mu);
    // Both conditions are tested again after each wake-up, because NotifyAll wakes all waiters and
    // another may have taken the entry. A stop is noticed before the queue is looked at.
    for (;;) {
      if (!sh->running) co_return Fail(Error::New("mieru server is not running"));
      if (!sh->queue.empty()) {
        auto a = std::move(sh->queue.front());
        sh->queue.pop_front();
        co_return a;
      }
      co_await sh->waiters.Wait(lk);
    }
  }

  std::vector<NetAddr> Addrs() const override {
    std::lock_guard lk(mu_);
    // Empty while stopped; otherwise the TCP addresses first and the UDP ones after them.
    auto out = frame_ ? frame_->AddrList() : std::vector<NetAddr>{};
    for (const auto& u : udp_) out.push_back(u->Addr());
    return out;
  }

 private:
  // The caller must hold mu_ and have checked that shared_ is set.
  bool running() const {
    std::lock_guard lk(shared_->mu);
    return shared_->running;
  }

  mutable std::mutex mu_;
  std::optional<ServerConfig> cfg_;
  std::shared_ptr<Shared> shared_;
  frame::FramePtr frame_;
  std::vector<std::shared_ptr<udpBinding>> udp_;
};

// ---- Handle -------------------------------------------------------------------------------------

// Read errors in a row after which a UDP association ends.
constexpr int kMaxReadErrors = 3;

// One lasting object, so that associate can tell a broken frame from a failed read with Is.
const Error& errBadFrame() {
  static const Error& e = *new Error(Error::New("mieru: bad UDP frame"));
  return e;
}

// The association's stream: whole frames in, whole frames out (one write each, in turn).
struct Association {
  ServerConnPtr conn;
  // Replies to different packets can be written at the same time, and a frame must not be split by
  // another one.
  net::AsyncMutex writeMu;
  std::vector<std::byte> buf;
  // How much of buf has been returned already. Moving this mark avoids shifting the buffer after
  // each frame.
  size_t at = 0;

  // The next datagram; errors of the stream as they are, a broken frame as errBadFrame.
  Task<Result<std::vector<std::byte>>> Next() {
    for (;;) {
      std::span<const std::byte> d;
      // The buffer is searched before the connection is read, since one read may have brought
      // several frames. After a read error the bytes gathered so far remain, so a later call can
      // go on from them.
      auto used = ParseUDPFrame(std::span<const std::byte>(buf).subspan(at), d);
      if (!used) co_return Fail(used.error());
      if (*used > 0) {
        // d is a view into buf, which the clear below or the next read would invalidate, so the
        // datagram is copied out.
        std::vector<std::byte> out(d.begin(), d.end());
        at += *used;
        if (at == buf.size()) buf.clear(), at = 0;
        co_return out;
      }
      std::array<std::byte, 16384> chunk;
      auto n = co_await conn->Read(chunk);
      if (!n) co_return Fail(n.error());
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
    }
  }

  Task<Result<size_t>> Send(std::span<const std::byte> payload, const NetAddr& from) {
    auto addr = socks5::ParseAddrToSocksAddr(from);
    auto pkt = socks5::EncodeUDPPacket(addr, payload);
    if (!pkt) co_return Fail(pkt.error());
    auto pb = pkt->Bytes();
    // The length field has two bytes. The limit covers the whole SOCKS5 packet with its header,
    // not just the payload.
    if (pb.size() > 0xffff) co_return Fail(Error::New("mieru: UDP packet too long"));
    std::vector<std::byte> f;
    f.reserve(pb.size() + 4);
    // The frame is 00, the length, the packet, ff: a 300-byte packet starts 00 01 2c and takes 304
    // bytes in all.
    f.push_back(std::byte{0});
    f.push_back(std::byte(pb.size() >> 8));
    f.push_back(std::byte(pb.size() & 0xff));
    f.insert(f.end(), pb.begin(), pb.end());
    f.push_back(std::byte{0xff});
    co_await writeMu.Lock();
    auto w = co_await conn->Write(f);
    // Released before the result is looked at, so a failed write does not block the writers behind
    // it.
    writeMu.Unlock();
    if (!w) co_return Fail(w.error());
    // Counts the caller's payload only, without header and framing.
    co_return payload.size();
  }
};

// One datagram on its way to the tunnel, with the way back for its replies. The whole SOCKS5
// packet is kept and offset_ marks where the payload begins.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<Association> a, std::vector<std::byte> data, size_t offset, NetAddr source)
      : a_(std::move(a)), data_(std::move(data)), offset_(offset), source_(std::move(source)) {}
  std::span<const std::byte> Data() const override { return std::span<const std::byte>(data_).subspan(offset_); }
  void Drop() override {
    data_ = {};
    // Reset together with the data, since Data would otherwise skip past the end of an empty
    // buffer. WriteBack still works after a drop, because it needs only a_.
    offset_ = 0;
  }
  NetAddr LocalAddr() const override { return source_; }
  NetAddr InAddr() const override { return a_->conn->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    return a_->Send(b, from);
  }

 private:
  // Shared, because a packet and its replies may outlive the loop that read it.
  std::shared_ptr<Association> a_;
  std::vector<std::byte> data_;
  size_t offset_;
  NetAddr source_;
};

constant::MetadataPtr connectMetadata(const ServerConn& conn, const ServerRequest& req,
                                      const vantorel::inbound::Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::MIERU;
  m->DstPort = req.Port;
  // A name is kept as it is for the tunnel to resolve; parseRequest sets either a name or an
  // address.
  if (!req.FQDN.empty()) {
    m->Host = req.FQDN;
  } else if (req.IP.size() == 4) {
    m->DstIP = IPAddr::V4({req.IP[0], req.IP[1], req.IP[2], req.IP[3]});
  } else if (req.IP.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(req.IP.begin(), req.IP.end(), b.begin());
    m->DstIP = IPAddr::V6(b).Unmap();
  }
  m->InUser = conn.UserName();
  vantorel::inbound::SetSrcAddr(*m, conn.RemoteAddr());
  if (conn.LocalAddr().IsValid()) vantorel::inbound::SetInAddr(*m, conn.LocalAddr());
  // Applied last, on top of the fields set above.
  vantorel::inbound::ApplyAdditions(*m, additions);
  return m;
}

Task<> associate(ServerConnPtr conn, constant::TunnelPtr tunnel, const vantorel::inbound::Additions& additions) {
  auto a = std::make_shared<Association>();
  a->conn = conn;
  int errors = 0;
  for (;;) {
    auto d = co_await a->Next();
    if (!d) {
      const auto& e = d.error();
      if (e.Is(net::ErrEOF()) || e.Is(net::ErrClosed()) || e.Is(net::ErrClosedPipe()) || e.Is(errBadFrame())) break;
      if (++errors >= kMaxReadErrors) break;
      continue;
    }
    errors = 0;
    auto v = socks5::DecodeUDPPacket(*d);
    if (!v) break;
    std::vector<std::byte> target(v->addr.begin(), v->addr.end());
    size_t offset = size_t(v->payload.data() - d->data());
    auto p = std::make_shared<packet>(a, std::move(*d), offset, conn->RemoteAddr());
    auto [pp, m] = vantorel::inbound::NewPacket(target, p, constant::Type::MIERU, additions);
    tunnel->HandleUDPPacket(std::move(pp), std::move(m));
  }
}

}  // namespace

Result<void> ValidateMieruOption(const MieruOption& o, const MieruPatternCheck& checkPattern) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Error::New("transport must be TCP or UDP"));
  if (o.Users.empty()) return Fail(Error::New("users is empty"));
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Fail(Error::New("username is empty"));
    if (password.empty()) return Fail(Error::New("password is empty"));
  }
  if (!o.TrafficPattern.empty()) {
    if (!checkPattern) {
      return Fail(Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern,
                         Error::New("mieru traffic patterns: no decoder")));
    }
    return checkPattern(o.TrafficPattern);
  }
  return {};
}

Result<std::vector<MieruPortBinding>> BuildMieruPortBindings(const MieruOption& o,
                                                             const utils::IntRanges<uint16_t>& ports,
                                                             const MieruPatternCheck& checkPattern) {
  if (auto r = ValidateMieruOption(o, checkPattern); !r) {
    return Fail(Errorf("failed to validate mieru option: %w", r.error()));
  }
  if (ports.empty()) return Fail(Error::New("port is not set"));
  std::vector<MieruPortBinding> out;
  for (const auto& r : ports) {
    MieruPortBinding b;
    b.Protocol = o.Transport;
    if (r.Start() == r.End()) {
      b.Port = r.Start();
    } else {
      b.PortRange = std::to_string(r.Start()) + "-" + std::to_string(r.End());
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Returns the bytes used, or 0 when more are needed. Lengths 01 and 2c make 300, so 304 bytes must
// be there. datagram is a view into in and is set only on success.
Result<size_t> ParseUDPFrame(std::span<const std::byte> in, std::span<const std::byte>& datagram) {
  if (in.empty()) return size_t{0};
  // Checked on the first byte alone, so a stream out of step fails at once and does not wait for a
  // length that means nothing.
  if (in[0] != std::byte{0}) return Fail(errBadFrame());
  if (in.size() < 3) return size_t{0};
  size_t len = size_t(uint8_t(in[1])) << 8 | uint8_t(in[2]);
  if (in.size() < len + 4) return size_t{0};
  if (in[3 + len] != std::byte{0xff}) return Fail(errBadFrame());
  datagram = in.subspan(3, len);
  return len + 4;
}

ServerPtr NewServer() { return std::make_shared<service>(); }

Task<> Handle(ServerConnPtr conn, constant::TunnelPtr tunnel, ServerRequest req,
              vantorel::inbound::Additions additions) {
  bool known =
      req.Command == uint8_t(socks5::Command::Connect) || req.Command == uint8_t(socks5::Command::UDPAssociate);
  // Bind and anything else: "command not supported", then the end.
  auto reply = socksReply(known ? 0 : 7);
  if (!(co_await conn->Write(reply)) || !known) {
    (void)conn->Close();
    co_return;
  }
  if (req.Command == uint8_t(socks5::Command::Connect)) {
    auto m = connectMetadata(*conn, req, additions);
    co_await tunnel->HandleTCPConn(conn, std::move(m));
    co_return;
  }
  co_await associate(conn, std::move(tunnel), additions);
  (void)conn->Close();
}

// Decoding and validating fail with different messages, both quoting the text, so the user can
// tell a malformed pattern from one with bad values.
Result<void> CheckTrafficPattern(const std::string& text) {
  auto p = DecodeTrafficPattern(text);
  if (!p) return Fail(Errorf("failed to decode traffic pattern %q: %w", text, p.error()));
  if (auto v = ValidateTrafficPattern(*p); !v) return Fail(Errorf("invalid traffic pattern %q: %w", text, v.error()));
  return {};
}

// ---- The named listener -------------------------------------------------------------------------

namespace {

// Each accepted request to Handle in a task of its own, until accept fails with the service stopped.
Task<> acceptLoop(ServerPtr svc, constant::TunnelPtr tunnel, vantorel::inbound::Additions adds) {
  for (;;) {
    auto a = co_await svc->Accept();
    if (!a) {
      // An error alone does not end the loop; only a stopped service does.
      if (!svc->IsRunning()) co_return;
      continue;
    }
    // Read before the call below, where a->first is moved away and the order of arguments is not
    // fixed.
    auto ex = a->first->Executor();
    Spawn(ex, Handle(std::move(a->first), tunnel, std::move(a->second), adds));
  }
}

class mieruListener final : public constant::InboundListener, public std::enable_shared_from_this<mieruListener> {
 public:
  mieruListener(std::shared_ptr<const constant::InboundConfig> option, vantorel::frame::Base base, ServerPtr service)
      : option_(std::move(option)), base_(std::move(base)), service_(std::move(service)) {}

  constant::InboundConfigPtr Config() const override { return option_; }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::string Address() const override { return base_.RawAddress(); }

  Result<void> Listen(constant::TunnelPtr tunnel) override {
    std::lock_guard lk(mu_);
    if (!service_->IsRunning()) {
      if (auto r = service_->Start(); !r) return Fail(Errorf("failed to start mieru server: %w", r.error()));
    }
    // The loop holds the service and not this listener, so the listener can go away while the loop
    // winds down.
    Spawn(Runtime::Default().Next(), acceptLoop(service_, std::move(tunnel), base_.GetAdditions()));
    log::Infoln("Mieru[%s] proxy listening at: %s", Name(), RawAddress());
    return {};
  }

  Result<void> Close() override {
    std::lock_guard lk(mu_);
    if (service_->IsRunning()) return service_->Stop();
    return {};
  }

  ServerPtr Service() const { return service_; }

 private:
  std::shared_ptr<const constant::InboundConfig> option_;
  vantorel::frame::Base base_;
  ServerPtr service_;
  std::mutex mu_;
};

}  // namespace

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<MieruOption> option) {
  auto b = vantorel::frame::Base::New(static_cast<vantorel::frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  auto bindings = BuildMieruPortBindings(*option, b->Ports(), &CheckTrafficPattern);
  if (!bindings) return Fail(Errorf("failed to build mieru server config: %w", bindings.error()));
  ServerConfig cfg;
  for (const auto& pb : *bindings) {
    ServerPortBinding s;
    if (pb.PortRange.empty()) {
      s.Port = pb.Port;
    } else {
      s.PortRange = pb.PortRange;
    }
    s.Protocol = pb.Protocol == "UDP" ? TransportProtocol::UDP : TransportProtocol::TCP;
    cfg.PortBindings.push_back(std::move(s));
  }
  for (const auto& [name, password] : option->Users) cfg.Users.push_back({name, password});
  if (!option->TrafficPattern.empty()) cfg.Pattern = *DecodeTrafficPattern(option->TrafficPattern);
  cfg.UserHintIsMandatory = option->UserHintIsMandatory;
  cfg.ListenHost = option->Listen;
  cfg.Name = b->Name();
  auto svc = NewServer();
  if (auto r = svc->Store(std::move(cfg)); !r)
    return Fail(Errorf("failed to store mieru server config: %w", r.error()));
  return constant::InboundListenerPtr(std::make_shared<mieruListener>(std::move(option), std::move(*b), svc));
}

}  // namespace vantorel::protocol::mieru
