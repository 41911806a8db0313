#include "protocol/shadowsocks/shadowtls/shadowtls.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/asio.h"
#include "component/ca/config.h"
#include "component/tls/client.h"
#include "component/tls/constants.h"
#include "protocol/shadowsocks/shadowtls/records.h"
#include "protocol/shadowsocks/shadowtls/wire.h"
#include "transport/socks5/socks5.h"

namespace vantorel::shadowtls {

namespace {

using Bytes = std::vector<uint8_t>;

// Largest fragment a relayed TLS server may send (a TLS 1.2 ciphertext).
constexpr size_t kMaxReadFragment = 16384 + 2048;

std::span<std::byte> asBytes(Bytes& b) { return std::as_writable_bytes(std::span(b)); }

}  // namespace

// One whole record: header and fragment.
Task<Result<Bytes>> ReadRecord(net::Conn& c) {
  Bytes r(kRecordHeader);
  if (auto h = co_await socks5::ReadFull(c, asBytes(r)); !h) co_return Fail(h.error());
  size_t n = (size_t(r[3]) << 8) | r[4];
  if (n > kMaxReadFragment) co_return Fail(Errorf("shadowtls: record of %d bytes", n));
  r.resize(kRecordHeader + n);
  if (auto f = co_await socks5::ReadFull(c, asBytes(r).subspan(kRecordHeader)); !f) co_return Fail(f.error());
  co_return r;
}

namespace {

void putHeader(Bytes& out, uint8_t type, size_t n) {
  out.insert(out.end(), {type, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n & 0xFF)});
}

// Serves the record fragments of a stream of records, one pending fragment at a time.
struct Pending {
  Bytes data;
  size_t pos = 0;
  bool Empty() const { return pos == data.size(); }
  size_t Take(std::span<std::byte> b) {
    size_t n = std::min(b.size(), data.size() - pos);
    std::memcpy(b.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  void Set(Bytes d) {
    data = std::move(d);
    pos = 0;
  }
};

// Under the TLS client during the handshake: hands it whole records, one at a time, so that
// nothing past the handshake is read ahead. Version 2 absorbs every byte into the challenge MAC;
// version 3 takes the server random from the ServerHello and checks, unmasks and untags the
// server's application-data records.
class HandshakeReader final : public net::Conn {
 public:
  HandshakeReader(net::ConnPtr c, int version, const std::string& password)
      : conn_(std::move(c)), version_(version), password_(password), challenge_(password) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    while (pending_.Empty()) {
      auto r = co_await ReadRecord(*conn_);
      if (!r) co_return Fail(r.error());
      process(*r);
      pending_.Set(std::move(*r));
    }
    co_return pending_.Take(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return conn_->Write(b); }
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

  const RunningMac& Challenge() const { return challenge_; }
  bool HaveRandom() const { return sr_.has_value(); }
  bool Hijacked() const { return hijacked_; }
  const Bytes& ServerRandom() const { return random_; }
  const std::optional<RunningMac>& SR() const { return sr_; }

 private:
  void process(Bytes& r) {
    if (version_ == 2) {
      challenge_.Update(r);
      return;
    }
    std::span<uint8_t> frag(r.data() + kRecordHeader, r.size() - kRecordHeader);
    if (r[0] == kRecordHandshake && !sr_ && frag.size() >= 38 && frag[0] == 0x02) {
      random_.assign(frag.begin() + 6, frag.begin() + 38);
      sr_.emplace(password_);
      sr_->Update(random_);
      key_ = MaskKey(password_, random_);
      return;
    }
    if (r[0] != kRecordApplicationData || !sr_ || frag.size() < kV3TagSize) return;
    auto body = frag.subspan(kV3TagSize);
    auto want = sr_->SumWith(body);
    if (CRYPTO_memcmp(want.data(), frag.data(), kV3TagSize) != 0) {
      hijacked_ = true;  // handed on as it came: the handshake fails or reaches a stranger
      return;
    }
    sr_->Update(body);
    Mask(body, key_);
    Bytes out;
    putHeader(out, r[0], body.size());
    out.insert(out.end(), body.begin(), body.end());
    r = std::move(out);
  }

  net::ConnPtr conn_;
  const int version_;
  const std::string password_;
  RunningMac challenge_;
  std::optional<RunningMac> sr_;
  Bytes random_;
  std::array<uint8_t, 32> key_{};
  bool hijacked_ = false;
  Pending pending_;
};

// Shared by the data connections of versions 2 and 3: the stream under them, reads of whole
// records into a pending fragment.
class DataConn : public net::Conn {
 public:
  explicit DataConn(net::ConnPtr c) : conn_(std::move(c)) {}
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 protected:
  net::ConnPtr conn_;
  Pending pending_;
};

// Version 2's data: application-data records carrying the stream; the client's first record
// leads with the response. A client drops the handshake server's late records (its TLS 1.3
// session tickets, sent once it had the client's Finished) until the server's data begins: its
// tag cannot cover them, so the ShadowTLS server may relay them before it reads that tag.
class V2Conn final : public DataConn {
 public:
  V2Conn(net::ConnPtr c, std::optional<std::array<uint8_t, kV2ResponseSize>> response, Bytes first,
         LateRecordCheck late = nullptr)
      : DataConn(std::move(c)), response_(response), first_(response.has_value()), late_(std::move(late)) {
    pending_.Set(std::move(first));
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    while (pending_.Empty()) {
      auto r = co_await ReadRecord(*conn_);
      if (!r) co_return Fail(r.error());
      if ((*r)[0] == kRecordAlert) co_return Fail(Error::New("shadowtls: the server sent an alert"));
      if ((*r)[0] != kRecordApplicationData) continue;
      if (late_) {
        if (late_(*r)) continue;  // it opens under the TLS session's keys: the handshake server's
        late_ = nullptr;
      }
      r->erase(r->begin(), r->begin() + kRecordHeader);
      pending_.Set(std::move(*r));
    }
    co_return pending_.Take(b);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    Bytes out;
    size_t at = 0;
    do {
      size_t room = kMaxFragment - (first_ ? kV2ResponseSize : 0);
      size_t n = std::min(room, b.size() - at);
      putHeader(out, kRecordApplicationData, n + (first_ ? kV2ResponseSize : 0));
      if (first_) out.insert(out.end(), response_->begin(), response_->end());
      first_ = false;
      auto p = reinterpret_cast<const uint8_t*>(b.data()) + at;
      out.insert(out.end(), p, p + n);
      at += n;
    } while (at < b.size());
    auto w = co_await conn_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

 private:
  const std::optional<std::array<uint8_t, kV2ResponseSize>> response_;
  bool first_;
  LateRecordCheck late_;  // none once the server's data began
};

// Version 3's data frames: each record tagged with the sender's running MAC (H_C from the client,
// H_S from the server) over its data, the tag then absorbed too. A client also drops late
// records of the handshake server (tagged with H_SR) until the server's data begins.
class V3Conn final : public DataConn {
 public:
  V3Conn(net::ConnPtr c, const std::string& password, const Bytes& serverRandom, std::optional<RunningMac> sr,
         bool server)
      : DataConn(std::move(c)), w_(password), r_(password), sr_(std::move(sr)) {
    w_.Update(serverRandom);
    w_.Update(uint8_t(server ? 'S' : 'C'));
    r_.Update(serverRandom);
    r_.Update(uint8_t(server ? 'C' : 'S'));
  }

  // The server: the client's first frame, already checked by its caller.
  void TakeFirst(std::span<const uint8_t> tag, std::span<const uint8_t> data) {
    r_.Update(data);
    r_.Update(tag);
    pending_.Set(Bytes(data.begin(), data.end()));
  }
  // The tag r_ expects for data.
  bool Checks(std::span<const uint8_t> tag, std::span<const uint8_t> data) const {
    auto want = r_.SumWith(data);
    return CRYPTO_memcmp(want.data(), tag.data(), kV3TagSize) == 0;
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    while (pending_.Empty()) {
      auto r = co_await ReadRecord(*conn_);
      if (!r) co_return Fail(r.error());
      if ((*r)[0] == kRecordAlert) co_return Fail(Error::New("shadowtls: the peer sent an alert"));
      std::span<const uint8_t> frag(r->data() + kRecordHeader, r->size() - kRecordHeader);
      if ((*r)[0] == kRecordApplicationData && frag.size() >= kV3TagSize) {
        auto tag = frag.first(kV3TagSize);
        auto data = frag.subspan(kV3TagSize);
        if (Checks(tag, data)) {
          r_.Update(data);
          r_.Update(tag);
          sr_.reset();  // from now on only data frames
          pending_.Set(Bytes(data.begin(), data.end()));
          continue;
        }
        if (sr_) {
          if (auto want = sr_->SumWith(data); CRYPTO_memcmp(want.data(), tag.data(), kV3TagSize) == 0) {
            sr_->Update(data);  // a late record of the handshake server: dropped
            continue;
          }
        }
      }
      auto alert = std::as_bytes(std::span(kBadRecordMacAlert));
      (void)co_await conn_->Write(alert);
      (void)conn_->Close();
      co_return Fail(Error::New("shadowtls: bad record mac"));
    }
    co_return pending_.Take(b);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    Bytes out;
    size_t at = 0;
    do {
      size_t n = std::min(kMaxFragment - kV3TagSize, b.size() - at);
      std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(b.data()) + at, n);
      auto tag = w_.SumWith(data);
      w_.Update(data);
      w_.Update(std::span(tag).first(kV3TagSize));
      putHeader(out, kRecordApplicationData, kV3TagSize + n);
      out.insert(out.end(), tag.begin(), tag.begin() + kV3TagSize);
      out.insert(out.end(), data.begin(), data.end());
      at += n;
    } while (at < b.size());
    auto w = co_await conn_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

 private:
  RunningMac w_, r_;
  std::optional<RunningMac> sr_;  // none once the server's data began
};

class ProtocolV1 final : public Protocol {
 public:
  Task<Result<net::ConnPtr>> Dial(const Context& ctx, net::ConnPtr conn, const HandshakeFunc& handshake) override {
    auto task = handshake(ctx, conn, nullptr);
    if (auto r = co_await std::move(task); !r) co_return Fail(r.error());
    co_return conn;  // the stream goes raw after the handshake
  }
};

class ProtocolV2 final : public Protocol {
 public:
  explicit ProtocolV2(std::string password) : password_(std::move(password)) {}
  Task<Result<net::ConnPtr>> Dial(const Context& ctx, net::ConnPtr conn, const HandshakeFunc& handshake) override {
    auto reader = std::make_shared<HandshakeReader>(conn, 2, password_);
    // The published notes authenticate version 2 in its first data record, not in the hello.
    auto task = handshake(ctx, reader, nullptr);
    auto late = co_await std::move(task);
    if (!late) co_return Fail(late.error());
    auto sum = reader->Challenge().Sum();
    std::array<uint8_t, kV2ResponseSize> response{};
    std::memcpy(response.data(), sum.data(), response.size());
    co_return net::ConnPtr(std::make_shared<V2Conn>(conn, response, Bytes{}, std::move(*late)));
  }

 private:
  std::string password_;
};

class ProtocolV3 final : public Protocol {
 public:
  explicit ProtocolV3(std::string password) : password_(std::move(password)) {}
  Task<Result<net::ConnPtr>> Dial(const Context& ctx, net::ConnPtr conn, const HandshakeFunc& handshake) override {
    auto reader = std::make_shared<HandshakeReader>(conn, 3, password_);
    SessionIDGenerator gen = [pw = password_](std::span<const uint8_t> hello, std::span<uint8_t> sid) {
      if (sid.size() != 32 || hello.size() < kSessionIDAt + 32) return;
      RAND_bytes(sid.data(), 28);
      Bytes h(hello.begin(), hello.end());
      std::memcpy(h.data() + kSessionIDAt, sid.data(), 28);
      auto tag = HelloTag(pw, h);
      std::memcpy(sid.data() + 28, tag.data(), tag.size());
    };
    auto task = handshake(ctx, reader, gen);
    if (auto r = co_await std::move(task); !r) co_return Fail(r.error());
    if (reader->Hijacked()) {
      co_return Fail(Error::New("shadowtls: the server did not prove the password (hijacked)"));
    }
    if (!reader->HaveRandom()) co_return Fail(Error::New("shadowtls: no server random in the handshake"));
    co_return net::ConnPtr(std::make_shared<V3Conn>(conn, password_, reader->ServerRandom(), reader->SR(), false));
  }

 private:
  std::string password_;
};

Task<Result<LateRecordCheck>> runHandshake(Context ctx, net::ConnPtr conn, SessionIDGenerator gen,
                                           ca::TLSConfigPtr base, int version, std::string fingerprint,
                                           std::vector<std::string> alpn) {
  auto config = tls::UConfig(*base);
  config->MinVersion = tls::kVersionTLS12;
  config->SessionIDGenerator = std::move(gen);
  tls::ConnPtr c;
  std::optional<tls::Fingerprint> fp;
  if (version == 1) {
    config->MaxVersion = tls::kVersionTLS12;  // the server watches a TLS 1.2 handshake end
  } else {
    fp = tls::GetFingerprint(fingerprint);
  }
  if (!fp) {
    c = tls::Client(conn, std::move(config));
  } else {
    c = tls::UClient(conn, std::move(config), *fp);
    if (alpn == std::vector<std::string>{"http/1.1"}) {
      if (auto r = tls::BuildWebsocketHandshakeState(*c); !r) co_return Fail(r.error());
    }
    if (version == 2) {
      if (auto r = tls::BuildRemovedX25519MLKEM768HandshakeState(*c); !r) co_return Fail(r.error());
    }
  }
  if (auto r = co_await c->HandshakeContext(ctx); !r) co_return Fail(r.error());
  // The TLS layer is kept only to tell its server's late records (it is dropped without Close,
  // which would close conn).
  co_return LateRecordCheck([c](std::span<const uint8_t> record) { return c->TakePeerRecord(record); });
}

}  // namespace

Result<ProtocolPtr> NewProtocol(int version, const std::string& password) {
  switch (version) {
    case 1: return ProtocolPtr(std::make_shared<ProtocolV1>());
    case 2: return ProtocolPtr(std::make_shared<ProtocolV2>(password));
    case 3: return ProtocolPtr(std::make_shared<ProtocolV3>(password));
    default: return Fail(Errorf("unknown protocol version: %d", version));
  }
}

Result<HandshakeFunc> NewHandshakeFunc(const Option& option) {
  auto base = std::make_shared<ca::TLSConfig>();
  base->NextProtos = option.ALPN;
  base->InsecureSkipVerify = option.SkipCertVerify;
  base->ServerName = option.Host;
  ca::Option o;
  o.TLSConfig = base;
  o.Fingerprint = option.Fingerprint;
  o.Certificate = option.Certificate;
  o.PrivateKey = option.PrivateKey;
  auto cfg = ca::GetTLSConfig(std::move(o));
  if (!cfg) return Fail(cfg.error());
  return HandshakeFunc([cfg = *cfg, version = option.Version, fp = option.ClientFingerprint, alpn = option.ALPN](
                           const Context& ctx, net::ConnPtr conn, SessionIDGenerator gen) {
    return runHandshake(ctx, std::move(conn), std::move(gen), cfg, version, fp, alpn);
  });
}

net::ConnPtr NewServerV2Conn(net::ConnPtr conn, std::vector<uint8_t> first) {
  return std::make_shared<V2Conn>(std::move(conn), std::nullopt, std::move(first));
}

std::optional<net::ConnPtr> NewServerV3Conn(net::ConnPtr conn, const std::string& password,
                                            std::span<const uint8_t> serverRandom, std::span<const uint8_t> frame) {
  if (frame.size() < kV3TagSize) return std::nullopt;
  auto c = std::make_shared<V3Conn>(std::move(conn), password, Bytes(serverRandom.begin(), serverRandom.end()),
                                    std::nullopt, true);
  auto tag = frame.first(kV3TagSize), data = frame.subspan(kV3TagSize);
  if (!c->Checks(tag, data)) return std::nullopt;
  c->TakeFirst(tag, data);
  return net::ConnPtr(std::move(c));
}

Task<Result<net::ConnPtr>> NewShadowTLS(const Context& ctx, net::ConnPtr conn, const Option& option) {
  auto hs = NewHandshakeFunc(option);
  if (!hs) co_return Fail(hs.error());
  auto proto = NewProtocol(option.Version, option.Password);
  if (!proto) co_return Fail(proto.error());
  auto task = (*proto)->Dial(ctx, conn, *hs);
  co_return co_await std::move(task);
}

}  // namespace vantorel::shadowtls
