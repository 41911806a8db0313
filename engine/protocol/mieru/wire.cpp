#include "protocol/mieru/wire.h"

#include <sodium.h>

#include <deque>
#include <map>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "protocol/mieru/choices.h"
#include "protocol/mieru/udp_session.h"
#include "transport/socks5/socks5.h"

namespace vantorel::protocol::mieru {

namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
std::span<const std::byte> bs(std::span<const uint8_t> b) { return std::as_bytes(b); }

// Never returns 0: it draws until the value is something else. A supplied random function must
// therefore not yield zeros for ever.
uint32_t randomId(const RandomFunc& random) {
  uint32_t v = 0;
  while (v == 0) {
    if (random) {
      random(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
    } else {
      v = randombytes_random();
    }
  }
  return v;
}

// The open-session request payload: a SOCKS5 request for dst.
Result<std::vector<uint8_t>> openPayload(const NetAddrSpec& dst) {
  // Stays unset when there is no name and the address has neither 4 nor 16 bytes; the check below
  // turns that into an error. A name wins over an address.
  socks5::Addr a;
  if (!dst.FQDN.empty()) {
    a = socks5::ParseAddr(JoinHostPort(dst.FQDN, std::to_string(dst.Port)));
  } else if (dst.IP.size() == 4) {
    a = socks5::AddrFromStdAddrPort(IPAddr::V4({dst.IP[0], dst.IP[1], dst.IP[2], dst.IP[3]}), dst.Port);
  } else if (dst.IP.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(dst.IP.begin(), dst.IP.end(), b.begin());
    a = socks5::AddrFromStdAddrPort(IPAddr::V6(b), dst.Port);
  }
  if (!a) return Fail(socks5::ErrAddressInvalid());
  // Anything other than "udp" is treated as a connect.
  uint8_t cmd = dst.Net == "udp" ? uint8_t(socks5::Command::UDPAssociate) : uint8_t(socks5::Command::Connect);
  std::vector<uint8_t> p{5, cmd, 0};
  auto ab = u8(a.Bytes());
  p.insert(p.end(), ab.begin(), ab.end());
  return p;
}

// The status alone decides. The payload's second byte, the SOCKS5 reply code, only goes into the
// error text, as -1 if the payload is too short to have one.
Result<void> checkOpenResponse(const Segment& s) {
  if (s.meta.status != choices::kStatusOK) {
    int rep = s.payload.size() >= 2 ? s.payload[1] : -1;
    return Fail(Errorf("mieru: the server refused the session (status %d, reply %d)", int(s.meta.status), rep));
  }
  return {};
}

// The error is made at the first call and never deleted, so the reference stays valid to the very
// end of the program.
const Error& errClosedBeforeOpen() {
  static const Error& e = *new Error(Error::New("mieru: the server ended the session before opening it"));
  return e;
}

// What both underlays share: the stream pair, the open signal and the session's numbers.
class sessionBase : public std::enable_shared_from_this<sessionBase> {
 public:
  // The channel has room for one result, so the signal can be left there before anyone waits for
  // it, or when nobody ever does.
  sessionBase(std::shared_ptr<const WireConfig> cfg, asio::any_io_executor ex)
      : cfg_(std::move(cfg)), ex_(ex), opened_(ex, 1) {
    std::tie(app_, inner_) = net::Pipe(ex, ex);
    sid_ = randomId(cfg_->random);
  }
  virtual ~sessionBase() = default;

  // Waits for the open-session response (standard handshake) and hands out the stream. The
  // session keeps no hold on the stream it handed out: dropping it ends the session.
  Task<Result<net::ConnPtr>> Handshake(const Context& ctx) {
    // Holds the session while this coroutine waits; the cancel callback below gets only a weak
    // pointer, so a long-lived context does not keep the session alive.
    auto self = shared_from_this();
    // Without waiting, a later refusal can no longer fail the dial; the caller sees it as the end
    // of the stream.
    if (cfg_->noWait) co_return handOut();
    std::weak_ptr<sessionBase> weak = self;
    auto reg = ctx.OnCancel([weak, ex = ex_](const Error&) {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->finish();
      });
    });
    auto r = co_await WithTimer(opened_.Receive(), choices::kOpenTimeout);
    // A cancelled dial ends the session too, which reads as the server's end: name the cause.
    if (ctx.Done()) {
      finish();
      co_return Fail(*ctx.Err());
    }
    // Three layers: no outer value when the time ran out, no inner one when the channel gave
    // nothing, and inside them the session's own result, looked at next.
    if (!r || !*r) {
      finish();
      co_return Fail(Error::New("mieru: no open-session response from the server"));
    }
    if (!**r) {
      finish();
      co_return Fail((**r).error());
    }
    co_return handOut();
  }

 protected:
  // The timestamp is in whole minutes: Unix time 1700000000 gives 28333333. Sequence number,
  // window and status are left to the caller.
  Metadata meta(uint8_t type) const {
    Metadata m;
    m.type = type;
    m.timestamp = uint32_t(cfg_->now() / 60);
    m.sessionId = sid_;
    return m;
  }
  // Leaves app_ null, which finish() checks: from then on it closes just the inner end.
  net::ConnPtr handOut() {
    net::ConnPtr c = std::move(app_);
    app_.reset();
    return c;
  }
  // The first result wins. A precise cause signalled before finish() is thus not replaced by the
  // general error that finish() signals.
  void signalOpened(Result<void> r) {
    if (signalled_) return;
    signalled_ = true;
    (void)opened_.TrySend(std::move(r));
  }
  // May be called from several loops; the flag is set before anything is closed, so later calls do
  // nothing.
  virtual void finish() {
    if (finished_) return;
    finished_ = true;
    signalOpened(Fail(errClosedBeforeOpen()));
    (void)inner_->Close();
    if (app_) (void)app_->Close();
  }

  std::shared_ptr<const WireConfig> cfg_;
  asio::any_io_executor ex_;
  std::shared_ptr<net::PipeConn> app_, inner_;
  uint32_t sid_ = 0;
  uint32_t sendSeq_ = 0;
  Channel<Result<void>> opened_;
  bool signalled_ = false, isOpen_ = false, finished_ = false, peerClosed_ = false;
};

class tcpSession final : public sessionBase {
 public:
  // cfg is copied into the base and not moved, because the writer still reads from it afterwards.
  tcpSession(std::shared_ptr<const WireConfig> cfg, asio::any_io_executor ex, net::ConnPtr under, const Key& key)
      : sessionBase(cfg, ex),
        under_(std::move(under)),
        writer_(key, cfg->user, cfg->shape, true, cfg->random),
        reader_(key, true) {}

  // The request goes out before the loops exist, so it is the first segment on the connection. If
  // that fails nothing has been spawned, and closing the connection is left to the caller.
  Task<Result<void>> Start(std::vector<uint8_t> request) {
    auto m = meta(kOpenSessionRequest);
    m.seq = sendSeq_++;
    if (auto w = co_await send(m, request); !w) co_return Fail(w.error());
    auto self = std::static_pointer_cast<tcpSession>(shared_from_this());
    Spawn(ex_, [self]() -> Task<> { co_await self->downstream(); });
    Spawn(ex_, [self]() -> Task<> { co_await self->upstream(); });
    co_return Result<void>{};
  }

 private:
  void finish() override {
    // Tested here as well: the base sets the flag itself, so afterwards it could not tell whether
    // this was the first call.
    if (finished_) return;
    sessionBase::finish();
    (void)under_->Close();
  }

  // Takes no lock. Start awaits it before the loops run, and after that only upstream calls it, so
  // the halves of a split segment cannot mix with another one.
  Task<Result<void>> send(Metadata m, std::span<const uint8_t> payload) {
    auto seg = writer_.Seal(m, payload);
    if (!seg) co_return Fail(seg.error());
    std::span<const uint8_t> b = *seg;
    // A single byte cannot be split, and the remainder below would divide by zero.
    if (cfg_->tcpFragment && b.size() > 1) {
      // Two sends split at a random point, a random pause between them.
      uint32_t r[2] = {randombytes_random(), randombytes_random()};
      // Both parts get at least one byte: for 100 bytes the remainder is 0 to 98 and the cut 1 to
      // 99.
      size_t cut = 1 + r[0] % (b.size() - 1);
      if (auto w = co_await under_->Write(bs(b.first(cut))); !w) co_return Fail(w.error());
      // The + 1 makes the maximum itself possible: a setting of 10 gives pauses of 0 to 10 ms.
      if (cfg_->maxSleepMs > 0) co_await Sleep(std::chrono::milliseconds(r[1] % (uint32_t(cfg_->maxSleepMs) + 1)));
      b = b.subspan(cut);
    }
    if (auto w = co_await under_->Write(bs(b)); !w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  // Reads do not line up with segments, so bytes gather in `buf`, as many segments as possible are
  // taken out, and the rest waits for the next read.
  Task<> downstream() {
    std::vector<uint8_t> buf;
    std::vector<std::byte> chunk(16384);
    Error why = errClosedBeforeOpen();
    for (bool done = false; !done;) {
      auto n = co_await under_->Read(chunk);
      if (!n) {
        // A plain end of the connection keeps the general message; any other error is more telling
        // and replaces it.
        if (!n.error().Is(net::ErrEOF())) why = n.error();
        break;
      }
      auto got = u8(std::span(chunk).first(*n));
      buf.insert(buf.end(), got.begin(), got.end());
      size_t at = 0;
      for (;;) {
        // Made new each round, so that a type of 0 after Next means no segment was completed.
        Segment s;
        auto used = reader_.Next(std::span(buf).subspan(at), s);
        if (!used) {
          why = used.error();
          done = true;
          break;
        }
        at += *used;
        // Next can use up bytes without completing a segment; the loop then simply goes on. Only
        // when it used none and produced none are more bytes needed.
        if (s.meta.type != 0) {
          auto r = co_await handle(s);
          if (!r) {
            why = r.error();
            done = true;
            break;
          }
          if (!*r) {
            done = true;
            break;
          }
        } else if (*used == 0) {
          break;
        }
      }
      // The used bytes are removed once after the inner loop and not after every segment, which
      // would move the rest each time.
      buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(at));
    }
    // Comes before finish(), which would otherwise signal its general error and hide the real
    // cause from Handshake.
    if (!isOpen_) signalOpened(Fail(why));
    finish();
  }

  // false: the session ended.
  Task<Result<bool>> handle(const Segment& s) {
    switch (s.meta.type) {
      case kOpenSessionResponse: {
        if (isOpen_) co_return Fail(Error::New("mieru: a second open-session response"));
        auto r = checkOpenResponse(s);
        if (!r) co_return Fail(r.error());
        isOpen_ = true;
        signalOpened({});
        co_return true;
      }
      case kDataServerToClient:
      case kLowEntropyServerToClient:
        if (!isOpen_) co_return Fail(Error::New("mieru: data before the open-session response"));
        if (!s.payload.empty()) {
          if (auto w = co_await inner_->Write(bs(s.payload)); !w) co_return false;
        }
        co_return true;
      case kAckServerToClient: co_return true;
      case kCloseSessionRequest:
        // Our upstream answers once it sees the stream end.
        peerClosed_ = true;
        if (!isOpen_) co_return Fail(errClosedBeforeOpen());
        (void)inner_->Close();
        co_return true;
      default:  // close-session response
        co_return false;
    }
  }

  Task<> upstream() {
    // The buffer is as large as the biggest fragment, so each read fits into one segment.
    std::vector<std::byte> b(kMaxFragment);
    for (;;) {
      auto n = co_await inner_->Read(b);
      if (!n || finished_) break;
      auto m = meta(kDataClientToServer);
      m.seq = sendSeq_++;
      // A fixed value: this session does no window accounting of its own.
      m.window = uint16_t(choices::kWindow);
      if (auto w = co_await send(m, u8(std::span(b).first(*n))); !w) {
        finish();
        co_return;
      }
    }
    if (finished_) co_return;
    // Once the server has asked to close, this is the answer to it; otherwise it is our own
    // request.
    auto m = meta(peerClosed_ ? kCloseSessionResponse : kCloseSessionRequest);
    m.seq = sendSeq_++;
    m.status = choices::kStatusOK;
    auto w = co_await send(m, {});
    // After answering there is nothing left to wait for. After our own request the session stays
    // up, so that downstream can still deliver what the server sends before its response.
    if (peerClosed_ || !w) {
      finish();
      co_return;
    }
    // Downstream ends at the response, the end of the connection or this deadline.
    (void)under_->SetReadDeadline(Clock::now() + choices::kCloseWait);
  }

  net::ConnPtr under_;
  SegmentWriter writer_;
  SegmentReader reader_;
};

class udpSession final : public sessionBase, UdpSessionCore<udpSession> {
 public:
  udpSession(std::shared_ptr<const WireConfig> cfg, asio::any_io_executor ex, net::PacketConnPtr pc, NetAddr server,
             const Key& key)
      : sessionBase(cfg, ex),
        UdpSessionCore(ex, std::move(pc), std::move(server),
                       SegmentWriter(key, cfg->user, cfg->shape, false, cfg->random), kClientToServer),
        reader_(key, false) {}

  Task<Result<void>> Start(std::vector<uint8_t> request) {
    rel_.Progress();
    // Sent as a numbered segment, so the core keeps it and can send it again if it gets lost.
    if (auto w = co_await sendNumbered(meta(kOpenSessionRequest), request); !w) co_return Fail(w.error());
    auto self = std::static_pointer_cast<udpSession>(shared_from_this());
    // Each of the four loops holds the session. finish() gets them all to return: closing the
    // socket and the pipe ends their reads and writes, wakeAll ends the timer waits, and
    // retransmit looks at the flag every 50 ms.
    Spawn(ex_, [self]() -> Task<> { co_await self->downstream(); });
    Spawn(ex_, [self]() -> Task<> { co_await self->upstream(self->inner_); });
    Spawn(ex_, [self]() -> Task<> { co_await self->retransmit(); });
    Spawn(ex_, [self]() -> Task<> { co_await self->toApp(self->inner_); });
    co_return Result<void>{};
  }

 private:
  // The core calls the private hooks below and casts itself to this class, although it is a
  // private base.
  friend class UdpSessionCore<udpSession>;

  void finish() override {
    if (finished_) return;
    sessionBase::finish();
    (void)pc_->Close();
    // Must come after the flag is set, or the woken loops would find the session still running and
    // wait again.
    wakeAll();
  }
  bool finished() const { return finished_; }
  int64_t unixNow() const { return cfg_->now(); }
  // The core calls this just before finish(), so this message is the one Handshake gets. Once the
  // session is open, there is no one left to tell.
  void gaveUp() {
    if (!isOpen_) signalOpened(Fail(Error::New("mieru: no answer from the server")));
  }

  Task<> downstream() {
    // Large enough for any UDP datagram, so none is cut short, which would keep it from opening.
    std::vector<std::byte> b(65536);
    while (!finished_) {
      auto r = co_await pc_->ReadFrom(b);
      if (!r) break;
      // Datagrams from another address or port are skipped. Unmap makes an IPv4 sender that an
      // IPv6 socket reports as ::ffff:a.b.c.d equal to plain a.b.c.d.
      if (r->second.ap.addr.Unmap() != peer_.ap.addr || r->second.ap.port != peer_.ap.port) continue;
      auto s = reader_.Open(u8(std::span(b).first(r->first)));
      // Anything that does not open with our key, or is not of this session, is noise.
      if (!s || s->meta.sessionId != sid_) continue;
      // Acknowledges, puts segments in order and calls deliver for those whose turn has come.
      bool alive = co_await receive(std::move(*s));
      if (!alive) break;
    }
    finish();
  }

  // false: the session ended.
  Task<bool> deliver(const Segment& s) {
    // Data and the close request are settled by the core; without a value the segment is one of
    // the types below.
    if (auto r = deliverStream(s, isOpen_)) co_return *r;
    switch (s.meta.type) {
      case kOpenSessionResponse: {
        if (isOpen_) co_return false;
        auto r = checkOpenResponse(s);
        if (!r) {
          // Signalled before returning false, since downstream then calls finish() with its
          // general error.
          signalOpened(Fail(r.error()));
          co_return false;
        }
        isOpen_ = true;
        rel_.Progress();
        signalOpened({});
        co_return true;
      }
      default:  // close-session response
        co_return false;
    }
  }

  SegmentReader reader_;
};

// A configured address is used without any lookup; otherwise the name is resolved and the first
// address taken.
Task<Result<IPAddr>> serverIP(const Context& ctx, const WireConfig& cfg) {
  if (!cfg.serverIP.empty()) {
    auto ip = IPAddr::Parse(cfg.serverIP);
    if (!ip) co_return Fail(Errorf("mieru: invalid server address %s", cfg.serverIP));
    // An IPv4 address written in IPv6 form becomes plain IPv4, the form in which udpSession
    // compares senders.
    co_return ip->Unmap();
  }
  if (!cfg.resolver) co_return Fail(Error::New("mieru: no resolver for the server name"));
  auto op = cfg.resolver->LookupIP(ctx, "ip", cfg.serverName);
  auto ips = co_await std::move(op);
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(Errorf("mieru: no address for %s", cfg.serverName));
  co_return (*ips)[0];
}

// SOCKS5 UDP datagrams framed over a stream.
class associateConn final : public net::PacketConn {
 public:
  explicit associateConn(net::ConnPtr s) : s_(std::move(s)) {}
  ~associateConn() override { (void)s_->Close(); }

  // Reads one whole frame: a 0, two length bytes, the datagram and 0xff. There is no search for
  // the next frame after a bad start or end byte, so the position in the stream is lost after such
  // an error.
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    std::byte h[3];
    if (auto r = co_await socks5::ReadFull(*s_, h); !r) co_return Fail(r.error());
    if (h[0] != std::byte{0}) co_return Fail(Error::New("mieru: bad UDP frame start"));
    // High byte first: the length bytes 1 and 44 mean 300.
    std::vector<std::byte> pkt(size_t(uint8_t(h[1])) << 8 | uint8_t(h[2]));
    if (auto r = co_await socks5::ReadFull(*s_, pkt); !r) co_return Fail(r.error());
    std::byte end[1];
    // Read before the datagram is decoded, so that even one that cannot be decoded leaves the
    // stream at the next frame.
    if (auto r = co_await socks5::ReadFull(*s_, end); !r) co_return Fail(r.error());
    if (end[0] != std::byte{0xff}) co_return Fail(Error::New("mieru: bad UDP frame end"));
    auto d = socks5::DecodeUDPPacket(pkt);
    if (!d) co_return Fail(d.error());
    // A payload larger than the caller's buffer is cut and the rest dropped, as with a UDP socket.
    size_t n = std::min(b.size(), d->payload.size());
    std::copy_n(d->payload.begin(), n, b.begin());
    co_return std::pair{n, socks5::Addr(d->addr).ToNetAddr("udp")};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    auto pkt = socks5::EncodeUDPPacket(addr, b);
    if (!pkt) co_return Fail(pkt.error());
    size_t len = pkt->Len();
    // The limit of the two length bytes includes the SOCKS5 header. With an IPv4 target that takes
    // 10 bytes, leaving 65525 for the payload.
    if (len > 0xffff) co_return Fail(Error::New("mieru: UDP packet too long"));
    std::vector<std::byte> f;
    // The 4 extra bytes are the start, the two length bytes and the end.
    f.reserve(len + 4);
    f.push_back(std::byte{0});
    f.push_back(std::byte(len >> 8));
    f.push_back(std::byte(len & 0xff));
    auto pb = pkt->Bytes();
    f.insert(f.end(), pb.begin(), pb.end());
    f.push_back(std::byte{0xff});
    if (auto w = co_await s_->Write(f); !w) co_return Fail(w.error());
    // Reports the payload's size, not the frame's, as callers of a packet connection expect.
    co_return b.size();
  }

  Result<void> Close() override { return s_->Close(); }
  NetAddr LocalAddr() const override { return s_->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return s_->Executor(); }

 private:
  net::ConnPtr s_;
};

}  // namespace

// The padding limits are set whatever the pattern holds; fragment and nonce settings change only
// if the pattern has those parts, and then fields it leaves out get the defaults given here.
void ApplyPattern(const TrafficPattern& p, WireConfig& w) {
  w.shape.maxPrefixPadding = choices::kMaxPadding;
  w.shape.maxSuffixPadding = choices::kMaxPadding;
  if (p.TcpFragment) {
    w.tcpFragment = p.TcpFragment->Enable.value_or(false);
    w.maxSleepMs = p.TcpFragment->MaxSleepMs.value_or(choices::kDefaultFragmentSleepMs);
  }
  if (auto& n = p.NonceOpt) {
    w.shape.nonceType = n->Type.value_or(0);
    w.shape.nonceAllUDP = n->ApplyToAllUDPPacket.value_or(false);
    w.shape.nonceMin = n->MinLen.value_or(12);
    w.shape.nonceMax = n->MaxLen.value_or(12);
    for (const auto& h : n->CustomHexStrings) {
      // The extra byte keeps the buffer from being empty; 6 hex digits get 4 bytes, of which 3 are
      // used.
      std::vector<uint8_t> bin(h.size() / 2 + 1);
      size_t len = 0;
      // With no end pointer given, libsodium reports a failure if any character is left unread, so
      // a malformed string is skipped as a whole.
      if (sodium_hex2bin(bin.data(), bin.size(), h.data(), h.size(), nullptr, &len, nullptr) == 0) {
        // Prefixes longer than 12 bytes are cut to 12.
        bin.resize(std::min<size_t>(len, 12));
        w.shape.noncePrefixes.push_back(std::move(bin));
      }
    }
  }
}

Task<Result<net::ConnPtr>> DialSession(const Context& ctx, std::shared_ptr<const WireConfig> cfg,
                                       const NetAddrSpec& dst) {
  auto ex = co_await asio::this_coro::executor;
  // Built before any network step, so a destination that cannot be expressed fails without a
  // lookup or a dial.
  auto request = openPayload(dst);
  if (!request) co_return Fail(request.error());
  auto ipr = co_await serverIP(ctx, *cfg);
  if (!ipr) co_return Fail(ipr.error());
  IPAddr ip = *ipr;
  int port = cfg->portBegin;
  // Both ends of the range can be chosen: for 1000 to 1002 the bound is 3, which adds 0, 1 or 2.
  if (cfg->portEnd > cfg->portBegin) port += int(randombytes_uniform(uint32_t(cfg->portEnd - cfg->portBegin + 1)));
  if (cfg->transport == TransportProtocol::TCP) {
    if (!cfg->dialer) co_return Fail(Error::New("mieru: no dialer"));
    auto op = cfg->dialer->DialContext(ctx, "tcp", JoinHostPort(ip.String(), std::to_string(port)));
    auto c = co_await std::move(op);
    if (!c) co_return Fail(c.error());
    auto s = std::make_shared<tcpSession>(cfg, ex, *c, DeriveKey(cfg->user, cfg->password, cfg->now()));
    // If Start fails, no loop is running that would call finish(), so the connection is closed
    // here.
    if (auto r = co_await s->Start(std::move(*request)); !r) {
      (void)(*c)->Close();
      co_return Fail(r.error());
    }
    co_return co_await s->Handshake(ctx);
  }
  if (!cfg->packetDialer) co_return Fail(Error::New("mieru: no packet dialer"));
  auto op = cfg->packetDialer->ListenPacket(ctx, "udp", "", JoinHostPort(ip.String(), std::to_string(port)));
  auto pc = co_await std::move(op);
  if (!pc) co_return Fail(pc.error());
  // The address dialed is also the one the session later accepts datagrams from.
  auto s = std::make_shared<udpSession>(cfg, ex, *pc, NetAddr::Udp(AddrPort{ip, uint16_t(port)}),
                                        DeriveKey(cfg->user, cfg->password, cfg->now()));
  if (auto r = co_await s->Start(std::move(*request)); !r) {
    (void)(*pc)->Close();
    co_return Fail(r.error());
  }
  co_return co_await s->Handshake(ctx);
}

// Takes over the stream: closing or dropping the result closes it, and with it the association.
net::PacketConnPtr NewAssociateConn(net::ConnPtr stream) { return std::make_shared<associateConn>(std::move(stream)); }

}  // namespace vantorel::protocol::mieru
