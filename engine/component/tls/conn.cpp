#include "component/tls/conn.h"

#include <cstring>

#include "common/asio.h"
#include "common/sync.h"
#include "component/tls/constants.h"

namespace vantorel::tls {

namespace {

// Type (1 byte), version (2) and body length (2).
constexpr size_t kHeader = 5;
// Ciphertext expansion allowed by TLS 1.3 and TLS 1.2.
constexpr size_t kMaxExpansion13 = 256;
constexpr size_t kMaxExpansion12 = 2048;
// A server's handshake message (certificate chains included) must fit this.
constexpr size_t kMaxHandshakeMessage = kMaxCertificateMessage;
// Key updates without application data in between: more is an attack on our CPU.
constexpr int kMaxKeyUpdatesInARow = 32;
// Counts application data records without content; the 101st in a row is fatal.
constexpr int kMaxEmptyRecordsInARow = 100;
// Records sealed per write call.
constexpr size_t kRecordsPerWrite = 4;

// Allocated once and not freed, so the reference stays valid during static destruction.
const Error& errKeyChange() {
  static const Error& e = *new Error(Error::New("tls: handshake message spans a key change"));
  return e;
}

}  // namespace

const Error& ErrECHRejected() {
  static const Error& e = *new Error(Error::New("tls: server rejected ECH"));
  return e;
}

// The text is picked before retryConfigs is moved into the detail. Wrapping e keeps the result
// matching ErrECHRejected.
Error ECHRejectedError(Bytes retryConfigs) {
  const char* what = retryConfigs.empty() ? "%w: it sent no retry configurations" : "%w: retry with its configurations";
  Error e = Errorf(what, ErrECHRejected());
  return Error::WithDetail(e.Message(), ECHRejection{std::move(retryConfigs)}, {e});
}

namespace {
// Two records of the largest size: one being opened while the next comes in.
constexpr size_t kInCapacity = 2 * (kHeader + Conn::kMaxPlaintext + kMaxExpansion12);
}  // namespace

Conn::Conn(net::ConnPtr inner, ConfigPtr config, HelloSpec spec)
    : inner_(std::move(inner)), config_(config), in_(buf::Buffer::New(kInCapacity)) {
  auto c = std::make_unique<ClientHandshake>(std::move(config), std::move(spec));
  client_ = c.get();
  hs_ = std::move(c);
}

Conn::Conn(net::ConnPtr inner, ServerConfigPtr config)
    : inner_(std::move(inner)),
      in_(buf::Buffer::New(kInCapacity)),
      flightShape_(config->QUIC ? std::vector<size_t>{} : config->FirstFlightRecords) {
  hs_ = std::make_unique<ServerHandshake>(std::move(config));
}

Conn::~Conn() = default;

Result<void> Conn::BuildHandshakeState() {
  if (!client_) return Fail(Error::New("tls: a server connection has no client hello"));
  return client_->BuildHello();
}

ConnectionState Conn::State() const {
  ConnectionState st;
  const auto& r = hs_->Result_();
  st.Version = r.version;
  st.HandshakeComplete = handshakeDone_;
  st.CipherSuite = r.suite;
  st.CurveID = r.group;
  st.NegotiatedProtocol = r.alpn;
  // A client reports the name it was configured with, a server the one in the handshake result.
  st.ServerName = client_ ? config_->Base.ServerName : r.serverName;
  st.PeerCertificates = r.peerCertificates;
  st.DidHelloRetryRequest = r.didHelloRetry;
  st.DidResume = r.didResume;
  st.ECHAccepted = r.echAccepted;
  return st;
}

// Keeps the first failure, so later reads report the original cause. Read checks readErr_ before
// it takes another record, which stops it from resuming a broken record stream.
Error Conn::fatal(Error e) {
  if (!readErr_) readErr_ = e;
  return e;
}

// Once Close has run, a transport error is taken as its consequence and reported as ErrClosed.
Error Conn::ioError(const Error& e) const {
  if (closed_.load(std::memory_order_acquire)) return net::ErrClosed();
  return e;
}

// Sequence numbers restart at 0 with each new key, since the nonces are made from them and the
// peer does the same. The version stored here selects the record format in readRecord and seal.
Result<void> Conn::install(Direction& d, const TrafficKeys& k, bool write) {
  if (!d.aead.Init(k.suite, k.key, k.iv, write)) return Fail(Error::New("tls: cannot key the record cipher"));
  d.seq = 0;
  d.version = k.version;
  d.on = true;
  return {};
}

// --- reading ---

Task<Result<Conn::Record>> Conn::readRecord() {
  for (;;) {
    if (in_.Len() >= kHeader) {
      uint8_t* h = in_.Bytes().data() ? reinterpret_cast<uint8_t*>(in_.Bytes().data()) : nullptr;
      uint8_t type = h[0];
      size_t len = size_t(h[3]) << 8 | h[4];
      size_t max = Conn::kMaxPlaintext;
      if (rd_.on) max += rd_.version == kVersionTLS13 ? kMaxExpansion13 : kMaxExpansion12;
      if (h[1] != 3) co_return Fail(fatal(Error::New("tls: first record does not look like a TLS handshake")));
      if (len > max) co_return Fail(fatal(Error::New("tls: oversized record received")));
      if (in_.Len() >= kHeader + len) {
        uint8_t header[kHeader];
        std::memcpy(header, h, kHeader);
        uint8_t* data = h + kHeader;
        in_.Advance(kHeader + len);
        // A plaintext ChangeCipherSpec may sit between encrypted TLS 1.3 records.
        bool protectedRecord = rd_.on && !(rd_.version == kVersionTLS13 && type == kChangeCipherSpec);
        if (!protectedRecord) {
          if (type == kApplicationData) co_return Fail(fatal(Error::New("tls: unexpected application data")));
          co_return Record{type, {data, len}};
        }
        uint8_t nonce[12];
        if (rd_.version == kVersionTLS13) {
          if (type != kApplicationData) co_return Fail(fatal(Error::New("tls: unexpected plaintext record")));
          rd_.aead.Nonce(rd_.seq, nonce);
          if (!rd_.aead.Open(nonce, {header, kHeader}, data, len)) {
            co_return Fail(fatal(Error::New("local error: tls: bad record MAC")));
          }
          ++rd_.seq;
          size_t n = len - Aead::kTagLen;
          while (n > 0 && data[n - 1] == 0) --n;
          if (n == 0) co_return Fail(fatal(Error::New("tls: record without content type")));
          uint8_t inner = data[n - 1];
          --n;
          if (n > Conn::kMaxPlaintext) co_return Fail(fatal(Error::New("tls: oversized record received")));
          co_return Record{inner, {data, n}};
        }
        size_t skip = rd_.aead.ExplicitNonce() ? 8 : 0;
        if (len < skip + Aead::kTagLen) co_return Fail(fatal(Error::New("local error: tls: bad record MAC")));
        rd_.aead.Nonce(rd_.seq, nonce);
        if (skip) std::memcpy(nonce + 4, data, 8);
        size_t n = len - skip - Aead::kTagLen;
        uint8_t aad[13];
        for (int i = 0; i < 8; ++i) aad[i] = uint8_t(rd_.seq >> (56 - 8 * i));
        aad[8] = type;
        aad[9] = header[1];
        aad[10] = header[2];
        aad[11] = uint8_t(n >> 8);
        aad[12] = uint8_t(n);
        if (!rd_.aead.Open(nonce, {aad, 13}, data + skip, len - skip)) {
          co_return Fail(fatal(Error::New("local error: tls: bad record MAC")));
        }
        ++rd_.seq;
        if (n > Conn::kMaxPlaintext) co_return Fail(fatal(Error::New("tls: oversized record received")));
        co_return Record{type, {data + skip, n}};
      }
    }
    // Make room for the rest of the record at the end of the buffer.
    if (in_.FreeLen() < kHeader + Conn::kMaxPlaintext + kMaxExpansion12 && in_.Start() > 0) {
      size_t n = in_.Len();
      std::memmove(in_.Raw(), in_.Raw() + in_.Start(), n);
      in_.Resize(0, n);
    }
    if (in_.IsNull()) in_ = buf::Buffer::New(kInCapacity);
    auto r = co_await inner_->Read(in_.Free());
    if (!r) co_return Fail(ioError(r.error()));
    in_.Extend(*r);
  }
}

bool Conn::TakePeerRecord(std::span<const uint8_t> record) {
  if (!handshakeDone_ || !rd_.on || rd_.version != kVersionTLS13 || record.size() < kHeader + Aead::kTagLen ||
      record[0] != kApplicationData) {
    return false;
  }
  // Opened in a copy: a record that does not open must reach its reader unchanged.
  Bytes body(record.begin() + kHeader, record.end());
  uint8_t nonce[12];
  rd_.aead.Nonce(rd_.seq, nonce);
  if (!rd_.aead.Open(nonce, record.first(kHeader), body.data(), body.size())) return false;
  ++rd_.seq;
  return true;
}

// Looks at the length field only; whether the record is valid is for readRecord to find out.
bool Conn::wholeRecordBuffered() {
  if (in_.Len() < kHeader) return false;
  const std::byte* h = in_.Raw() + in_.Start();
  size_t len = size_t(std::to_integer<uint8_t>(h[3])) << 8 | std::to_integer<uint8_t>(h[4]);
  return in_.Len() >= kHeader + len;
}

Task<Result<void>> Conn::WaitReadable() {
  if (!net::InThread(Executor())) co_return co_await net::RunOn(Executor(), shared_from_this(), WaitReadable());
  if (closed_.load(std::memory_order_acquire) || !handshakeDone_ || plainLen_ > 0 || in_.Len() > 0 || readEOF_ ||
      readErr_)
    co_return Result<void>{};
  in_.Release();
  co_return co_await inner_->WaitReadable();
}

// n must not exceed plainLen_, or the length wraps; both callers clamp it with std::min.
void Conn::consumePlain(size_t n) {
  plainOff_ += n;
  plainLen_ -= n;
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  // Apart from closed_, the state is not atomic, so the work moves to the connection's executor.
  // shared_from_this keeps the connection alive meanwhile.
  if (!net::InThread(Executor())) co_return co_await net::RunOn(Executor(), shared_from_this(), Read(b));
  if (closed_.load(std::memory_order_acquire)) co_return Fail(net::ErrClosed());
  if (!handshakeDone_) {
    if (auto r = co_await handshake(Context::Background()); !r) co_return Fail(r.error());
  }
  // An empty read still completes the handshake but takes no record.
  if (b.empty()) co_return 0;
  // Records that came in with this one and are whole in the buffer are opened into the same
  // read while b has room: peers write records of 16 KiB at most, and a relay would otherwise
  // make a write of each. Whatever stops that (an alert, a failure) is the next read's.
  size_t got = 0;
  for (;;) {
    if (plainLen_ > 0) {
      // With 1000 bytes of plaintext and room for 600, 600 are copied and 400 stay marked for the
      // next call. Plaintext already opened is delivered before a stored end or error is reported.
      size_t n = std::min(plainLen_, b.size() - got);
      std::memcpy(b.data() + got, in_.Raw() + plainOff_, n);
      consumePlain(n);
      got += n;
      if (got == b.size() || oneRecordPerRead_) co_return got;
      continue;
    }
    // Once there is data to return, do not wait for the transport: go on only if the next record
    // is already complete.
    if (got > 0 && (readEOF_ || readErr_ || !wholeRecordBuffered())) co_return got;
    if (readEOF_) co_return Fail(net::ErrEOF());
    if (readErr_) co_return Fail(*readErr_);
    auto rec = co_await readRecord();
    if (!rec) {
      // A peer that closes without close_notify ends the stream all the same, as most servers do.
      if (rec.error().Is(net::ErrEOF())) readEOF_ = true;
      if (got > 0) co_return got;
      co_return Fail(rec.error());
    }
    switch (rec->type) {
      case kApplicationData:
        // Application data, even an empty record, restarts the count of key updates.
        keyUpdatesInARow_ = 0;
        // Empty records cost us work and give nothing: a peer that sends many is attacking.
        if (rec->data.empty() && ++emptyInARow_ > kMaxEmptyRecordsInARow) {
          auto e = fatal(Error::New("tls: too many empty records"));
          if (got > 0) co_return got;
          co_return Fail(e);
        }
        if (!rec->data.empty()) emptyInARow_ = 0;
        // The plaintext stays in in_ and only its offset from Raw() is kept; the next pass of the
        // loop copies it into b.
        plainOff_ = size_t(reinterpret_cast<std::byte*>(rec->data.data()) - in_.Raw());
        plainLen_ = rec->data.size();
        break;
      case kAlert: {
        if (rec->data.size() != 2) {
          auto e = fatal(Error::New("tls: malformed alert"));
          if (got > 0) co_return got;
          co_return Fail(e);
        }
        if (rec->data[1] == kAlertCloseNotify) {
          readEOF_ = true;
          if (got > 0) co_return got;
          co_return Fail(net::ErrEOF());
        }
        // This is the one alert that is skipped. Any other apart from close_notify ends reading,
        // even one sent at warning level.
        if (rec->data[0] == 1 && rec->data[1] == kAlertUserCanceled && hs_->Result_().version == kVersionTLS12) break;
        auto e = fatal(Errorf("remote error: tls: %s", AlertText(rec->data[1])));
        if (got > 0) co_return got;
        co_return Fail(e);
      }
      case kHandshake: {
        // A handshake message can span records, and a record can hold several messages, so the
        // bytes collect here until postHandshake can split off whole ones.
        hsBuf_.insert(hsBuf_.end(), rec->data.begin(), rec->data.end());
        if (auto r = co_await postHandshake(); !r) {
          auto e = fatal(r.error());
          if (got > 0) co_return got;
          co_return Fail(e);
        }
        // What a handshake message made this side queue leaves with the next write.
        if (got > 0) co_return got;
        break;
      }
      default: {
        (void)co_await sendAlert(kAlertUnexpectedMessage);
        auto e = fatal(Errorf("tls: unexpected record of type %d", int(rec->type)));
        if (got > 0) co_return got;
        co_return Fail(e);
      }
    }
  }
}

// The version is reported as 0 until the handshake is done.
std::optional<RawView::HandshakeState> Conn::RawHandshake() const {
  return HandshakeState{handshakeDone_, handshakeDone_ ? hs_->Result_().version : uint16_t(0)};
}

size_t Conn::QueuedLen(Queue q) const { return q == Queue::Input ? plainLen_ : in_.Len(); }

size_t Conn::TakeQueued(Queue q, std::span<std::byte> out) {
  if (q == Queue::Input) {
    size_t n = std::min(plainLen_, out.size());
    if (n == 0) return 0;
    std::memcpy(out.data(), in_.Raw() + plainOff_, n);
    consumePlain(n);
    return n;
  }
  size_t n = std::min(in_.Len(), out.size());
  if (n == 0) return 0;
  std::memcpy(out.data(), in_.Bytes().data(), n);
  in_.Advance(n);
  return n;
}

// Handles the whole messages in hsBuf_ and leaves a partial tail for the next record. Accepted are
// TLS 1.3 session tickets on a client, TLS 1.3 key updates and empty TLS 1.2 hello requests;
// anything else is answered with an alert and fails.
Task<Result<void>> Conn::postHandshake() {
  uint8_t type;
  View whole, body;
  while (SplitHandshake(hsBuf_, type, whole, body)) {
    bool tls13 = hs_->Result_().version == kVersionTLS13;
    size_t n = whole.size();
    if (tls13 && type == kNewSessionTicket && client_) {
      if (auto r = client_->HandleNewSessionTicket(body); !r) co_return r;
    } else if (tls13 && type == kKeyUpdate) {
      bool requested = false;
      if (auto e = ParseKeyUpdate(body, requested)) co_return Fail(Errorf("tls: malformed %s", e));
      // The peer switches keys right after its key update. Bytes behind it in the buffer came
      // under the old keys, so they cannot be a valid next message.
      if (hsBuf_.size() != n) co_return Fail(errKeyChange());
      // 32 updates in a row pass and the 33rd fails.
      if (++keyUpdatesInARow_ > kMaxKeyUpdatesInARow) co_return Fail(Error::New("tls: too many key updates"));
      if (auto r = install(rd_, hs_->NextTrafficKeys(false), false); !r) co_return r;
      if (requested) keyUpdatePending_ = true;
    } else if (!tls13 && type == kHelloRequest && body.empty()) {
      // Renegotiation is refused by ignoring the request.
    } else {
      (void)co_await sendAlert(kAlertUnexpectedMessage);
      co_return Fail(Errorf("tls: unexpected post-handshake message of type %d", int(type)));
    }
    hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + long(n));
  }
  // The 4-byte header is enough to refuse an oversized message before its body is gathered. Bytes
  // 1 to 3 hold the length: 0x00 0x01 0x00 is 256.
  if (hsBuf_.size() >= 4) {
    size_t declared = size_t(hsBuf_[1]) << 16 | size_t(hsBuf_[2]) << 8 | hsBuf_[3];
    if (declared > kMaxHandshakeMessage) co_return Fail(Error::New("tls: handshake message too large"));
  }
  // If a write is under way it holds writeMu_, and waiting for it here would stall the reader. The
  // pending flag then leaves the answer to that Write's loop or to the next Write.
  if (keyUpdatePending_ && !writing_) {
    if (auto r = co_await writeKeyUpdate(false); !r) co_return r;
  }
  co_return Result<void>{};
}

// --- writing ---

Result<void> Conn::seal(uint8_t type, std::span<const uint8_t> content, buf::Buffer& out, size_t pad) {
  size_t n = content.size();
  bool on = wr_.on;
  bool v13 = on && wr_.version == kVersionTLS13;
  if (!v13) pad = 0;
  size_t explicitLen = on && !v13 && wr_.aead.ExplicitNonce() ? 8 : 0;
  size_t body = on ? explicitLen + n + (v13 ? 1 + pad : 0) + Aead::kTagLen : n;
  if (out.FreeLen() < kHeader + body) return Fail(Error::New("tls: record buffer too small"));
  auto* p = reinterpret_cast<uint8_t*>(out.Free().data());
  p[0] = v13 ? uint8_t(kApplicationData) : type;
  // The first hello goes out in a record marked TLS 1.0, as browsers send it.
  uint16_t ver = !on && type == kHandshake && hs_->Result_().version == 0 ? kVersionTLS10 : kVersionTLS12;
  p[1] = uint8_t(ver >> 8);
  p[2] = uint8_t(ver);
  p[3] = uint8_t(body >> 8);
  p[4] = uint8_t(body);
  uint8_t* d = p + kHeader;
  if (!on) {
    std::memcpy(d, content.data(), n);
    out.Extend(kHeader + n);
    return {};
  }
  uint8_t nonce[12];
  wr_.aead.Nonce(wr_.seq, nonce);
  if (v13) {
    std::memcpy(d, content.data(), n);
    d[n] = type;
    if (pad > 0) std::memset(d + n + 1, 0, pad);
    if (!wr_.aead.Seal(nonce, {p, kHeader}, d, n + 1 + pad)) return Fail(Error::New("tls: sealing failed"));
  } else {
    if (explicitLen) std::memcpy(d, nonce + 4, 8);
    std::memcpy(d + explicitLen, content.data(), n);
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = uint8_t(wr_.seq >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = uint8_t(n >> 8);
    aad[12] = uint8_t(n);
    if (!wr_.aead.Seal(nonce, {aad, 13}, d + explicitLen, n)) return Fail(Error::New("tls: sealing failed"));
  }
  ++wr_.seq;
  out.Extend(kHeader + body);
  return {};
}

// Runs at least once, so empty content still yields one empty record. 40000 bytes become records
// of 16384, 16384 and 7232 bytes. Nothing is sent until the caller flushes out.
Result<void> Conn::sealAll(uint8_t type, std::span<const uint8_t> content, buf::Buffer& out) {
  do {
    size_t n = std::min(content.size(), maxWriteRecord_);
    if (auto r = seal(type, content.first(n), out); !r) return r;
    content = content.subspan(n);
  } while (!content.empty());
  return {};
}

Result<void> Conn::sealFlight(buf::Buffer& out) {
  if (flight_.empty()) return {};
  std::vector<size_t> shape = std::move(flightShape_);
  flightShape_.clear();
  std::span<const uint8_t> rest(flight_);
  size_t room = kHeader * (shape.size() + rest.size() / kMaxPlaintext + 1) + rest.size() + 256 * (shape.size() + 1);
  for (size_t l : shape) room += l;
  if (out.FreeLen() < room) {
    auto bigger = buf::Buffer::New(out.Len() + room);
    bigger.Write(out.Bytes());
    out = std::move(bigger);
  }
  // A record body is the content, its type byte, the padding and the tag.
  constexpr size_t kOverhead = 1 + Aead::kTagLen;
  for (size_t i = 0; i < shape.size() && !rest.empty(); ++i) {
    if (shape[i] <= kOverhead || shape[i] > kMaxPlaintext + 256) continue;
    size_t cap = std::min(shape[i] - kOverhead, kMaxPlaintext);
    // Every record of the layout carries a byte at least (a handshake record may not be empty).
    size_t later = 0;
    for (size_t j = i + 1; j < shape.size(); ++j)
      later += shape[j] > kOverhead && shape[j] <= kMaxPlaintext + 256 ? 1 : 0;
    size_t take = std::min(cap, rest.size() > later ? rest.size() - later : size_t(1));
    if (auto r = seal(kHandshake, rest.first(take), out, cap - take); !r) return r;
    rest = rest.subspan(take);
  }
  if (!rest.empty()) {
    if (auto r = sealAll(kHandshake, rest, out); !r) return r;
  }
  flight_.clear();
  return {};
}

// out is emptied even on failure, as part of it may already be on the wire and must not be sent
// again. The error is kept in writeErr_, which makes later writes fail, since the peer could not
// make sense of records after a partial one.
Task<Result<void>> Conn::flush(buf::Buffer& out) {
  if (out.Empty()) co_return Result<void>{};
  auto w = co_await inner_->Write(out.Bytes());
  out.Reset();
  if (!w) {
    writeErr_ = ioError(w.error());
    co_return Fail(*writeErr_);
  }
  co_return Result<void>{};
}

Task<Result<void>> Conn::writeKeyUpdate(bool requestPeer) {
  co_await writeMu_.Lock();
  writing_ = true;
  auto out = buf::Buffer::New(kHeader + 64);
  // This update also serves as the answer to one the peer asked for.
  keyUpdatePending_ = false;
  // Message type, 3-byte length of 1, then the flag that asks the peer to update too.
  uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, uint8_t(requestPeer ? 1 : 0)};
  auto r = seal(kHandshake, msg, out);
  // The update itself must be sealed under the old keys, so the new ones are installed after seal.
  if (r) r = install(wr_, hs_->NextTrafficKeys(true), true);
  if (r) r = co_await flush(out);
  writing_ = false;
  writeMu_.Unlock();
  co_return r;
}

Task<Result<void>> Conn::SendKeyUpdate(bool requestPeer) {
  if (!net::InThread(Executor()))
    co_return co_await net::RunOn(Executor(), shared_from_this(), SendKeyUpdate(requestPeer));
  if (!handshakeDone_ || hs_->Result_().version != kVersionTLS13) {
    co_return Fail(Error::New("tls: key updates need an established TLS 1.3 connection"));
  }
  co_return co_await writeKeyUpdate(requestPeer);
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (!net::InThread(Executor())) co_return co_await net::RunOn(Executor(), shared_from_this(), Write(b));
  if (closed_.load(std::memory_order_acquire)) co_return Fail(net::ErrClosed());
  if (!handshakeDone_) {
    if (auto r = co_await handshake(Context::Background()); !r) co_return Fail(r.error());
  }
  if (b.empty()) co_return 0;
  co_await writeMu_.Lock();
  writing_ = true;
  auto content = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  // Room for up to kRecordsPerWrite records of this write plus a key update.
  size_t records = std::min(kRecordsPerWrite, (content.size() + maxWriteRecord_ - 1) / maxWriteRecord_);
  constexpr size_t kOverhead = kHeader + 8 + 1 + Aead::kTagLen;
  auto out =
      buf::Buffer::New(std::min(content.size(), kRecordsPerWrite * maxWriteRecord_) + (records + 1) * kOverhead + 8);
  Result<void> r;
  while (r && (!content.empty() || keyUpdatePending_)) {
    if (writeErr_) {
      r = Fail(*writeErr_);
      break;
    }
    if (closeNotifySent_) {
      r = Fail(net::ErrClosed());
      break;
    }
    if (keyUpdatePending_) {
      // Answer the peer's update under the old keys, then switch.
      keyUpdatePending_ = false;
      uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, 0};
      r = seal(kHandshake, msg, out);
      if (r) r = install(wr_, hs_->NextTrafficKeys(true), true);
    }
    for (size_t i = 0; r && i < kRecordsPerWrite && !content.empty(); ++i) {
      size_t n = std::min(content.size(), maxWriteRecord_);
      r = seal(kApplicationData, content.first(n), out);
      content = content.subspan(n);
    }
    if (r) r = co_await flush(out);
  }
  writing_ = false;
  writeMu_.Unlock();
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<void>> Conn::sendAlert(uint8_t desc) {
  // An alert is dropped rather than queued when a write is under way, and the call still reports
  // success. Callers ignore the result, as they are about to fail anyway.
  if (closeNotifySent_ || writeErr_ || writing_) co_return Result<void>{};
  co_await writeMu_.Lock();
  writing_ = true;
  auto out = buf::Buffer::New(kHeader + 64);
  // Level 1 is a warning, 2 is fatal.
  uint8_t alert[2] = {uint8_t(desc == kAlertCloseNotify || desc == kAlertUserCanceled ? 1 : 2), desc};
  auto r = seal(kAlert, alert, out);
  // Set before flush suspends, so that a Write running meanwhile sees it and adds no data after
  // close_notify.
  if (desc == kAlertCloseNotify) closeNotifySent_ = true;
  if (r) r = co_await flush(out);
  writing_ = false;
  writeMu_.Unlock();
  co_return r;
}

Result<void> Conn::Close() {
  // The exchange lets one caller do the work; repeated calls succeed without effect.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // Close cannot wait for writeMu_, so it tests writing_ instead. Mid-write, off the executor or
  // without a finished handshake, it closes the inner connection with no alert.
  if (handshakeDone_ && !closeNotifySent_ && !writeErr_ && !writing_ && net::InThread(Executor())) {
    auto out = buf::Buffer::New(kHeader + 64);
    uint8_t alert[2] = {1, kAlertCloseNotify};
    closeNotifySent_ = true;
    // Sealing happens here, while the keys are at hand. The spawned task owns the buffer and a
    // reference to the inner connection but does not use this object, which may be gone before it
    // ends.
    if (seal(kAlert, alert, out)) {
      // Best effort and bounded: a peer that does not read must not keep the connection open.
      asio::co_spawn(
          Executor(),
          [inner = inner_, out = std::move(out)]() mutable -> Task<void> {
            (void)co_await WithTimer(inner->Write(out.Bytes()), std::chrono::seconds(1));
            (void)inner->Close();
          },
          asio::detached);
      return {};
    }
  }
  return inner_->Close();
}

Result<void> Conn::Abort() {
  closed_.store(true, std::memory_order_release);
  // Also after a Close: its close_notify may still be on its way; the reset cuts it short.
  return inner_->Abort();
}

Result<void> Conn::CloseWrite() {
  // Has the same limits as the alert in Close, but reports ErrNotSupported and leaves the
  // connection as it was.
  if (!handshakeDone_ || closeNotifySent_ || writeErr_ || writing_ || !net::InThread(Executor())) {
    return Fail(net::ErrNotSupported());
  }
  auto out = buf::Buffer::New(kHeader + 64);
  uint8_t alert[2] = {1, kAlertCloseNotify};
  // From here on Write fails with ErrClosed, while reading goes on.
  closeNotifySent_ = true;
  if (auto r = seal(kAlert, alert, out); !r) return r;
  asio::co_spawn(
      Executor(),
      [inner = inner_, out = std::move(out)]() mutable -> Task<void> {
        // The half-close must follow the alert, or the transport would refuse it. CloseWrite
        // itself returns before either has happened.
        auto w = co_await inner->Write(out.Bytes());
        if (w) (void)inner->CloseWrite();
      },
      asio::detached);
  return {};
}

// --- handshake ---

Result<void> Conn::applyActions(buf::Buffer& out) {
  for (auto& a : hs_->TakeActions()) {
    switch (a.kind) {
      case Action::Send:
        if (!flightShape_.empty() && wr_.on && wr_.version == kVersionTLS13) {
          // Laid out once the flight is complete (before the keys change).
          flight_.insert(flight_.end(), a.data.begin(), a.data.end());
          break;
        }
        if (out.FreeLen() < a.data.size() + 4 * 64) {
          auto bigger = buf::Buffer::New(out.Len() + a.data.size() + 4096);
          bigger.Write(out.Bytes());
          out = std::move(bigger);
        }
        if (auto r = sealAll(kHandshake, a.data, out); !r) return r;
        break;
      case Action::SendChangeCipherSpec: {
        uint8_t ccs[6] = {kChangeCipherSpec, 3, 3, 0, 1, 1};
        out.Write(std::as_bytes(std::span(ccs)));
        break;
      }
      case Action::WriteKeys:
        if (auto r = sealFlight(out); !r) return r;
        if (auto r = install(wr_, a.keys, true); !r) return r;
        break;
      case Action::ReadKeys:
        if (!hsBuf_.empty()) return Fail(errKeyChange());
        if (auto r = install(rd_, a.keys, false); !r) return r;
        break;
    }
  }
  return sealFlight(out);
}

Task<Result<void>> Conn::HandshakeContext(const Context& ctx) {
  if (!net::InThread(Executor())) co_return co_await net::RunOn(Executor(), shared_from_this(), handshake(ctx));
  co_return co_await handshake(ctx);
}

Task<Result<void>> Conn::handshake(Context ctx) {
  if (handshakeDone_) co_return Result<void>{};
  if (handshakeErr_) co_return Fail(*handshakeErr_);
  // A handshake interrupted by its context leaves nothing usable: closing the transport ends it.
  auto reg = ctx.OnCancel([inner = inner_](const Error&) { (void)inner->Close(); });
  bool started = false;  // an alert only follows a hello that went out
  auto run = [&]() -> Task<Result<void>> {
    if (auto r = hs_->Start(); !r) co_return r;
    started = true;
    auto out = buf::Buffer::New(4096);
    for (;;) {
      if (auto r = applyActions(out); !r) co_return r;
      if (auto r = co_await flush(out); !r) co_return r;
      if (hs_->Done()) co_return Result<void>{};
      auto rec = co_await readRecord();
      if (!rec) {
        if (rec.error().Is(net::ErrEOF()))
          co_return Fail(Errorf("tls: connection closed during the handshake: %w", rec.error()));
        co_return Fail(rec.error());
      }
      switch (rec->type) {
        case kHandshake: {
          if (rec->data.empty()) co_return Fail(Error::New("tls: empty handshake record"));
          hsBuf_.insert(hsBuf_.end(), rec->data.begin(), rec->data.end());
          uint8_t type;
          View whole, body;
          while (!hs_->Done() && SplitHandshake(hsBuf_, type, whole, body)) {
            size_t n = whole.size();
            if (auto r = hs_->Handle(type, whole, body); !r) co_return r;
            hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + long(n));
            if (auto r = applyActions(out); !r) co_return r;
          }
          if (hs_->Done() && !hsBuf_.empty()) co_return Fail(errKeyChange());
          if (hsBuf_.size() >= 4) {
            size_t declared = size_t(hsBuf_[1]) << 16 | size_t(hsBuf_[2]) << 8 | hsBuf_[3];
            if (declared > kMaxHandshakeMessage) co_return Fail(Error::New("tls: handshake message too large"));
          }
          break;
        }
        case kChangeCipherSpec:
          if (rec->data.size() != 1 || rec->data[0] != 1)
            co_return Fail(Error::New("tls: malformed change cipher spec"));
          if (auto r = hs_->HandleChangeCipherSpec(); !r) co_return r;
          break;
        case kAlert:
          if (rec->data.size() != 2) co_return Fail(Error::New("tls: malformed alert"));
          co_return Fail(Errorf("remote error: tls: %s", AlertText(rec->data[1])));
        default: co_return Fail(Errorf("tls: unexpected record of type %d during the handshake", int(rec->type)));
      }
    }
  };
  auto r = co_await run();
  reg.Stop();
  if (r && client_ && hs_->Result_().echOffered && !hs_->Result_().echAccepted) {
    // The handshake authenticated the public name only: abort it, handing the caller the
    // server's retry configurations (ECHRetryConfigs) to try again with.
    handshakeDone_ = true;
    (void)co_await sendAlert(kAlertECHRequired);
    handshakeDone_ = false;
    handshakeErr_ = ECHRejectedError(hs_->Result_().echRetryConfigs);
    co_return Fail(*handshakeErr_);
  }
  if (r) {
    handshakeDone_ = true;
    co_return r;
  }
  if (auto e = ctx.Err()) r = Fail(*e);
  handshakeErr_ = r.error();
  if (started && !closed_.load() && !r.error().Message().starts_with("remote error")) {
    (void)co_await sendAlert(hs_->Alert());
  }
  co_return r;
}

}  // namespace vantorel::tls
