#include "protocol/sudoku/early.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/asio.h"
#include "protocol/sudoku/handshake_internal.h"

namespace vantorel::sudoku {

namespace {

// An in-memory connection: reads serve the given bytes, then end of stream; writes collect.
class EarlyMemoryConn final : public net::Conn {
 public:
  // in is kept as a view, not copied, so the bytes must outlive the connection. With hasReader
  // false, a read reports a closed connection instead of end of stream.
  EarlyMemoryConn(asio::any_io_executor ex, std::span<const std::byte> in, bool hasReader)
      : ex_(std::move(ex)), in_(in), hasReader_(hasReader) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!hasReader_) co_return Fail(net::ErrClosed());
    // Drained input ends the stream, so a truncated hello makes the handshake code fail rather
    // than wait for more.
    if (in_.empty()) co_return Fail(net::ErrEOF());
    size_t n = std::min(b.size(), in_.size());
    std::memcpy(b.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    out_.insert(out_.end(), b.begin(), b.end());
    co_return b.size();
  }
  // Close and the deadlines do nothing, as no operation here ever waits. Bytes already written
  // stay available to TakeWritten.
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {"local", {}, "local", 0}; }
  NetAddr RemoteAddr() const override { return {"remote", {}, "remote", 0}; }
  Result<void> SetDeadline(net::TimePoint) override { return {}; }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  // Moves the buffer out, so take it once, after the last write.
  std::vector<std::byte> TakeWritten() { return std::move(out_); }

 private:
  asio::any_io_executor ex_;
  std::span<const std::byte> in_;
  bool hasReader_;
  std::vector<std::byte> out_;
};

// The obfuscation builders read only the padding bounds and the downlink setting.
ProtocolConfig obfsConfigOf(const EarlyCodecConfig& c) {
  ProtocolConfig p;
  p.EnablePureDownlink = c.EnablePureDownlink;
  p.PaddingMin = c.PaddingMin;
  p.PaddingMax = c.PaddingMax;
  return p;
}

net::ConnPtr earlyClientObfs(net::ConnPtr raw, const EarlyCodecConfig& c, const TablePtr& table) {
  return internal::buildClientObfs(std::move(raw), obfsConfigOf(c), table).conn;
}

// The server side never records: nothing read here goes to a fallback.
net::ConnPtr earlyServerObfs(net::ConnPtr raw, const EarlyCodecConfig& c, const TablePtr& table) {
  return internal::buildServerObfs(std::move(raw), obfsConfigOf(c), table, false).conn;
}

// The pre-shared bases, wiped when they go.
struct PSKBases {
  DirectionalBases b;
  explicit PSKBases(std::string_view seed) : b(DerivePSKDirectionalBases(seed)) {}
  // Not copyable, so no second copy of the bases can escape the wipe in the destructor.
  PSKBases(const PSKBases&) = delete;
  PSKBases& operator=(const PSKBases&) = delete;
  // A plain memset on a dying object may be dropped by the optimizer; OPENSSL_cleanse is not.
  ~PSKBases() { OPENSSL_cleanse(&b, sizeof b); }
};

// One complete attempt with one candidate table. It returns a state only when the answer is fully
// built; any error lets ProcessEarlyClientPayload move on to the next table.
Task<Result<std::shared_ptr<EarlyServerState>>> processForTable(const EarlyCodecConfig& cfg,
                                                                const EarlyReplayCheck& allow,
                                                                const std::vector<TablePtr>& tables,
                                                                const TablePtr& table,
                                                                std::span<const std::byte> request) {
  auto ex = co_await asio::this_coro::executor;
  PSKBases psk(cfg.PSK);
  auto in = std::make_shared<EarlyMemoryConn>(ex, request, true);
  // The server passes s2c before c2s and the client passes them the other way round, so the two
  // ends pair up. Swapping them on one side only would leave the peers unable to read each other.
  auto rc = RecordConn::New(earlyServerObfs(in, cfg, table), cfg.AEAD, psk.b.s2c, psk.b.c2s);
  if (!rc) co_return Fail(rc.error());
  auto m = co_await ReadKIPMessage(**rc);
  if (!m) co_return Fail(m.error());
  if (m->Type != KIPTypeClientHello) co_return Fail(Errorf("unexpected handshake message: %d", int(m->Type)));
  auto hello = DecodeKIPClientHelloPayload(m->Payload);
  if (!hello) co_return Fail(hello.error());
  // The timestamp is checked before the replay test, so a hello outside the accepted skew never
  // reaches allow.
  if (auto s = internal::checkSkew(hello->Timestamp); !s) co_return Fail(s.error());
  auto st = std::make_shared<EarlyServerState>();
  st->UserHash = internal::hexOf(hello->UserHash);
  // Runs only for a hello that decoded and passed the time check, so garbage requests don't reach
  // the callback. An empty allow skips the test.
  if (allow && !allow(st->UserHash, hello->Nonce, std::chrono::system_clock::now())) {
    co_return Fail(Error::New("replay detected"));
  }
  // The hello may settle on a table other than the one it was decoded with. The answer below and
  // the later session both use the settled one.
  auto settled = internal::resolveClientHelloTable(table, tables, *hello);
  if (!settled) co_return Fail(Errorf("resolve table hint failed: %w", settled.error()));
  // A fresh key pair for each attempt, and it lives no longer than this call.
  internal::X25519Key kp;
  auto pub = kp.Generate();
  if (!pub) co_return Fail(Errorf("ecdh generate failed: %w", pub.error()));
  auto secret = kp.Derive(hello->ClientPub);
  if (!secret) co_return Fail(Errorf("ecdh failed: %w", secret.error()));
  // Both peers feed in the same three values: the seed, the shared secret and the client's nonce.
  // That is why the client reaches identical bases without them being sent.
  auto bases = DeriveSessionDirectionalBases(cfg.PSK, *secret, hello->Nonce);
  OPENSSL_cleanse(secret->data(), secret->size());
  st->sessionC2S = bases.c2s;
  st->sessionS2C = bases.s2c;
  // Clears the local copy; the copies in st are wiped by its own destructor.
  OPENSSL_cleanse(&bases, sizeof bases);

  KIPServerHello sh;
  // Echoed so that ProcessResponse can tie this answer to the hello it sent.
  sh.Nonce = hello->Nonce;
  sh.ServerPub = *pub;
  // The mask keeps only the features that were both requested by the client and known here.
  sh.SelectedFeats = hello->Features & kKIPFeaturesAll;
  auto out = std::make_shared<EarlyMemoryConn>(ex, std::span<const std::byte>(), false);
  // Still under the pre-shared bases: the client can't derive the session ones until it has read
  // ServerPub from this message.
  auto wc = RecordConn::New(earlyServerObfs(out, cfg, *settled), cfg.AEAD, psk.b.s2c, psk.b.c2s);
  if (!wc) co_return Fail(Errorf("server early crypto setup failed: %w", wc.error()));
  if (auto w = co_await WriteKIPMessage(**wc, KIPTypeServerHello, sh.EncodePayload()); !w) {
    co_return Fail(Errorf("write early server hello failed: %w", w.error()));
  }
  st->ResponsePayload = out->TakeWritten();
  // The state keeps its own configuration and table because WrapConn is called after this
  // coroutine has finished.
  st->cfg = cfg;
  st->table = *settled;
  co_return st;
}

// Forwards to a shared EarlyClientState, which it keeps alive. HandleResponse has to succeed
// before WrapConn will accept a connection.
class ClientHook final : public httpmask::ClientEarlyHandshake {
 public:
  explicit ClientHook(std::shared_ptr<EarlyClientState> s) : s_(std::move(s)) {}
  httpmask::Bytes RequestPayload() const override { return s_->RequestPayload; }
  Task<Result<void>> HandleResponse(httpmask::Bytes payload) override {
    return s_->ProcessResponse(std::move(payload));
  }
  bool Ready() const override { return s_->Ready(); }
  Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c) override { return s_->WrapConn(std::move(c)); }

 private:
  std::shared_ptr<EarlyClientState> s_;
};

class PreparedHook final : public httpmask::PreparedServerEarlyHandshake {
 public:
  explicit PreparedHook(std::shared_ptr<EarlyServerState> s) : s_(std::move(s)) {}
  httpmask::Bytes ResponsePayload() const override { return s_->ResponsePayload; }
  Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c) override { return s_->WrapConn(std::move(c)); }
  std::string UserHash() const override { return s_->UserHash; }

 private:
  std::shared_ptr<EarlyServerState> s_;
};

Task<Result<httpmask::PreparedServerEarlyHandshakePtr>> prepareEarly(EarlyCodecConfig cfg, std::vector<TablePtr> tables,
                                                                     httpmask::Bytes request) {
  EarlyReplayCheck allow = [](const std::string& userHash, const std::array<std::byte, 16>& nonce,
                              std::chrono::system_clock::time_point now) {
    return ReplayProtector::Global().Allow(userHash, now, nonce);
  };
  auto st = co_await ProcessEarlyClientPayload(std::move(cfg), std::move(allow), std::move(tables), std::move(request));
  if (!st) co_return Fail(st.error());
  co_return httpmask::PreparedServerEarlyHandshakePtr(std::make_shared<PreparedHook>(std::move(*st)));
}

}  // namespace

EarlyClientState::EarlyClientState() = default;

EarlyClientState::~EarlyClientState() {
  OPENSSL_cleanse(sessionC2S_.data(), sessionC2S_.size());
  OPENSSL_cleanse(sessionS2C_.data(), sessionS2C_.size());
}

// Builds the whole request up front, so a returned state always has its RequestPayload ready to
// send. The table used here is kept for reading the answer and for the session.
Task<Result<std::shared_ptr<EarlyClientState>>> EarlyClientState::New(EarlyCodecConfig cfg, TablePtr table,
                                                                      uint32_t tableHint, bool hasTableHint,
                                                                      std::array<std::byte, 8> userHash,
                                                                      uint32_t features) {
  if (!table) co_return Fail(Error::New("nil table"));
  auto st = std::make_shared<EarlyClientState>();
  // Kept in the state because ProcessResponse needs the private half to use the server's public
  // key.
  st->ephemeral_ = std::make_unique<internal::X25519Key>();
  auto pub = st->ephemeral_->Generate();
  if (!pub) co_return Fail(Errorf("ecdh generate failed: %w", pub.error()));
  // RAND_bytes returns 1 only on success. Any other result must stop here, or the hello would go
  // out with a nonce that isn't random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(st->nonce_.data()), int(st->nonce_.size())) != 1) {
    co_return Fail(Errorf("nonce generate failed: %w", Error::New("secure random source failed")));
  }
  KIPClientHello hello;
  hello.Timestamp = internal::nowUnix();
  hello.UserHash = userHash;
  hello.Nonce = st->nonce_;
  hello.ClientPub = *pub;
  hello.Features = features;
  hello.TableHint = tableHint;
  hello.HasTableHint = hasTableHint;

  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<EarlyMemoryConn>(ex, std::span<const std::byte>(), false);
  PSKBases psk(cfg.PSK);
  auto rc = RecordConn::New(earlyClientObfs(out, cfg, table), cfg.AEAD, psk.b.c2s, psk.b.s2c);
  if (!rc) co_return Fail(Errorf("client early crypto setup failed: %w", rc.error()));
  if (auto w = co_await WriteKIPMessage(**rc, KIPTypeClientHello, hello.EncodePayload()); !w) {
    co_return Fail(Errorf("write early client hello failed: %w", w.error()));
  }
  st->RequestPayload = out->TakeWritten();
  // Moved last: the connection setup above still reads cfg and table.
  st->cfg_ = std::move(cfg);
  st->table_ = std::move(table);
  co_return st;
}

// Reads the server's answer with the same table and pre-shared bases as the request, then derives
// the session bases. A failure at any step leaves the state not ready.
Task<Result<void>> EarlyClientState::ProcessResponse(std::vector<std::byte> response) {
  auto ex = co_await asio::this_coro::executor;
  // The connection only views response, which works because the by-value parameter lives in the
  // coroutine frame until the end.
  auto in = std::make_shared<EarlyMemoryConn>(ex, response, true);
  PSKBases psk(cfg_.PSK);
  auto rc = RecordConn::New(earlyClientObfs(in, cfg_, table_), cfg_.AEAD, psk.b.c2s, psk.b.s2c);
  if (!rc) co_return Fail(Errorf("client early crypto setup failed: %w", rc.error()));
  auto m = co_await ReadKIPMessage(**rc);
  if (!m) co_return Fail(Errorf("read early server hello failed: %w", m.error()));
  if (m->Type != KIPTypeServerHello) co_return Fail(Errorf("unexpected early handshake message: %d", int(m->Type)));
  auto sh = DecodeKIPServerHelloPayload(m->Payload);
  if (!sh) co_return Fail(Errorf("decode early server hello failed: %w", sh.error()));
  // Ties the answer to this hello: one recorded from another handshake carries a different nonce
  // and is refused. CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(sh->Nonce.data(), nonce_.data(), nonce_.size()) != 0) {
    co_return Fail(Error::New("early handshake nonce mismatch"));
  }
  auto secret = ephemeral_->Derive(sh->ServerPub);
  if (!secret) co_return Fail(Errorf("ecdh failed: %w", secret.error()));
  auto bases = DeriveSessionDirectionalBases(cfg_.PSK, *secret, nonce_);
  OPENSSL_cleanse(secret->data(), secret->size());
  sessionC2S_ = bases.c2s;
  sessionS2C_ = bases.s2c;
  OPENSSL_cleanse(&bases, sizeof bases);
  // Set only after both bases are stored, since WrapConn relies on this flag to know they are
  // usable.
  responseSet_ = true;
  co_return Result<void>{};
}

Task<Result<net::ConnPtr>> EarlyClientState::WrapConn(net::ConnPtr c) const {
  if (!responseSet_) co_return Fail(Error::New("early handshake not completed"));
  if (!c) co_return Fail(Error::New("nil conn"));
  // Session bases replace the pre-shared ones here, in the client's order: c2s first.
  auto rc = RecordConn::New(earlyClientObfs(c, cfg_, table_), cfg_.AEAD, sessionC2S_, sessionS2C_);
  if (!rc) co_return Fail(Errorf("setup client session crypto failed: %w", rc.error()));
  co_return net::ConnPtr(std::move(*rc));
}

EarlyServerState::~EarlyServerState() {
  OPENSSL_cleanse(sessionC2S.data(), sessionC2S.size());
  OPENSSL_cleanse(sessionS2C.data(), sessionS2C.size());
}

// Needs no readiness check like the client's, because processForTable hands out a state only after
// its bases, cfg and table are set.
Task<Result<net::ConnPtr>> EarlyServerState::WrapConn(net::ConnPtr c) const {
  if (!c) co_return Fail(Error::New("nil conn"));
  auto rc = RecordConn::New(earlyServerObfs(c, cfg, table), cfg.AEAD, sessionS2C, sessionC2S);
  if (!rc) co_return Fail(Errorf("setup server session crypto failed: %w", rc.error()));
  co_return net::ConnPtr(std::move(*rc));
}

Task<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, EarlyReplayCheck allow,
                                                                          std::vector<TablePtr> tables,
                                                                          std::vector<std::byte> request) {
  if (request.empty()) co_return Fail(Error::New("empty early payload"));
  if (tables.empty()) co_return Fail(Error::New("no tables configured"));
  std::optional<Error> first;
  for (const auto& t : tables) {
    if (!t) continue;
    auto r = co_await processForTable(cfg, allow, tables, t, request);
    if (r) co_return r;
    if (!first) first = r.error();
  }
  co_return Fail(first ? *first : Error::New("no tables configured"));
}

Task<Result<httpmask::ClientEarlyHandshakePtr>> NewHTTPMaskClientEarlyHandshake(EarlyCodecConfig cfg, TablePtr table,
                                                                                uint32_t tableHint, bool hasTableHint,
                                                                                std::array<std::byte, 8> userHash,
                                                                                uint32_t features) {
  auto st =
      co_await EarlyClientState::New(std::move(cfg), std::move(table), tableHint, hasTableHint, userHash, features);
  if (!st) co_return Fail(st.error());
  co_return httpmask::ClientEarlyHandshakePtr(std::make_shared<ClientHook>(std::move(*st)));
}

Task<Result<httpmask::ClientEarlyHandshakePtr>> NewClientHTTPMaskEarlyHandshake(const ProtocolConfig& cfg) {
  auto picked = PickClientTable(cfg);
  if (!picked) co_return Fail(picked.error());
  EarlyCodecConfig ec{ClientAEADSeed(cfg.Key), cfg.AEADMethod, cfg.EnablePureDownlink, cfg.PaddingMin, cfg.PaddingMax};
  co_return co_await NewHTTPMaskClientEarlyHandshake(std::move(ec), picked->table, picked->hint, picked->sendHint,
                                                     KIPUserHashFromKey(cfg.Key), kKIPFeaturesAll);
}

httpmask::TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(const ProtocolConfig& cfg) {
  auto ec = std::make_shared<const EarlyCodecConfig>(EarlyCodecConfig{
      ServerAEADSeed(cfg.Key), cfg.AEADMethod, cfg.EnablePureDownlink, cfg.PaddingMin, cfg.PaddingMax});
  auto tables = std::make_shared<const std::vector<TablePtr>>(cfg.TableList());
  // The coroutine gets its own copies: the hook may be called again while one runs.
  return [ec, tables](httpmask::Bytes request) -> Task<Result<httpmask::PreparedServerEarlyHandshakePtr>> {
    return prepareEarly(*ec, *tables, std::move(request));
  };
}

}  // namespace vantorel::sudoku
