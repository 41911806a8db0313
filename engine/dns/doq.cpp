/*
 * Sends DNS queries over one shared QUIC connection and brings it back when it fails. A query
 * passes from ExchangeContext to exchangeQUIC, takes a counted lease on a connection, opens its
 * own stream, writes one framed message, ends its sending side and reads one framed answer. The
 * connection pointer is guarded by connMu_, the settings by quicConfigGuard_, and openMu_ orders
 * the dials; neither of the first two is held across an await. The lease must live as long as the
 * stream is in use, since the count decides when a replaced connection may close.
 */
#include "dns/doq.h"

#include <atomic>

#include "common/asio.h"
#include "common/buf/buffer.h"
#include "common/log/log.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "component/ca/config.h"
#include "dns/util.h"

namespace vantorel::dns {

using namespace std::chrono_literals;

namespace {

constexpr auto kKeepAlive = 20s;
constexpr size_t kTokenServers = 1, kTokensPerServer = 10;
constexpr size_t kMaxMsg = 65535;

// Allocated once and not freed, so the reference stays valid even for code running during static
// destruction.
const Error& errShortAnswer() {
  static const Error& e = *new Error(Error::New("dns: answer shorter than its length"));
  return e;
}

}  // namespace

// Only code 0 counts at either layer: a peer's close with application code 1 falls through to the
// last line, yields false and goes to the caller without a retry.
bool isQUICRetryError(const Error& err) {
  if (const auto* app = err.As<quic::ApplicationError>(); app && app->Code == 0) return true;
  if (const auto* tr = err.As<quic::TransportError>(); tr && tr->Code == 0) return true;
  return err.Is(quic::ErrIdleTimeout()) || err.Is(quic::ErrStatelessReset()) || err.Is(quic::Err0RTTRejected());
}

asio::any_io_executor dnsQUICExecutor(const asio::any_io_executor& caller) {
  auto& rt = Runtime::Default();
  return rt.Owns(caller) ? caller : rt.Next();
}

quic::ConfigPtr newDNSQUICConfig() {
  auto c = std::make_shared<quic::Config>();
  c->KeepAlivePeriod = kKeepAlive;
  c->TokenStore = quic::NewLRUTokenStore(kTokenServers, kTokensPerServer);
  return c;
}

// Copies instead of changing the settings in place, because a dial under way may still hold the
// old pointer.
quic::ConfigPtr withFreshTokenStore(const quic::ConfigPtr& c) {
  auto copy = std::make_shared<quic::Config>(*c);
  copy->TokenStore = quic::NewLRUTokenStore(kTokenServers, kTokensPerServer);
  return copy;
}

Result<std::vector<uint8_t>> doqFrame(std::span<const uint8_t> msg) {
  if (msg.size() > kMaxMsg) return Fail(Error::New("dns: message too large"));
  std::vector<uint8_t> out(2 + msg.size());
  // High byte first: a 300-byte message gets the prefix 0x01 0x2C and a frame of 302 bytes. The
  // size check above keeps the length within these two bytes.
  out[0] = uint8_t(msg.size() >> 8);
  out[1] = uint8_t(msg.size());
  std::copy(msg.begin(), msg.end(), out.begin() + 2);
  return out;
}

Task<Result<Msg>> doqReadMsg(net::Conn& stream, const std::string& addr) {
  // Room for the largest length two bytes can express, so the want computed below cannot exceed
  // the buffer.
  auto b = buf::NewSize(2 + kMaxMsg);  // pooled; handed back on every way out
  auto data = b.Raw();
  size_t have = 0, want = 2;
  std::optional<Error> readErr;
  while (have < want) {
    // Asks for no more than is still wanted. The first reads therefore stop at the prefix, even if
    // it arrives one byte at a time, and no body byte is taken before its length is known.
    std::span<std::byte> into(data + have, want - have);
    auto n = co_await stream.Read(into);
    if (!n) {
      readErr = n.error();
      break;
    }
    have += *n;
    if (have == 2 && want == 2) {
      // Bytes 0x01 0x2C give 300, so want becomes 302 and the loop goes on for the body. A zero
      // length leaves want at 2, which ends the loop and hands Unpack an empty message.
      want = 2 + ((size_t(uint8_t(data[0])) << 8) | size_t(uint8_t(data[1])));
    }
  }
  // Nothing arrived at all: the read error is wrapped rather than replaced, so that
  // isQUICRetryError can still recognise a closed connection in it.
  if (readErr && have == 0) co_return Fail(Errorf("reading response from %s: %w", addr, *readErr));
  if (have < want) {
    // The stream ended (or failed) inside the message.
    Error cause = readErr && !readErr->Is(net::ErrEOF()) ? *readErr : errShortAnswer();
    co_return Fail(Errorf("unpacking response from %s: %w", addr, cause));
  }
  Msg m;
  if (const char* err = m.Unpack({reinterpret_cast<const uint8_t*>(data) + 2, want - 2})) {
    co_return Fail(Errorf("unpacking response from %s: %s", addr, err));
  }
  co_return m;
}

// A connection and the queries on it. A connection that another replaced closes with code 0 when
// its last query ends, so that it does not keep the server busy with keep-alives.
struct dnsOverQUIC::conn {
  explicit conn(quic::ConnectionPtr c) : c(std::move(c)) {}
  quic::ConnectionPtr c;
  std::atomic<int> queries{0};
  std::atomic<bool> replaced{false};

  void enter() { queries.fetch_add(1); }
  // leave lowers the count and then reads the flag, while replace sets the flag and then reads the
  // count. With these sequentially consistent atomics at least one of them sees the other's
  // change, so an unused replaced connection is not left open; swapping either order would lose
  // that.
  void leave() {
    if (queries.fetch_sub(1) == 1 && replaced.load()) (void)c->CloseWithError(kDoQNoError, "");
  }
  void replace() {
    replaced = true;
    if (queries.load() == 0) (void)c->CloseWithError(kDoQNoError, "");
  }
};

dnsOverQUIC::lease::lease(connPtr c) : c_(std::move(c)) { c_->enter(); }
// Gives up the old hold before taking the new one. The moved-from lease is left empty, so its
// destructor does not lower the count a second time.
dnsOverQUIC::lease& dnsOverQUIC::lease::operator=(lease&& o) noexcept {
  if (this != &o) {
    if (c_) c_->leave();
    c_ = std::move(o.c_);
  }
  return *this;
}
dnsOverQUIC::lease::~lease() {
  if (c_) c_->leave();
}

dnsOverQUIC::dnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skipCertVerify)
    : addr_(std::move(addr)),
      dialer_(std::move(dialer)),
      skipCertVerify_(skipCertVerify),
      quicConfig_(newDNSQUICConfig()) {}

dnsOverQUIC::~dnsOverQUIC() { (void)Close(); }

quic::ConfigPtr dnsOverQUIC::getQUICConfig() const {
  std::lock_guard lk(quicConfigGuard_);
  return quicConfig_;
}

void dnsOverQUIC::resetQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  quicConfig_ = withFreshTokenStore(quicConfig_);
}

void dnsOverQUIC::ResetConnection() { closeConnWithError(std::nullopt); }

Result<void> dnsOverQUIC::Close() {
  std::unique_lock lk(connMu_);
  if (!conn_) return {};
  return conn_->c->CloseWithError(kDoQNoError, "");
}

// Takes the pointer out under the lock and closes outside it. Of several queries failing together,
// one gets the connection and the others find null and return.
void dnsOverQUIC::closeConnWithError(const std::optional<Error>& err) {
  connPtr c;
  {
    std::unique_lock lk(connMu_);
    c = std::move(conn_);
    conn_.reset();
  }
  if (!c) return;
  // Rejected early data also discards the stored tokens, so the next dial starts with an empty
  // store.
  if (err && err->Is(quic::Err0RTTRejected())) resetQUICConfig();
  auto r = c->c->CloseWithError(err ? kDoQInternalError : kDoQNoError, "");
  if (!r) log::Errorln("failed to close the conn: %v", r.error());
}

Task<Result<Msg>> dnsOverQUIC::ExchangeContext(const Context& ctx, const Msg& m) {
  // The wire carries ID 0 (RFC 9250 section 4.2.1); the caller sees its own ID again.
  Msg q = m;
  q.Hdr.Id = 0;
  bool hadConn;
  {
    std::shared_lock lk(connMu_);
    hadConn = conn_ != nullptr;
  }
  auto r = co_await exchangeQUIC(ctx, q);
  // Retries only if a shared connection existed beforehand, since that one may have gone stale; a
  // failure of a first connection is final. Dropping the connection before each retry makes
  // exchangeQUIC dial again, for three attempts at most.
  for (int retries = 0; hadConn && !r && isQUICRetryError(r.error()) && retries < 2; ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to %v", r.error());
    closeConnWithError(r.error());
    r = co_await exchangeQUIC(ctx, q);
  }
  if (!r) {
    closeConnWithError(r.error());
    co_return r;
  }
  r->Hdr.Id = m.Hdr.Id;
  co_return r;
}

Task<Result<Msg>> dnsOverQUIC::exchangeQUIC(const Context& ctx, const Msg& q) {
  auto got = co_await getConnection(ctx, true);
  if (!got) co_return Fail(got.error());
  lease c = std::move(*got);
  std::vector<uint8_t> wire;
  if (const char* err = q.Pack(wire)) co_return Fail(Errorf("failed to pack DNS message for DoQ: %s", err));
  auto framed = doqFrame(wire);
  if (!framed) co_return Fail(Errorf("failed to pack DNS message for DoQ: %w", framed.error()));
  auto s = co_await openStream(ctx, c);
  if (!s) co_return Fail(s.error());
  quic::StreamPtr stream = *s;
  // Declared after the lease, so destroyed before it: the stream is closed before the lease's end
  // can close a replaced connection.
  struct closing {
    quic::StreamPtr s;
    ~closing() { (void)s->Close(); }
  } guard{stream};
  std::span<const std::byte> out = std::as_bytes(std::span(*framed));
  auto w = co_await stream->Write(out);
  if (!w) co_return Fail(Errorf("failed to write to a QUIC stream: %w", w.error()));
  // Ends only the sending side, which tells the server that the query is complete; the answer is
  // still read from the same stream.
  if (auto cw = stream->CloseWrite(); !cw) co_return Fail(Errorf("failed to write to a QUIC stream: %w", cw.error()));
  std::string addr = Address();
  co_return co_await doqReadMsg(*stream, addr);
}

Task<Result<dnsOverQUIC::lease>> dnsOverQUIC::getConnection(const Context& ctx, bool useShared) {
  {
    std::shared_lock lk(connMu_);
    // The lease is counted while connMu_ is held shared. store needs it exclusively, so it cannot
    // replace the connection between the lookup and the count.
    if (conn_ && useShared) co_return lease(conn_);
    if (conn_ && !useShared) (void)conn_->c->CloseWithError(kDoQNoError, "");
  }
  // Held across the whole dial, so dials run one after another, while queries that find a shared
  // connection do not wait here.
  co_await openMu_.Lock();
  struct unlocking {
    net::AsyncMutex& m;
    ~unlocking() { m.Unlock(); }
  } unlock{openMu_};
  auto opened = co_await openConnection(ctx);
  if (!opened) co_return Fail(opened.error());
  auto c = std::make_shared<conn>(*opened);
  lease l(c);  // counted before it is shared, so that a replacement cannot close it under us
  store(std::move(c));
  co_return l;
}

void dnsOverQUIC::store(connPtr c) {
  connPtr old;
  {
    std::unique_lock lk(connMu_);
    old = std::exchange(conn_, std::move(c));
  }
  if (old) old->replace();
}

// Takes the caller's lease by reference: after a replacement the caller holds the new connection,
// which must stay counted until the answer is read.
Task<Result<quic::StreamPtr>> dnsOverQUIC::openStream(const Context& ctx, lease& c) {
  auto [sctx, cancel] = WithCancel(ctx);
  struct cancelling {
    CancelFunc f;
    ~cancelling() { f(); }
  } done{cancel};
  auto s = co_await c->c->OpenStreamSync(sctx);
  if (s) co_return s;
  // The connection is broken: replace it and open the stream on the new one.
  auto fresh = co_await getConnection(ctx, false);
  if (!fresh) co_return Fail(fresh.error());
  c = std::move(*fresh);
  co_return co_await c->c->OpenStreamSync(sctx);
}

Task<Result<quic::ConnectionPtr>> dnsOverQUIC::openConnection(const Context& ctx) {
  // Needs the object to be owned by a shared_ptr, as newDoQ makes it; otherwise shared_from_this
  // throws.
  auto self = shared_from_this();
  auto here = co_await asio::this_coro::executor;
  auto there = dnsQUICExecutor(here);
  if (there == here) co_return co_await dial(self, ctx);
  co_return co_await net::RunOnOutlivingCaller(there, dial(self, ctx));
}

// self and ctx are taken by value so that the coroutine's own frame keeps them while it runs on
// another executor.
Task<Result<quic::ConnectionPtr>> dnsOverQUIC::dial(std::shared_ptr<dnsOverQUIC> self, Context ctx) {
  const std::string& addr = self->addr_;
  const tunnel::DNSDialerPtr& dialer = self->dialer_;
  // Dialing UDP resolves the server and lets the dialer choose the path; only the address is kept.
  std::string network = "udp";
  auto probe = co_await dialer->DialContext(ctx, network, addr);
  if (!probe) co_return Fail(Errorf("failed to open a QUIC connection: %w", probe.error()));
  std::string remote = (*probe)->RemoteAddr().String();
  (void)(*probe)->Close();
  std::string splitErr;
  auto hp = SplitHostPort(remote, &splitErr);
  if (!hp) co_return Fail(Error::New(splitErr));
  auto ap = AddrPort::Parse(remote);
  if (!ap) co_return Fail(Errorf("invalid address %s", remote));
  auto target = NetAddr::Udp(*ap);

  auto pc = co_await dialer->ListenPacket(ctx, network, remote);
  if (!pc) co_return Fail(pc.error());
  net::PacketConnPtr sock = *pc;
  // Once the packet socket is open, error exits go through this helper, which closes it.
  auto fail = [&](const Error& e) -> Result<quic::ConnectionPtr> {
    (void)sock->Close();
    return Fail(e);
  };

  // The name for TLS comes from the configured address, not from the resolved remote one, so the
  // certificate is matched against the host the user named.
  auto server = SplitHostPort(addr, &splitErr);
  if (!server) co_return fail(Error::New(splitErr));
  auto base = std::make_shared<ca::TLSConfig>();
  base->ServerName = server->host;
  base->InsecureSkipVerify = self->skipCertVerify_;
  base->NextProtos = {"doq"};
  ca::Option opt;
  opt.TLSConfig = base;
  auto full = ca::GetTLSConfig(opt);
  if (!full) co_return fail(full.error());
  auto tlsCfg = std::make_shared<tls::Config>();
  tlsCfg->Base = **full;
  // QUIC is defined on TLS 1.3 and cannot use an older version.
  tlsCfg->MinVersion = tls::kVersionTLS13;
  tlsCfg->QUIC = true;

  quic::ConfigPtr quicCfg = self->getQUICConfig();
  auto dialed = co_await quic::Dial(ctx, sock, true, target, tlsCfg, quicCfg, false);
  if (!dialed) co_return fail(Errorf("opening quic connection to %s: %w", addr, dialed.error()));
  co_return *dialed;
}

std::shared_ptr<dnsOverQUIC> newDoQ(const std::string& addr, resolver::ResolverPtr r,
                                    const std::map<std::string, std::string>& params,
                                    constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName) {
  auto it = params.find("skip-cert-verify");
  // Only the exact text "true" turns verification off; a missing key, "1" or "True" leaves it on.
  bool skip = it != params.end() && it->second == "true";
  return std::make_shared<dnsOverQUIC>(addr, tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName),
                                       skip);
}

}  // namespace vantorel::dns
