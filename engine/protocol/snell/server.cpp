/*
 * Accepts Snell connections and turns their requests into tunnel traffic. New checks the settings
 * and starts a Listener, whose frame runs handleConn for each connection; that loops over request
 * while the stream may be reused. ReadRequest parses the header through a RequestReader, which
 * keeps the rest of the last chunk for whoever reads next. A connect goes to the tunnel as a
 * RequestConn, and its Finished must return before the next header is read. A UDP session becomes
 * a run of packets that share one Session and its write lock.
 */
#include "protocol/snell/server.h"

#include <array>
#include <cstring>
#include <mutex>

#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/structure/marshal.h"
#include "common/utils/uuid.h"
#include "frame/frame.h"
#include "frame/kind.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/simple_obfs/obfs.h"

namespace vantorel::snell::server {

namespace {

using vantorel::inbound::Additions;

// The peer's empty chunk surfaces as this error, and both the connect and the UDP path take it for
// a normal end.
bool isZeroChunk(const Error& e) { return e.Is(shadowsocks::shadowaead::ErrZeroChunk()); }

// The stream handed to the tunnel for one connect: the ready byte leads the first write, and the
// end of the relay sends an empty chunk (reuse), closes the stream, or answers "Remote EOF" when
// nothing was written back.
class RequestConn final : public net::ForwardConn<>, public std::enable_shared_from_this<RequestConn> {
 public:
  RequestConn(SnellPtr stream, std::shared_ptr<RequestReader> reader, bool reuse)
      : ForwardConn(stream), stream_(std::move(stream)), reader_(std::move(reader)), reuse_(reuse) {}

  // The client's empty chunk ends the request: end of stream, and nothing past it is read.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Remembered because the stream itself stays open under reuse: another read would run into the
    // next request's header.
    if (ended_) co_return Fail(net::ErrEOF());
    auto r = co_await reader_->Read(b);
    if (!r && isZeroChunk(r.error())) {
      ended_ = true;
      co_return Fail(net::ErrEOF());
    }
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The flag never goes back to false, so once the ready byte is out, writes can skip the lock.
    if (replyWritten_.load()) co_return co_await stream_->Write(b);
    co_await writeMu_.Lock();
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{writeMu_};
    // Checked again under the lock: another writer may have sent the ready byte while this one
    // waited, and it must go out only once.
    if (replyWritten_.load()) co_return co_await stream_->Write(b);
    // One write carries both: a 3-byte payload goes out as 4 bytes, yet the caller is told 3, the
    // count of its own bytes.
    std::vector<std::byte> out(1 + b.size());
    out[0] = std::byte{kReady};
    if (!b.empty()) std::memcpy(out.data() + 1, b.data(), b.size());
    auto w = co_await stream_->Write(out);
    if (!w) co_return Fail(w.error());  // the ready byte goes again with the next write
    replyWritten_.store(true);
    co_return b.size();
  }
  // Both buffer calls use net::Conn's versions instead of ForwardConn's. Buffers passed directly
  // to the inner stream would miss the ready byte and the end handling.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // Closing writes, so it runs in a task of its own; Finished waits for it.
  Result<void> Close() override {
    // The exchange lets just one caller, here or in Finished, run finish(), so the end of the
    // reply is written once.
    if (closing_.exchange(true)) return {};
    // The task holds a shared pointer to the connection, which may otherwise be released before
    // the end is written.
    Spawn(stream_->Executor(), [self = shared_from_this()]() -> Task<> { co_await self->finish(); });
    return {};
  }
  Result<void> CloseWrite() override { return Close(); }
  // The reply's end is written in order all the same: it is what the client reads as the end.
  Result<void> Abort() override { return Close(); }

  // Closes the request if nobody did, and returns once its last bytes have gone out.
  Task<> Finished() {
    if (!closing_.exchange(true)) {
      co_await finish();
      co_return;
    }
    // done_ is tested and set under doneMu_, so a notification cannot slip in between the test and
    // the wait.
    std::unique_lock lk(doneMu_);
    while (!done_) co_await done_waiters_.Wait(lk);
  }

 private:
  Task<> finish() {
    // Waits for a first write still in progress, so the test below sees whether the ready byte
    // went out.
    co_await writeMu_.Lock();
    if (replyWritten_.load()) {
      if (reuse_) {
        (void)co_await stream_->Write({});
      } else {
        (void)stream_->Close();
      }
    } else {
      // The reply is 13 bytes: the error mark, the code 101, the length 10 and the ten characters
      // of "Remote EOF". It stands in the place of the ready byte, so it is sent only if that was
      // never written.
      std::array<std::byte, 3 + kRemoteEOF.size()> reply{std::byte{kErrorReply}, std::byte{kRemoteEOFCode},
                                                         std::byte(uint8_t(kRemoteEOF.size()))};
      std::memcpy(reply.data() + 3, kRemoteEOF.data(), kRemoteEOF.size());
      (void)co_await stream_->Write(reply);
      // With reuse the stream stays open even after an error reply, and the next request can
      // follow.
      if (!reuse_) (void)stream_->Close();
    }
    writeMu_.Unlock();
    std::lock_guard lk(doneMu_);
    done_ = true;
    done_waiters_.NotifyAll();
  }

  SnellPtr stream_;
  std::shared_ptr<RequestReader> reader_;
  const bool reuse_;
  bool ended_ = false;
  net::AsyncMutex writeMu_;
  std::atomic<bool> replyWritten_{false};
  std::atomic<bool> closing_{false};
  std::mutex doneMu_;
  bool done_ = false;
  net::Waiters done_waiters_;
};

// One UDP session: its stream, the lock its replies take, its address in the tunnel.
struct Session {
  SnellPtr stream;
  net::AsyncMutex writeMu;
  NetAddr local;
};

// One client datagram on its way through the tunnel. It keeps the session, and with it the stream,
// alive for as long as replies may come.
class packet final : public constant::UDPPacket {
 public:
  packet(std::shared_ptr<Session> s, std::vector<std::byte> data, NetAddr dst)
      : s_(std::move(s)), data_(std::move(data)), dst_(std::move(dst)) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { data_ = {}; }
  NetAddr LocalAddr() const override { return s_->local; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    // Without a valid source the reply is marked as coming from the address the datagram was sent
    // to.
    const NetAddr& source = from.IsValid() ? from : dst_;
    // Packets of one session write to the same stream, so their replies take turns here.
    co_await s_->writeMu.Lock();
    auto r = co_await WritePacketResponse(*s_->stream, source, b);
    s_->writeMu.Unlock();
    co_return r;
  }

 private:
  std::shared_ptr<Session> s_;
  std::vector<std::byte> data_;
  NetAddr dst_;
};

// The Listen text's addresses, trimmed, empty ones left out, joined again.
std::string cleanListen(const std::string& listen) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  std::string out;
  for (const auto& piece : frame::SplitListen(listen)) {
    std::string_view p = piece;
    auto b = p.find_first_not_of(ws);
    if (b == std::string_view::npos) continue;
    p = p.substr(b, p.find_last_not_of(ws) - b + 1);
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

enum class Obfs { None, HTTP, TLS };

// Owns the frame that accepts connections. frame_ stays null until listen() succeeds with an
// address, and AddrList and Close allow for that.
class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(SnellServer cfg, constant::TunnelPtr tunnel, Additions adds, Obfs obfs)
      : cfg_(std::move(cfg)),
        tunnel_(std::move(tunnel)),
        additions_(std::move(adds)),
        obfs_(obfs),
        psk_(reinterpret_cast<const std::byte*>(cfg_.Psk.data()),
             reinterpret_cast<const std::byte*>(cfg_.Psk.data()) + cfg_.Psk.size()) {}

  std::vector<NetAddr> AddrList() const override { return frame_ ? frame_->AddrList() : std::vector<NetAddr>{}; }
  Result<void> Close() override {
    if (!frame_) return {};
    return frame_->Close();
  }
  std::string Config() const override { return structure::JSONString(cfg_); }

  // Kept out of the constructor because weak_from_this gives an empty pointer until a shared_ptr
  // owns the listener.
  Result<void> listen() {
    auto addrs = cleanListen(cfg_.Listen);
    if (addrs.empty()) return {};
    auto sec = frame::StreamSecurity::New({}, tunnel_);
    if (!sec) return Fail(sec.error());
    std::weak_ptr<Listener> weak = weak_from_this();
    // The listener owns the frame, so a strong pointer here would keep both alive in a cycle. Once
    // the listener is gone, a new connection is just closed.
    auto f = frame::Frame::Listen(addrs, *sec, [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handleConn(c);
      (void)c->Close();
    });
    if (!f) return Fail(f.error());
    frame_ = std::move(*f);
    return {};
  }

 private:
  // raw is kept beside the wrapped connection because the header deadline is set on it, beneath
  // the disguise.
  Task<> handleConn(net::ConnPtr raw) {
    auto self = shared_from_this();
    net::ConnPtr c = raw;
    if (obfs_ == Obfs::TLS) c = simple_obfs::NewTLSObfsServer(c);
    if (obfs_ == Obfs::HTTP) c = simple_obfs::NewHTTPObfsServer(c);
    auto s = ServerStreamConn(c, psk_, int(cfg_.Version));
    for (;;) {
      (void)frame::SetHeaderDeadline(*raw);
      // An error and a plain false both leave the loop. Since the deadline is set again on each
      // round, it also bounds the wait for the next request on a reused stream.
      auto reuse = co_await request(s, *raw);
      if (!reuse || !*reuse) break;
    }
    (void)s->Close();
  }

  // One request; true when the stream carries another after it.
  Task<Result<bool>> request(const SnellPtr& s, net::Conn& raw) {
    // Shared, because the RequestConn goes on reading through it and must first get any payload
    // left from the header's chunk.
    auto reader = std::make_shared<RequestReader>(s);
    auto req = co_await ReadRequest(*reader);
    if (!req) co_return Fail(req.error());
    (void)frame::ClearHeaderDeadline(raw);
    switch (req->command) {
      case kCommandPing: {
        std::byte pong[1] = {std::byte{kPong}};
        (void)co_await s->Write(pong);
        co_return false;
      }
      case kCommandConnect:
      case kCommandConnectV2: {
        bool reuse = req->command == kCommandConnectV2;
        auto m = MetadataOf(constant::NetWork::TCP, req->host, req->port, *s, additions_, req->clientID);
        auto rc = std::make_shared<RequestConn>(s, reader, reuse);
        co_await tunnel_->HandleTCPConn(rc, std::move(m));
        // The tunnel may return while the closing task is still writing. Going on before it ends
        // could mix the old reply's end with the next one.
        co_await rc->Finished();
        co_return reuse;
      }
      default:  // UDP, the only other command ReadRequest lets through
        if (!cfg_.UDP) co_return Fail(Error::New("snell UDP is disabled"));
        if (auto r = co_await udp(s, *reader, req->clientID); !r) co_return Fail(r.error());
        co_return false;
    }
  }

  Task<Result<void>> udp(const SnellPtr& s, RequestReader& reader, const std::string& clientID) {
    std::byte ready[1] = {std::byte{kReady}};
    // Sent alone and ahead of any datagram, whereas a connect holds it back for the first answer.
    if (auto w = co_await s->Write(ready); !w) co_return Fail(w.error());
    auto sess = std::make_shared<Session>();
    sess->stream = s;
    sess->local.network = std::string(constant::String(constant::Type::SNELL));
    // A random name made once per session: each of its datagrams carries this as the source
    // address, and two sessions do not share one.
    sess->local.host = utils::UUIDString(utils::NewUUIDV4());
    // A datagram that came in the header's chunk is the first one.
    std::vector<std::byte> b(reader.Held().begin(), reader.Held().end());
    // b already has its own copy of the held bytes, so the reader can let go of them.
    reader.Consume(b.size());
    size_t n = b.size();
    for (bool first = true;; first = false) {
      // The first round skips the read if the header's chunk brought a datagram; with nothing
      // held, n is 0 and it reads like the later ones.
      if (!first || n == 0) {
        b.resize(kMaxPacket);
        auto r = co_await s->Read(b);
        if (!r) {
          if (r.error().Is(net::ErrEOF()) || isZeroChunk(r.error())) co_return Result<void>{};
          co_return Fail(r.error());
        }
        n = *r;
      }
      auto req = ParseUDPRequest(std::span<const std::byte>(b).first(n));
      if (!req) co_return Fail(req.error());
      auto m = MetadataOf(constant::NetWork::UDP, req->host, req->port, *s, additions_, clientID);
      if (req->ip.IsValid()) {
        // The address replaces the name, so the tunnel sees one form of target only.
        m->Host.clear();
        m->DstIP = req->ip.Unmap();
      }
      NetAddr dst;
      if (auto u = m->UDPAddr()) dst = *u;
      m->RawSrcAddr = sess->local;
      m->RawDstAddr = dst;
      // Copied because b is overwritten by the next read, while the tunnel may still hold the
      // packet.
      std::vector<std::byte> data(req->payload.begin(), req->payload.end());
      auto p = std::make_shared<packet>(sess, std::move(data), dst);
      tunnel_->HandleUDPPacket(std::move(p), std::move(m));
    }
  }

  SnellServer cfg_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  Obfs obfs_;
  std::vector<std::byte> psk_;
  frame::FramePtr frame_;
};

}  // namespace

// Without obfs options the mode stays empty, which New reads as no disguise.
SnellServer SnellServerOf(const SnellOption& o, const std::string& listen) {
  SnellServer s;
  s.Listen = listen;
  s.Psk = o.Psk;
  s.Version = o.Version;
  s.UDP = o.UDP;
  if (o.ObfsOpts) {
    s.ObfsMode = o.ObfsOpts->Mode;
    s.ObfsHost = o.ObfsOpts->Host;
  }
  return s;
}

Task<Result<void>> RequestReader::fill() {
  // A chunk is at most kMaxPacket bytes: one read takes it whole.
  buf_.resize(kMaxPacket);
  off_ = 0;
  auto n = co_await stream_->Read(buf_);
  if (!n) {
    // Drops the unfilled kMaxPacket bytes, which would otherwise pass for held data after a failed
    // read.
    buf_.clear();
    co_return Fail(n.error());
  }
  buf_.resize(*n);
  co_return Result<void>{};
}

Task<Result<uint8_t>> RequestReader::Byte() {
  std::byte b[1];
  if (auto r = co_await Full(b); !r) co_return Fail(r.error());
  co_return uint8_t(b[0]);
}

// Fills b completely or fails, crossing chunks if need be: with 3 bytes held and 5 wanted, it
// copies 3, reads the next chunk and copies 2. An empty b returns at once without reading.
Task<Result<void>> RequestReader::Full(std::span<std::byte> b) {
  size_t done = 0;
  while (done < b.size()) {
    if (off_ == buf_.size()) {
      if (auto r = co_await fill(); !r) co_return Fail(r.error());
      // An empty read counts as the end of the stream and is not tried again.
      if (buf_.empty()) co_return Fail(net::ErrEOF());
    }
    size_t n = std::min(b.size() - done, buf_.size() - off_);
    std::memcpy(b.data() + done, buf_.data() + off_, n);
    off_ += n;
    done += n;
  }
  co_return Result<void>{};
}

// Returns held bytes alone, even if b has room for more, so the caller need not wait on the stream
// for data that is already here.
Task<Result<size_t>> RequestReader::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  if (off_ < buf_.size()) {
    size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_ = {};
      off_ = 0;
    }
    co_return n;
  }
  co_return co_await stream_->Read(b);
}

Task<Result<Request>> ReadRequest(RequestReader& r) {
  auto version = co_await r.Byte();
  if (!version) co_return Fail(version.error());
  if (*version != 1) co_return Fail(Errorf("snell invalid protocol version: %d", int(*version)));
  auto cmd = co_await r.Byte();
  if (!cmd) co_return Fail(cmd.error());
  Request req;
  req.command = *cmd;
  // Leaves before the id length: a ping carries nothing more, and reading on would wait for bytes
  // that do not come.
  if (req.command == kCommandPing) co_return req;
  auto idLen = co_await r.Byte();
  if (!idLen) co_return Fail(idLen.error());
  // The length is one byte, so an id has at most 255 bytes; 0 leaves it empty and the next call
  // reads nothing.
  req.clientID.resize(*idLen);
  if (auto f = co_await r.Full(std::as_writable_bytes(std::span(req.clientID))); !f) co_return Fail(f.error());
  // A UDP header ends after the id; the targets come later, one in each datagram.
  if (req.command == kCommandUDP) co_return req;
  if (req.command != kCommandConnect && req.command != kCommandConnectV2) {
    co_return Fail(Errorf("snell unknown command: %d", int(req.command)));
  }
  auto hostLen = co_await r.Byte();
  if (!hostLen) co_return Fail(hostLen.error());
  if (*hostLen == 0) co_return Fail(Error::New("snell connect host is empty"));
  req.host.resize(*hostLen);
  if (auto f = co_await r.Full(std::as_writable_bytes(std::span(req.host))); !f) co_return Fail(f.error());
  std::byte port[2];
  if (auto f = co_await r.Full(port); !f) co_return Fail(f.error());
  // High byte first: 0x01 0xBB is 1 * 256 + 187 = 443.
  req.port = uint16_t(uint8_t(port[0]) << 8 | uint8_t(port[1]));
  co_return req;
}

constant::MetadataPtr MetadataOf(constant::NetWork network, const std::string& host, uint16_t port,
                                 const net::Conn& stream, const Additions& additions, const std::string& clientID) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Type = constant::Type::SNELL;
  m->DstPort = port;
  if (auto ip = IPAddr::Parse(host)) {
    m->DstIP = ip->Unmap();
  } else {
    m->Host = host;
  }
  vantorel::inbound::SetSrcAddr(*m, stream.RemoteAddr());
  vantorel::inbound::SetInAddr(*m, stream.LocalAddr());
  vantorel::inbound::ApplyAdditions(*m, additions);
  // Set after the additions, so a client id overrides a user they may have put there.
  if (!clientID.empty()) m->InUser = clientID;
  return m;
}

Result<constant::MultiAddrListenerPtr> New(const SnellServer& given, constant::TunnelPtr tunnel, Additions additions) {
  auto cfg = given;
  // The default is filled in on the copy, so Config later reports 4 and not 0.
  if (cfg.Version == 0) cfg.Version = 4;
  if (cfg.Version != 4 && cfg.Version != 5) {
    return Fail(Errorf("snell inbound version %d is not supported", cfg.Version));
  }
  if (cfg.Psk.empty()) return Fail(Error::New("snell inbound requires psk"));
  Obfs obfs = Obfs::None;
  // Modes match exactly and in lower case; any other non-empty text is an error and does not fall
  // back to no disguise.
  if (cfg.ObfsMode == "tls") {
    obfs = Obfs::TLS;
  } else if (cfg.ObfsMode == "http") {
    obfs = Obfs::HTTP;
  } else if (!cfg.ObfsMode.empty()) {
    return Fail(Errorf("snell inbound obfs mode error: %s", cfg.ObfsMode));
  }
  auto l = std::make_shared<Listener>(std::move(cfg), std::move(tunnel), std::move(additions), obfs);
  if (auto r = l->listen(); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  return constant::MultiAddrListenerPtr(std::move(l));
}

// The version is checked here already, so a bad one fails when the listener is created; the key
// and the obfs mode are checked in New, once start runs. The default 4 is written into the
// caller's option.
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<SnellOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  if (option->Version == 0) option->Version = 4;
  if (option->Version != 4 && option->Version != 5) {
    return Fail(Errorf("snell inbound version %d is not supported", option->Version));
  }
  auto settings = SnellServerOf(*option, b->RawAddress());
  // Captures the settings by value, so starting does not depend on option, which is moved away
  // below.
  auto start = [settings](constant::TunnelPtr t, Additions adds) {
    return New(settings, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "Snell", "snell", start, "inbound");
}

}  // namespace vantorel::snell::server
