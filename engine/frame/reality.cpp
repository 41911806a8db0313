#include "frame/reality.h"

#include <openssl/evp.h>

#include <exception>

#include "adapter/outbound/ech_reality.h"
#include "common/log/log.h"
#include "common/net/forward_conn.h"
#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "common/singleflight/panic_error.h"
#include "common/sync.h"
#include "component/tls/conn.h"
#include "component/tls/constants.h"
#include "component/tls/messages.h"
#include "component/tls/reality.h"
#include "inbound/inner.h"
#include "ntp/clock.h"

namespace vantorel::frame::reality {

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr size_t kMaxRecord = 16384 + 256;

// The cause a hex decoding failure names.
std::optional<Error> decodeHex(std::string_view s, ShortID& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Writes size / 2 bytes, so the caller must check the length first, as Build does. A short text
  // fills only the front: "ab01" sets bytes 0 and 1 and leaves the rest as they were.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return Error::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", uint8_t(s[hi < 0 ? i : i + 1]),
                                    s[hi < 0 ? i : i + 1]));
    }
    out[i / 2] = uint8_t(hi << 4 | lo);
  }
  if (s.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  return std::nullopt;
}

// Token bucket over one direction of a fallback relay: free for the first AfterBytes, then at
// BytesPerSec with bursts of BurstBytesPerSec (at least one second's worth).
class Limiter {
 public:
  explicit Limiter(const RealityLimitFallback& l) : l_(l), tokens_(double(burst())) {}
  bool On() const { return l_.BytesPerSec > 0; }
  Task<> Take(size_t n) {
    if (!On()) co_return;
    // Free bytes count too, and the chunk that crosses AfterBytes is charged whole: with 1000 free
    // and 900 passed, a chunk of 200 costs 200 tokens.
    passed_ += n;
    if (passed_ <= l_.AfterBytes) co_return;
    auto now = Clock::now();
    if (last_ != Clock::time_point{}) {
      double add = std::chrono::duration<double>(now - last_).count() * double(l_.BytesPerSec);
      tokens_ = std::min(double(burst()), tokens_ + add);
    }
    last_ = now;
    // The balance may fall below zero, so a chunk larger than the bucket still passes, only later.
    // At 1000 bytes per second with 500 tokens left, a chunk of 1500 leaves -1000 and waits one
    // second.
    tokens_ -= double(n);
    if (tokens_ < 0) {
      auto wait = std::chrono::duration<double>(-tokens_ / double(l_.BytesPerSec));
      co_await Sleep(std::chrono::duration_cast<Clock::duration>(wait));
      tokens_ = 0;
      // The wait has paid the debt; without a new time stamp the slept time would be credited
      // again as refill.
      last_ = Clock::now();
    }
  }

 private:
  uint64_t burst() const { return std::max(l_.BurstBytesPerSec, l_.BytesPerSec); }
  RealityLimitFallback l_;
  uint64_t passed_ = 0;
  double tokens_;
  Clock::time_point last_{};
};

// The client side of a fallback relay with the limits: what is read from the client is upload,
// what is written to it download. The copy loops must go through it, never around it.
class LimitedConn final : public net::ForwardConn<> {
 public:
  LimitedConn(net::ConnPtr c, const RealityLimitFallback& up, const RealityLimitFallback& down)
      : ForwardConn(std::move(c)), up_(up), down_(down) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await conn_->Read(b);
    // Charged after the read, when the size is known; the wait holds back the next read and so
    // slows the client.
    if (n && *n > 0) co_await up_.Take(*n);
    co_return n;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await down_.Take(b.size());
    co_return co_await conn_->Write(b);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  Limiter up_, down_;
};

}  // namespace

HelloScan ScanClientHello(std::span<const uint8_t> in) {
  HelloScan out;
  std::vector<uint8_t> hs;  // handshake bytes of the records so far
  size_t at = 0;
  // Keeps one byte past the limit, so the check after the loop can tell too much input from input
  // that just fits.
  if (in.size() > kMaxHelloBytes) in = in.first(kMaxHelloBytes + 1);
  while (at + 5 <= in.size()) {
    if (in[at] != kRecordHandshake || in[at + 1] != 3) return {HelloScan::Invalid, {}};
    size_t len = size_t(in[at + 3]) << 8 | in[at + 4];
    if (len == 0 || len > kMaxRecord) return {HelloScan::Invalid, {}};
    // The record is still incomplete, so more input is needed: length bytes 02 00 call for 5 + 512
    // = 517 bytes.
    if (at + 5 + len > in.size()) break;
    hs.insert(hs.end(), in.begin() + long(at + 5), in.begin() + long(at + 5 + len));
    at += 5 + len;
    if (hs[0] != tls::kClientHello) return {HelloScan::Invalid, {}};
    if (hs.size() >= 4) {
      // The message length is separate from the record length, as a hello may span several
      // records. Bytes 00 02 00 give 512, so the message is complete at 516 bytes with its header.
      size_t msg = size_t(hs[1]) << 16 | size_t(hs[2]) << 8 | hs[3];
      if (4 + msg > kMaxHelloBytes) return {HelloScan::Invalid, {}};
      if (hs.size() >= 4 + msg) {
        // Bytes of a second message in the same record are a client that is not ours: leave the
        // decision to authentication, which only looks at the hello.
        hs.resize(4 + msg);
        out.status = HelloScan::Complete;
        out.message = std::move(hs);
        return out;
      }
    }
  }
  if (in.size() > kMaxHelloBytes) return {HelloScan::Invalid, {}};
  return out;
}

Result<BuilderPtr> Build(const Config& c, constant::TunnelPtr tunnel) {
  ServerSettings s;
  s.Dest = c.Dest;
  s.ServerNames.insert(c.ServerNames.begin(), c.ServerNames.end());
  auto key = vantorel::outbound::DecodeRawURLBase64(c.PrivateKey);
  if (!key) return Fail(Errorf("decode private key: %w", Error::New("illegal base64 data")));
  if (key->size() != 32) return Fail(Error::New("invalid private key"));
  std::copy(key->begin(), key->end(), s.PrivateKey.begin());
  // The settings hold the key now, so the decoded copy is wiped.
  std::fill(key->begin(), key->end(), 0);
  // The configured number counts microseconds: 1000 becomes 1,000,000 ns, one millisecond.
  s.MaxTimeDifference = std::chrono::nanoseconds(c.MaxTimeDifference * 1000);
  for (size_t i = 0; i < c.ShortID.size(); ++i) {
    const auto& text = c.ShortID[i];
    // Guards the 8 bytes decodeHex may write. A text of 17 digits gets past this division but
    // fails there as odd, after 8 bytes.
    if (text.size() / 2 > 8) return Fail(Error::New(fmt::format("invalid short_id[{}]: {}", i, text)));
    ShortID id{};
    if (auto e = decodeHex(text, id)) return Fail(Errorf("decode short_id[%d] '%s': %w", i, text, *e));
    s.ShortIDs.insert(id);
  }
  s.Proxy = c.Proxy;
  s.LimitFallbackUpload = c.LimitFallbackUpload;
  s.LimitFallbackDownload = c.LimitFallbackDownload;
  return BuilderPtr(std::make_shared<Builder>(std::move(s), std::move(tunnel)));
}

Builder::Builder(ServerSettings settings, constant::TunnelPtr tunnel)
    : s_(std::move(settings)), tunnel_(std::move(tunnel)) {
  key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, s_.PrivateKey.data(), s_.PrivateKey.size()),
             EVP_PKEY_free);
}

Builder::~Builder() = default;

Task<Result<net::ConnPtr>> Builder::Handshake(Context ctx, net::ConnPtr raw, Context relayCtx) const {
  auto [hctx, cancel] = WithTimeout(ctx, kHelloTimeout);
  auto done = net::SetupContextForConn(hctx, raw);
  std::vector<uint8_t> received;
  std::array<std::byte, 4096> buf;
  HelloScan scan;
  while (scan.status == HelloScan::NeedMore) {
    auto n = co_await raw->Read(buf);
    if (!n || *n == 0) {
      auto e = done();
      cancel();
      (void)raw->Close();
      co_return Fail(e ? *e : (n ? Error::New("REALITY: connection closed before the ClientHello") : n.error()));
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    received.insert(received.end(), p, p + *n);
    scan = ScanClientHello(received);
  }
  if (auto e = done()) {
    cancel();
    (void)raw->Close();
    co_return Fail(*e);
  }
  cancel();

  std::optional<tls::RealityClientToken> token;
  tls::ClientHelloInfo info;
  if (scan.status == HelloScan::Complete && key_ &&
      !tls::ParseClientHello(std::span<const uint8_t>(scan.message).subspan(4), info) &&
      s_.ServerNames.contains(info.serverName)) {
    token = tls::OpenRealityToken(scan.message, key_.get());
  }
  bool ok = token && s_.ShortIDs.contains(token->shortID);
  if (ok && s_.MaxTimeDifference.count() != 0) {
    auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(token->unixTime));
    auto diff = ntp::Now() - sent;
    if (diff < decltype(diff)::zero()) diff = -diff;
    ok = diff <= s_.MaxTimeDifference;
  }
  if (!ok) {
    log::Debugln("[REALITY] %s: not authenticated, relayed to %s", raw->RemoteAddr().String(), s_.Dest);
    co_await fallback(relayCtx, raw, std::move(received));
    co_return Fail(Error::New("REALITY: client not authenticated, relayed to dest"));
  }

  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->SignEd25519Unoffered = true;
  cfg->SessionTicketsDisabled = s_.SessionTicketsDisabled;
  // The handshake takes the site's shape for this hello: its suite and group (so the ServerHello
  // has the site's length) and its first flight's record lengths.
  std::string kind = info.serverName;
  for (uint16_t g : info.groups) kind += fmt::format(",{}", g);
  for (const auto& a : info.alpn) kind += "," + a;
  if (auto shape = co_await targetShape(received, kind, raw->Executor())) {
    bool suite = std::find(info.cipherSuites.begin(), info.cipherSuites.end(), shape->suite) != info.cipherSuites.end();
    bool group = std::any_of(info.keyShares.begin(), info.keyShares.end(),
                             [&](const tls::KeyShareEntry& k) { return k.group == shape->group; });
    if (suite && group) {
      cfg->CipherSuites = {shape->suite};
      cfg->Groups = {shape->group};
      cfg->FirstFlightRecords = shape->records;
    }
  } else {
    log::Debugln("[REALITY] %s: no TLS 1.3 answer of %s to copy", raw->RemoteAddr().String(), s_.Dest);
  }
  auto authKey = token->authKey;
  cfg->GetCertificate = [authKey](const tls::ClientHelloRequest& r) {
    return tls::RealityCertificate(authKey, r.info.serverName);
  };
  std::fill(token->authKey.begin(), token->authKey.end(), 0);
  auto replay = net::NewCachedConn(raw, std::as_bytes(std::span(received)));
  auto conn = std::make_shared<tls::Conn>(replay, tls::ServerConfigPtr(cfg));
  auto hs = co_await conn->HandshakeContext(ctx);
  if (!hs) {
    (void)raw->Close();
    co_return Fail(hs.error());
  }
  co_return net::ConnPtr(conn);
}

Task<std::optional<TargetShape>> ReadTargetShape(net::Conn& conn, std::chrono::milliseconds quiet,
                                                 std::chrono::milliseconds limit) {
  std::vector<uint8_t> in;
  std::array<std::byte, 16384> buf;
  auto until = Clock::now() + limit;
  TargetShape shape;
  bool serverHello = false;
  size_t at = 0;
  for (;;) {
    // Not a TLS record at all (a site that is no TLS server): no need to wait for more.
    if (at < in.size() && (in[at] < 20 || in[at] > 23))
      co_return shape.records.empty() ? std::nullopt : std::optional(shape);
    if (in.size() - at >= 3 && in[at + 1] != 3) co_return shape.records.empty() ? std::nullopt : std::optional(shape);
    // Whole records so far.
    while (in.size() - at >= 5) {
      size_t len = size_t(in[at + 3]) << 8 | in[at + 4];
      if (in.size() - at < 5 + len) break;
      uint8_t type = in[at];
      std::span<const uint8_t> body(in.data() + at + 5, len);
      at += 5 + len;
      if (!serverHello) {
        // One ServerHello in one record, as servers send it.
        if (type != kRecordHandshake || body.size() < 4 || body[0] != tls::kServerHello) co_return std::nullopt;
        size_t n = size_t(body[1]) << 16 | size_t(body[2]) << 8 | body[3];
        if (body.size() != 4 + n) co_return std::nullopt;
        tls::ServerHello sh;
        if (tls::ParseServerHello(body.subspan(4), sh) != nullptr || sh.retry ||
            sh.supportedVersion != tls::kVersionTLS13 || !sh.hasKeyShare) {
          co_return std::nullopt;
        }
        shape.suite = sh.suite;
        shape.group = sh.keyShareGroup;
        serverHello = true;
      } else if (type == 20 && shape.records.empty()) {
        shape.changeCipherSpec = true;
      } else if (type == 23) {
        shape.records.push_back(len);
      } else {
        co_return shape.records.empty() ? std::nullopt : std::optional(shape);
      }
    }
    auto now = Clock::now();
    if (now >= until) break;
    auto wait = shape.records.empty() ? until - now : std::min<Clock::duration>(quiet, until - now);
    // A read of the in-process inbound's stream takes neither cancellation nor a deadline: the
    // wait's end closes the connection (nothing more is read from it then).
    asio::steady_timer quietTimer(co_await asio::this_coro::executor, wait);
    // A wait that ended just as the read did is already queued when it is cancelled: it must not
    // touch the connection then (which may be gone by the time it runs).
    auto waiting = std::make_shared<bool>(true);
    quietTimer.async_wait([c = &conn, waiting](boost::system::error_code ec) {
      if (!ec && *waiting) (void)c->Close();
    });
    auto n = co_await conn.Read(buf);
    *waiting = false;
    quietTimer.cancel();
    if (!n || *n == 0) break;  // quiet, or the site's end
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    in.insert(in.end(), p, p + *n);
    if (in.size() > 256 * 1024) break;
  }
  if (shape.records.empty()) co_return std::nullopt;
  co_return shape;
}

Task<std::optional<TargetShape>> Builder::targetShape(const std::vector<uint8_t>& received, const std::string& key,
                                                      asio::any_io_executor ex) const {
  {
    std::lock_guard lk(shapesMu_);
    auto it = shapes_.find(key);
    if (it != shapes_.end()) {
      auto age = Clock::now() - it->second.at;
      // A site that gave no shape is asked again sooner.
      if (age < (it->second.shape ? Clock::duration(kTargetShapeLifetime) : Clock::duration(kNoShapeLifetime))) {
        co_return it->second.shape;
      }
    }
  }
  std::optional<TargetShape> shape;
  if (auto site = inbound::inner::HandleTcp(tunnel_, s_.Dest, s_.Proxy, ex)) {
    struct Closer {
      net::ConnPtr c;
      ~Closer() { (void)c->Close(); }
    } closer{*site};
    if (co_await (*site)->Write(std::as_bytes(std::span(received)))) {
      shape = co_await ReadTargetShape(**site, std::chrono::milliseconds(100), kTargetShapeWait);
    }
  }
  std::lock_guard lk(shapesMu_);
  if (shapes_.size() > 1024) shapes_.clear();
  shapes_[key] = {shape, Clock::now()};
  co_return shape;
}

Task<void> Builder::fallback(Context ctx, net::ConnPtr raw, std::vector<uint8_t> received) const {
  auto site = inbound::inner::HandleTcp(tunnel_, s_.Dest, s_.Proxy, raw->Executor());
  if (!site) {
    (void)raw->Close();
    co_return;
  }
  net::ConnPtr client = net::NewCachedConn(raw, std::as_bytes(std::span(received)));
  if (s_.LimitFallbackUpload.BytesPerSec > 0 || s_.LimitFallbackDownload.BytesPerSec > 0) {
    client = std::make_shared<LimitedConn>(client, s_.LimitFallbackUpload, s_.LimitFallbackDownload);
  }
  // The listener's end ends the relay.
  auto reg = ctx.OnCancel([raw, s = *site](const Error&) {
    (void)raw->Close();
    (void)s->Close();
  });
  co_await net::Relay(client, *site);
  reg.Stop();
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr inner) const {
  auto self = shared_from_this();
  return net::NewHandleContextListener(
      Context::Background(), std::move(inner),
      // The listener's context: its Close ends handshakes and relays alike.
      [self](Context ctx, net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
        return self->Handshake(ctx, std::move(c), ctx);
      },
      [](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (...) {
          auto p = singleflight::PanicError::FromCurrentException();
          const auto& text = p.Error();  // "<value>\n\n<stack>"
          log::Errorln("reality server panic: %s\n%s", text.substr(0, text.size() - p.Stack().size() - 2), p.Stack());
        }
      });
}

}  // namespace vantorel::frame::reality
