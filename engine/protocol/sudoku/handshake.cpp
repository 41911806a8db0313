#include "protocol/sudoku/handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "common/net/buffered_conn.h"
#include "protocol/sudoku/handshake_internal.h"
#include "protocol/sudoku/httpmask/mask.h"
#include "transport/socks5/socks5.h"

namespace vantorel::sudoku {

namespace {

// Allowed clock difference in either direction, with the limit itself still accepted.
constexpr int64_t kSkewSeconds = 60;
// Tested after a feed and before the next read, so the probe can grow past it by less than one
// read: 65535 bytes held plus 4096 read makes 69631 at most.
constexpr size_t kProbeLimit = 65536;
constexpr size_t kProbeRead = 4096;

// Most significant byte first: 0x01020304 is appended as 01 02 03 04. getU32 reads the same order
// back.
void putU32(std::vector<std::byte>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(std::byte(uint8_t(v >> (8 * i))));
}
uint32_t getU32(const std::byte* p) {
  // The bytes are widened to 32 bits before the shift. A plain uint8_t would be promoted to a
  // signed int, and shifting it by 24 could reach the sign bit.
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 | uint8_t(p[3]);
}

std::array<std::byte, 32> hmacSHA256(std::span<const std::byte> key, std::span<const std::byte> msg) {
  std::array<std::byte, 32> out{};
  unsigned int n = 32;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

// HKDF-Expand for one block (32 bytes).
std::array<std::byte, 32> hkdfExpand32(std::span<const std::byte> prk, std::string_view info) {
  std::vector<std::byte> m(info.size() + 1);
  std::memcpy(m.data(), info.data(), info.size());
  // The block counter that HKDF-Expand puts behind the info. For the first block there is no
  // earlier output to place in front, so one HMAC is the whole expansion.
  m.back() = std::byte{1};
  return hmacSHA256(prk, m);
}

std::array<std::byte, 32> sha256(std::span<const std::byte> b) {
  std::array<std::byte, 32> h{};
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), reinterpret_cast<unsigned char*>(h.data()));
  return h;
}

// A view without a copy: the characters must outlive the span.
std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Replays bytes already taken from the connection before reading it again.
class PreBufferedConn final : public net::ForwardConn<> {
 public:
  PreBufferedConn(net::ConnPtr c, std::vector<std::byte> buf) : ForwardConn(std::move(c)), buf_(std::move(buf)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ < buf_.size()) {
      // A read is served either from the held bytes or from the connection, not from both, so it
      // may return fewer bytes than asked for even when more are waiting.
      size_t n = std::min(b.size(), buf_.size() - off_);
      std::memcpy(b.data(), buf_.data() + off_, n);
      off_ += n;
      // Frees the memory once the last held byte is out. The offset goes back to 0 with it,
      // because Pending() would otherwise cut beyond the end of the empty buffer.
      if (off_ == buf_.size()) std::vector<std::byte>().swap(buf_), off_ = 0;
      co_return n;
    }
    co_return co_await conn_->Read(b);
  }
  // Names the version of the base Conn on purpose: a read passed straight to conn_ would overtake
  // the bytes still held in buf_.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  // The held bytes not handed out yet.
  std::span<const std::byte> Pending() const { return std::span(buf_).subspan(off_); }
  // A connection that cannot close its write side alone counts as success here; other errors pass
  // through.
  Result<void> CloseWrite() override {
    auto r = conn_->CloseWrite();
    if (!r && r.error().Is(net::ErrNotSupported())) return {};
    return r;
  }

 private:
  std::vector<std::byte> buf_;
  // Index of the next held byte to hand out, at most buf_.size().
  size_t off_ = 0;
};

}  // namespace

namespace internal {

std::string hexOf(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[uint8_t(c) >> 4];
    s += d[uint8_t(c) & 15];
  }
  return s;
}

int64_t nowUnix() {
  // The cast drops the fraction of a second, so skew is compared in whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds the server-to-client stream over the same connection, using the opposite of the given
// table. Null means that no separate stream is needed and the uplink's own ObfsConn serves both
// directions. A packed downlink gets its own stream even if the table is its own opposite.
net::ConnPtr downlinkStream(net::ConnPtr over, const TablePtr& owner, const Table* table, const ProtocolConfig& cfg) {
  if (!cfg.EnablePureDownlink) {
    return std::make_shared<PackedConn>(std::move(over), owner, table->Opposite(), cfg.PaddingMin, cfg.PaddingMax);
  }
  if (table->Opposite() == table) return nullptr;
  return std::make_shared<ObfsConn>(std::move(over), owner, table->Opposite(), cfg.PaddingMin, cfg.PaddingMax, false);
}

// The client reads from the downlink stream and writes to the uplink one; buildServerObfs hands
// the same two over in swapped order. The third field stays null when one stream serves both ways.
ObfsLayer buildClientObfs(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table) {
  auto up = std::make_shared<ObfsConn>(raw, table, table.get(), cfg.PaddingMin, cfg.PaddingMax, false);
  auto down = downlinkStream(raw, table, table.get(), cfg);
  if (!down) return {up, up, nullptr};
  auto d = std::make_shared<DirectionalConn>(raw, down, up);
  return {d, up, d};
}

// With record set, the uplink keeps what it reads from the client, so a failed handshake can hand
// those bytes on. The downlink has no such record.
ObfsLayer buildServerObfs(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table, bool record) {
  auto up = std::make_shared<ObfsConn>(raw, table, table.get(), cfg.PaddingMin, cfg.PaddingMax, record);
  auto down = downlinkStream(raw, table, table.get(), cfg);
  if (!down) return {up, up, nullptr};
  auto d = std::make_shared<DirectionalConn>(raw, up, down);
  return {d, up, d};
}

Result<void> checkSkew(int64_t ts) {
  // Positive for a hello from the past, negative for one from the future. With the clock at 1000,
  // stamps from 940 to 1060 pass.
  int64_t d = nowUnix() - ts;
  if (d > kSkewSeconds || d < -kSkewSeconds) return Fail(Error::New("time skew/replay"));
  return {};
}

// Settles which table the session uses once the hello is readable. The probe knows just the table
// that decoded the uplink, while the hint names the one the client picked. A differing hint is
// accepted if both tables have IsASCII set; otherwise the handshake ends in an error.
Result<TablePtr> resolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& tables,
                                         const KIPClientHello& hello) {
  if (!probed) return Fail(Error::New("nil selected table"));
  if (!hello.HasTableHint || hello.TableHint == probed->Hint()) return probed;
  if (tables.empty()) return Fail(Error::New("no table candidates"));
  for (const auto& t : tables) {
    if (t && t->Hint() == hello.TableHint) {
      // The first table with the hinted value decides; later ones with the same hint are not
      // looked at.
      if (t->IsASCII && probed->IsASCII) return t;
      return Fail(Errorf("table hint %d mismatches probed uplink table", hello.TableHint));
    }
  }
  return Fail(Errorf("unknown table hint: %d", hello.TableHint));
}

}  // namespace internal

using namespace internal;

const Error& ErrKIPProtocol() {
  // Allocated once and not destroyed, so the reference stays valid even while static objects are
  // torn down at exit.
  static const Error& e = *new Error(Error::New("kip protocol error"));
  return e;
}

Error SuspiciousError(Error cause, net::ConnPtr conn, std::vector<std::byte> recorded) {
  // The message is that of the cause. The detail shares ownership of the connection, so whoever
  // receives the error can still use it together with the bytes already taken.
  return Error::WithDetail(cause.Message(), Suspicious{std::move(conn), std::move(recorded)}, {cause});
}

Task<Result<void>> WriteKIPMessage(net::Conn& w, uint8_t type, std::span<const std::byte> payload) {
  if (payload.size() > 65535) co_return Fail(Errorf("%w: payload too large: %d", ErrKIPProtocol(), payload.size()));
  std::array<std::byte, 6> h{std::byte('k'),
                             std::byte('i'),
                             std::byte('p'),
                             std::byte(type),
                             std::byte(uint8_t(payload.size() >> 8)),
                             std::byte(uint8_t(payload.size()))};
  if (auto r = co_await w.Write(h); !r) co_return Fail(r.error());
  if (!payload.empty()) {
    if (auto r = co_await w.Write(payload); !r) co_return Fail(r.error());
  }
  co_return Result<void>{};
}

Task<Result<KIPMessage>> ReadKIPMessage(net::Conn& r) {
  std::array<std::byte, 6> h;
  if (auto x = co_await socks5::ReadFull(r, h); !x) co_return Fail(x.error());
  if (h[0] != std::byte('k') || h[1] != std::byte('i') || h[2] != std::byte('p')) {
    co_return Fail(Errorf("%w: bad magic", ErrKIPProtocol()));
  }
  KIPMessage m;
  m.Type = uint8_t(h[3]);
  // Two length bytes bound the allocation at 65535, whatever the peer sends. A zero length leaves
  // the payload empty and skips the second read.
  m.Payload.resize(size_t(uint8_t(h[4])) << 8 | uint8_t(h[5]));
  if (!m.Payload.empty()) {
    if (auto x = co_await socks5::ReadFull(r, m.Payload); !x) co_return Fail(x.error());
  }
  co_return m;
}

// Fixed layout: time 8, user hash 8, nonce 16, public key 32 and features 4 make 68 bytes. The
// hint adds 4 for 72. No flag announces the hint; the decoder tells it by the length alone.
std::vector<std::byte> KIPClientHello::EncodePayload() const {
  std::vector<std::byte> out;
  out.reserve(72);
  for (int i = 7; i >= 0; --i) out.push_back(std::byte(uint8_t(uint64_t(Timestamp) >> (8 * i))));
  out.insert(out.end(), UserHash.begin(), UserHash.end());
  out.insert(out.end(), Nonce.begin(), Nonce.end());
  out.insert(out.end(), ClientPub.begin(), ClientPub.end());
  putU32(out, Features);
  if (HasTableHint) putU32(out, TableHint);
  return out;
}

std::vector<std::byte> KIPServerHello::EncodePayload() const {
  std::vector<std::byte> out(Nonce.begin(), Nonce.end());
  out.insert(out.end(), ServerPub.begin(), ServerPub.end());
  putU32(out, SelectedFeats);
  return out;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const std::byte> b) {
  if (b.size() < 68) return Fail(Errorf("%w: client hello too short", ErrKIPProtocol()));
  KIPClientHello h;
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | uint8_t(b[size_t(i)]);
  h.Timestamp = int64_t(ts);
  std::memcpy(h.UserHash.data(), b.data() + 8, 8);
  std::memcpy(h.Nonce.data(), b.data() + 16, 16);
  std::memcpy(h.ClientPub.data(), b.data() + 32, 32);
  h.Features = getU32(b.data() + 64);
  // Lengths from 68 to 71 count as a hello without a hint, and bytes beyond 72 are ignored.
  if (b.size() >= 72) {
    h.HasTableHint = true;
    h.TableHint = getU32(b.data() + 68);
  }
  return h;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const std::byte> b) {
  // Nonce 16, public key 32 and features 4. Unlike the client hello, this one must match exactly,
  // with no room for additions.
  if (b.size() != 52) return Fail(Errorf("%w: server hello bad len: %d", ErrKIPProtocol(), b.size()));
  KIPServerHello h;
  std::memcpy(h.Nonce.data(), b.data(), 16);
  std::memcpy(h.ServerPub.data(), b.data() + 16, 32);
  h.SelectedFeats = getU32(b.data() + 48);
  return h;
}

std::array<std::byte, 8> KIPUserHashFromKey(std::string_view key) {
  std::array<std::byte, 8> out{};
  auto k = TrimSpace(key);
  if (k.empty()) return out;
  std::vector<std::byte> raw;
  bool hex = k.size() % 2 == 0;
  for (size_t i = 0; hex && i < k.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = v(k[i]), b = v(k[i + 1]);
    if (a < 0 || b < 0)
      hex = false;
    else
      raw.push_back(std::byte(a << 4 | b));
  }
  auto h = hex ? sha256(raw) : sha256(bytesOf(k));
  std::memcpy(out.data(), h.data(), 8);
  return out;
}

DirectionalBases DerivePSKDirectionalBases(std::string_view seed) {
  auto k = sha256(bytesOf(seed));
  // One label per direction gives two independent keys, so the key one end sends with is the key
  // the other end reads with.
  return {hkdfExpand32(k, "sudoku-psk-c2s"), hkdfExpand32(k, "sudoku-psk-s2c")};
}

// HKDF with the hashed seed as salt and the shared secret followed by the nonce as input. Both
// ends must arrive at the same seed, secret and nonce and keep this order, or their records will
// not open after the rekey.
DirectionalBases DeriveSessionDirectionalBases(std::string_view seed, std::span<const std::byte> secret,
                                               std::span<const std::byte> nonce) {
  auto salt = sha256(bytesOf(seed));
  std::vector<std::byte> ikm(secret.begin(), secret.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  auto prk = hmacSHA256(salt, ikm);
  return {hkdfExpand32(prk, "sudoku-session-c2s"), hkdfExpand32(prk, "sudoku-session-s2c")};
}

Result<PickedTable> PickClientTable(const ProtocolConfig& c) {
  auto list = c.TableList();
  if (list.empty()) return Fail(Error::New("no table configured"));
  if (list.size() == 1) return PickedTable{list[0], list[0]->Hint(), false};
  unsigned char b = 0;
  if (RAND_bytes(&b, 1) != 1)
    return Fail(Errorf("random table pick failed: %w", Error::New("secure random source failed")));
  const auto& t = list[b % list.size()];
  return PickedTable{t, t->Hint(), true};
}

Task<Result<std::shared_ptr<RecordConn>>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& cfg) {
  if (auto v = Validate(cfg); !v) co_return Fail(Errorf("invalid config: %w", v.error()));
  if (!cfg.DisableHTTPMask && IsLegacyHTTPMaskMode(cfg.HTTPMaskMode)) {
    // Goes to the raw connection before the other layers exist, since the server strips this
    // header before it decodes anything.
    auto w = co_await httpmask::WriteRandomRequestHeader(*raw, cfg.ServerAddress, cfg.HTTPMaskPathRoot);
    if (!w) co_return Fail(Errorf("write http mask failed: %w", w.error()));
  }
  auto picked = PickClientTable(cfg);
  if (!picked) co_return Fail(picked.error());
  auto seed = ClientAEADSeed(cfg.Key);
  auto layer = buildClientObfs(raw, cfg, picked->table);
  auto psk = DerivePSKDirectionalBases(seed);
  auto rc = RecordConn::New(layer.conn, cfg.AEADMethod, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(Errorf("setup crypto failed: %w", rc.error()));
  auto conn = *rc;

  // From here on a failure closes the connection through the record layer. The returns above leave
  // raw open for the caller.
  auto fail = [&](Error e) -> Result<std::shared_ptr<RecordConn>> {
    (void)conn->Close();
    return Fail(std::move(e));
  };
  X25519Key kp;
  auto pub = kp.Generate();
  if (!pub) co_return fail(Errorf("ecdh generate failed: %w", pub.error()));
  KIPClientHello hello;
  hello.Timestamp = nowUnix();
  hello.UserHash = KIPUserHashFromKey(cfg.Key);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(hello.Nonce.data()), 16) != 1) {
    co_return fail(Errorf("nonce generate failed: %w", Error::New("secure random source failed")));
  }
  hello.ClientPub = *pub;
  hello.Features = kKIPFeaturesAll;
  hello.TableHint = picked->hint;
  hello.HasTableHint = picked->sendHint;
  auto payload = hello.EncodePayload();
  if (auto w = co_await WriteKIPMessage(*conn, KIPTypeClientHello, payload); !w) {
    co_return fail(Errorf("write client hello failed: %w", w.error()));
  }
  auto m = co_await ReadKIPMessage(*conn);
  if (!m) co_return fail(Errorf("read server hello failed: %w", m.error()));
  if (m->Type != KIPTypeServerHello) co_return fail(Errorf("unexpected handshake message: %d", int(m->Type)));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return fail(Errorf("decode server hello failed: %w", sh.error()));
  // The server echoes the nonce, which ties its answer to this hello. The check comes before the
  // key derivation, so an answer to another hello yields no keys.
  if (sh->Nonce != hello.Nonce) co_return fail(Error::New("handshake nonce mismatch"));
  auto secret = kp.Derive(sh->ServerPub);
  if (!secret) co_return fail(Errorf("ecdh failed: %w", secret.error()));
  auto bases = DeriveSessionDirectionalBases(seed, *secret, hello.Nonce);
  // The switch must follow the server hello, which still arrives under the pre-shared keys.
  if (auto r = conn->Rekey(bases.c2s, bases.s2c); !r) co_return fail(Errorf("rekey failed: %w", r.error()));
  co_return conn;
}

// ---- table probing ----

struct ProbeState {
  // Keeps the table alive for the decoder, which is given a bare pointer to it.
  TablePtr table;
  HintDecoder decoder;
  // Everything decoded so far. It is not trimmed, because probeTrial parses from the first byte
  // again at each call.
  std::vector<std::byte> plain;
  explicit ProbeState(TablePtr t) : table(t), decoder(t.get()) {}
};

namespace {

// NeedMore keeps the candidate for the next feed; Fail removes it for good.
enum class Trial { Ok, NeedMore, Fail };

// Whether the decoded uplink bytes begin with a valid client hello under the pre-shared keys.
Trial probeTrial(const ProbeState& s, const std::string& method, const DirectionalBases& psk) {
  std::vector<std::byte> msg;
  size_t off = 0;
  bool first = true;
  uint32_t wantEpoch = 0;
  uint64_t wantSeq = 0;
  std::unique_ptr<EpochAEAD> aead;
  for (;;) {
    if (msg.size() >= 6) {
      if (msg[0] != std::byte('k') || msg[1] != std::byte('i') || msg[2] != std::byte('p')) return Trial::Fail;
      if (uint8_t(msg[3]) != KIPTypeClientHello) return Trial::Fail;
      size_t n = size_t(uint8_t(msg[4])) << 8 | uint8_t(msg[5]);
      if (msg.size() >= 6 + n) {
        auto h = DecodeKIPClientHelloPayload(std::span(msg).subspan(6, n));
        if (!h || !checkSkew(h->Timestamp)) return Trial::Fail;
        return Trial::Ok;
      }
    }
    // Without encryption there are no records and the decoded bytes are the message itself. Once
    // it is complete, the jump back to the top lets the checks there decide.
    if (method == "none") {
      msg.assign(s.plain.begin(), s.plain.end());
      if (msg.size() < 6) return Trial::NeedMore;
      size_t n = size_t(uint8_t(msg[4])) << 8 | uint8_t(msg[5]);
      if (msg.size() < 6 + n && msg[0] == std::byte('k')) return Trial::NeedMore;
      if (msg.size() < 6 + n) return Trial::Fail;
      continue;
    }
    if (s.plain.size() - off < 2) return Trial::NeedMore;
    const auto* p = reinterpret_cast<const uint8_t*>(s.plain.data()) + off;
    size_t L = size_t(p[0]) << 8 | p[1];
    // A record must at least hold its header and tag. This also keeps the size computed for the
    // plaintext below from wrapping.
    if (L < kRecordHeader + kRecordTag) return Trial::Fail;
    // Epoch and sequence are read after this line, when the whole record is known to be present.
    if (s.plain.size() - off - 2 < L) return Trial::NeedMore;
    uint32_t epoch = uint32_t(p[2]) << 24 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5];
    uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = seq << 8 | p[6 + i];
    // The first record may start at any epoch and sequence. After epoch 5, sequence 9, the next
    // must be 5/10 or a later epoch within the jump limit, at any sequence. The lower epoch is
    // ruled out first, so the subtraction cannot wrap.
    if (!first && (epoch < wantEpoch || (epoch == wantEpoch && seq != wantSeq) || epoch - wantEpoch > kMaxEpochJump)) {
      return Trial::Fail;
    }
    if (!aead || aead->Epoch() != epoch) {
      auto a = EpochAEAD::New(method, psk.c2s, epoch);
      if (!a) return Trial::Fail;
      aead = std::move(*a);
    }
    auto cipher = std::span(s.plain).subspan(off + 2 + kRecordHeader, L - kRecordHeader);
    size_t old = msg.size();
    // The plaintext is shorter than the sealed bytes by the tag. It is appended, so a hello split
    // over several records is put together here.
    msg.resize(old + cipher.size() - kRecordTag);
    // A wrong table or a wrong key shows here, as the tag does not match.
    if (!aead->Open(p + 2, cipher, msg.data() + old)) return Trial::Fail;
    first = false;
    wantEpoch = epoch;
    wantSeq = seq + 1;
    off += 2 + L;
  }
}

}  // namespace

// An empty method means chacha20-poly1305. Null tables are skipped, so the candidates may be fewer
// than the list given.
TableProber::TableProber(const ProtocolConfig& cfg, std::vector<TablePtr> tables)
    : seed_(ServerAEADSeed(cfg.Key)), method_(cfg.AEADMethod.empty() ? "chacha20-poly1305" : cfg.AEADMethod) {
  for (auto& t : tables)
    if (t) cands_.push_back(std::make_unique<ProbeState>(std::move(t)));
}

// Defined here because destroying the candidates needs the full ProbeState, which this source file
// declares.
TableProber::~TableProber() = default;

// Takes just the bytes that are new since the last call, as the decoders keep their state in
// between. Returns a table once it is settled, an empty optional while more bytes are needed, and
// an error when no candidate is left.
Result<std::optional<TablePtr>> TableProber::Feed(std::span<const std::byte> raw) {
  auto psk = DerivePSKDirectionalBases(seed_);
  std::erase_if(cands_, [&](const std::unique_ptr<ProbeState>& s) {
    return !s->decoder.Feed(raw, [&](uint8_t v) { s->plain.push_back(std::byte(v)); });
  });
  // A sole survivor wins without a trial. Whether its bytes hold a valid hello is found out later,
  // when the handshake reads the message.
  if (cands_.size() == 1) return std::optional<TablePtr>(cands_[0]->table);
  for (auto it = cands_.begin(); it != cands_.end();) {
    auto t = probeTrial(**it, method_, psk);
    // Candidates stand in configuration order, so the earliest one with a valid hello is taken.
    if (t == Trial::Ok) return std::optional<TablePtr>((*it)->table);
    it = t == Trial::Fail ? cands_.erase(it) : it + 1;
  }
  if (cands_.empty()) return Fail(Error::New("handshake table selection failed"));
  if (cands_.size() == 1) return std::optional<TablePtr>(cands_[0]->table);
  return std::optional<TablePtr>();
}

// ---- server ----

ReplayProtector& ReplayProtector::Global() {
  // One instance for the process and not destroyed, so connections share the nonces seen and can
  // still use it during exit.
  static ReplayProtector& p = *new ReplayProtector();
  return p;
}

bool ReplayProtector::NonceSet::allow(std::chrono::system_clock::time_point now, const std::string& nonce) {
  constexpr auto window = std::chrono::seconds(60);
  std::lock_guard lk(mu);
  // A full sweep runs at most about every 30 seconds unless the set is over its limit, so most
  // calls cost one lookup.
  if (now - lastPrune > window / 2 || m.size() > kMaxEntries) {
    std::erase_if(m, [&](const auto& kv) { return kv.second <= now; });
    lastPrune = now;
    while (m.size() > kMaxEntries) m.erase(m.begin());
  }
  auto it = m.find(nonce);
  // An entry that has expired but was not swept yet counts as absent. A refused repeat returns
  // before the store below and so does not extend the time.
  if (it != m.end() && it->second > now) return false;
  m[nonce] = now + window;
  return true;
}

bool ReplayProtector::Allow(const std::string& userHash, std::chrono::system_clock::time_point now,
                            const std::array<std::byte, 16>& nonce) {
  // A hello without a user hash still gets a set of its own, under a fixed name.
  std::string key = userHash.empty() ? "_" : userHash;
  std::shared_ptr<NonceSet> set;
  {
    // This lock covers the lookup alone. The nonce check runs under the set's own mutex, so users
    // do not wait for each other there.
    std::lock_guard lk(mu_);
    auto it = users_.find(key);
    if (it == users_.end()) {
      // Only holders of the key reach this point, but the table of users still has a bound.
      if (users_.size() >= kMaxUsers) key = "_overflow";
      // Past the bound, new users share the overflow set; try_emplace returns it if it already
      // exists.
      it = users_.try_emplace(key, std::make_shared<NonceSet>()).first;
    }
    set = it->second;
  }
  // The length is passed explicitly because a nonce may contain zero bytes.
  return set->allow(now, std::string(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
}

Task<Result<ServerHandshakeResult>> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& cfg) {
  if (!raw) co_return Fail(Error::New("nil conn"));
  if (auto v = Validate(cfg); !v) co_return Fail(Errorf("invalid config: %w", v.error()));
  // The tunnel carried the hellos already: the connection runs under the session keys.
  if (auto early = httpmask::EarlyHandshakeUserHash(raw)) co_return ServerHandshakeResult{raw, HandshakeDoze{*early}};
  int timeout = cfg.HandshakeTimeoutSeconds > 0 ? cfg.HandshakeTimeoutSeconds : 5;
  (void)raw->SetReadDeadline(Clock::now() + std::chrono::seconds(timeout));
  struct ClearDeadline {
    net::ConnPtr c;
    ~ClearDeadline() { (void)c->SetReadDeadline(net::kNoDeadline); }
  } clear{raw};

  std::vector<std::byte> probe;
  auto readMore = [&]() -> Task<Result<void>> {
    size_t old = probe.size();
    probe.resize(old + kProbeRead);
    auto r = co_await raw->Read(std::span(probe).subspan(old));
    probe.resize(old + (r ? *r : 0));
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  };

  std::vector<std::byte> header;  // a legacy request header consumed in front of the stream
  if (!cfg.DisableHTTPMask && ServerTakesLegacyHTTPMask(cfg.HTTPMaskMode)) {
    while (probe.size() < 4) {
      auto r = co_await readMore();
      if (!r) break;  // the probe below reports the failure with what was read
    }
    if (probe.size() >= 4 && httpmask::LooksLikeHTTPRequestStart(std::span(probe).first(4))) {
      // The header is consumed through a buffered reader over the probe bytes and the socket;
      // what the reader holds behind the header becomes the probe.
      auto pre = std::make_shared<PreBufferedConn>(raw, probe);
      auto br = std::make_shared<net::BufferedConn>(pre);
      auto consumed = co_await httpmask::ConsumeHeader(*br);
      auto rest = [&]() -> Task<std::vector<std::byte>> {
        std::vector<std::byte> out(br->Buffered());
        size_t got = 0;
        while (got < out.size()) {
          auto r = co_await br->Read(std::span(out).subspan(got));
          if (!r || *r == 0) break;
          got += *r;
        }
        out.resize(got);
        auto p = pre->Pending();
        out.insert(out.end(), p.begin(), p.end());
        co_return out;
      };
      auto leftover = co_await rest();
      header.assign(reinterpret_cast<const std::byte*>(consumed.bytes.data()),
                    reinterpret_cast<const std::byte*>(consumed.bytes.data()) + consumed.bytes.size());
      if (consumed.err) {
        auto rec = header;
        rec.insert(rec.end(), leftover.begin(), leftover.end());
        co_return Fail(SuspiciousError(Errorf("invalid http header: %w", *consumed.err), raw, std::move(rec)));
      }
      probe = std::move(leftover);
    }
  }
  // Every byte taken from the client for a replay: the consumed header, then the given bytes.
  auto withHeader = [&](std::vector<std::byte> b) {
    if (header.empty()) return b;
    auto out = header;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };

  auto tables = cfg.TableList();
  if (tables.empty()) co_return Fail(Error::New("no table candidates"));
  if (tables.size() > 255) co_return Fail(Errorf("too many table candidates: %d", tables.size()));
  TablePtr chosen;
  if (tables.size() == 1) {
    chosen = tables[0];
  } else {
    TableProber prober(cfg, tables);
    size_t fed = 0;
    for (;;) {
      auto r = prober.Feed(std::span(probe).subspan(fed));
      fed = probe.size();
      if (!r) co_return Fail(SuspiciousError(r.error(), raw, withHeader(probe)));
      if (*r) {
        chosen = **r;
        break;
      }
      if (probe.size() >= kProbeLimit) {
        co_return Fail(
            SuspiciousError(Errorf("handshake probe exceeded %d bytes", kProbeLimit), raw, withHeader(probe)));
      }
      if (auto m = co_await readMore(); !m) {
        co_return Fail(SuspiciousError(Errorf("handshake probe read failed: %w", m.error()), raw, withHeader(probe)));
      }
    }
  }

  auto pre = std::make_shared<PreBufferedConn>(raw, probe);
  auto layer = buildServerObfs(pre, cfg, chosen, true);
  auto seed = ServerAEADSeed(cfg.Key);
  auto psk = DerivePSKDirectionalBases(seed);
  auto rcr = RecordConn::New(layer.conn, cfg.AEADMethod, psk.s2c, psk.c2s);
  if (!rcr) co_return Fail(Errorf("setup crypto failed: %w", rcr.error()));
  auto rc = *rcr;
  auto suspicious = [&](Error e) -> Error {
    auto rec = layer.uplink->GetBufferedAndRecorded();
    // The uplink records what it read, the replayed probe included; bytes of the probe it has
    // not reached yet were still taken from the client.
    if (rec.size() < probe.size()) rec = probe;
    return SuspiciousError(std::move(e), raw, withHeader(std::move(rec)));
  };

  auto m = co_await ReadKIPMessage(*rc);
  if (!m) co_return Fail(suspicious(Errorf("handshake read failed: %w", m.error())));
  if (m->Type != KIPTypeClientHello)
    co_return Fail(suspicious(Errorf("unexpected handshake message: %d", int(m->Type))));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return Fail(suspicious(Errorf("decode client hello failed: %w", hello.error())));
  if (auto s = checkSkew(hello->Timestamp); !s) co_return Fail(suspicious(s.error()));
  std::string userHash = hexOf(hello->UserHash);
  if (!ReplayProtector::Global().Allow(userHash, std::chrono::system_clock::now(), hello->Nonce)) {
    co_return Fail(suspicious(Error::New("replay")));
  }
  auto settled = resolveClientHelloTable(chosen, tables, *hello);
  if (!settled) co_return Fail(suspicious(Errorf("resolve table hint failed: %w", settled.error())));
  if (*settled != chosen) {
    if (!layer.directional) co_return Fail(suspicious(Error::New("switch downlink writer failed")));
    auto w = downlinkStream(pre, *settled, settled->get(), cfg);
    layer.directional->SetWriter(w ? w : layer.directional->Reader());
  }
  X25519Key kp;
  auto pub = kp.Generate();
  if (!pub) co_return Fail(suspicious(Errorf("ecdh generate failed: %w", pub.error())));
  auto secret = kp.Derive(hello->ClientPub);
  if (!secret) co_return Fail(suspicious(Errorf("ecdh failed: %w", secret.error())));
  auto bases = DeriveSessionDirectionalBases(seed, *secret, hello->Nonce);
  KIPServerHello sh;
  sh.Nonce = hello->Nonce;
  sh.ServerPub = *pub;
  sh.SelectedFeats = hello->Features & kKIPFeaturesAll;
  auto payload = sh.EncodePayload();
  if (auto w = co_await WriteKIPMessage(*rc, KIPTypeServerHello, payload); !w) {
    co_return Fail(suspicious(Errorf("write server hello failed: %w", w.error())));
  }
  if (auto r = rc->Rekey(bases.s2c, bases.c2s); !r) co_return Fail(suspicious(Errorf("rekey failed: %w", r.error())));
  layer.uplink->StopRecording();
  co_return ServerHandshakeResult{rc, HandshakeDoze{userHash}};
}

// Reads up to the message that opens the session and leaves the data behind it on the connection.
// The doze may be null; the user hash is then not filled in.
Task<Result<ServerSession>> ReadServerSession(net::ConnPtr conn, const HandshakeDoze* doze) {
  if (!conn) co_return Fail(Error::New("nil conn"));
  for (;;) {
    auto m = co_await ReadKIPMessage(*conn);
    if (!m) co_return Fail(m.error());
    // Ignored messages may come in any number before the opening one; their payload is already
    // consumed by the read.
    if (m->Type == KIPTypeIgnored) continue;
    ServerSession s;
    s.Conn = conn;
    if (doze) s.UserHash = doze->UserHash;
    switch (m->Type) {
      case KIPTypeOpenTCP: {
        std::span<const std::byte> b(m->Payload);
        auto a = DecodeAddress(b);
        if (!a) co_return Fail(Errorf("decode target address failed: %w", a.error()));
        s.Type = SessionType::TCP;
        s.Target = std::move(*a);
        co_return s;
      }
      // Multiplexing and UoT name no target here, so Target stays unset and a payload is not
      // looked at.
      case KIPTypeStartMux: s.Type = SessionType::Multiplex; co_return s;
      case KIPTypeStartUoT: s.Type = SessionType::UoT; co_return s;
      default: co_return Fail(Errorf("unknown kip message: %d", int(m->Type)));
    }
  }
}

}  // namespace vantorel::sudoku
