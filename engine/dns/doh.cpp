/*
 * Sends DNS messages over HTTP: a packed query travels as base64 in the request target, and the
 * response body is unpacked and matched against the question. An exchange takes the shared HTTP
 * client, creating it on first use, and replaces it when a failure suggests its connections are
 * bad. Creating a client means choosing a transport: plain HTTP for an http URL, otherwise HTTP/3
 * if it is enabled and its probe succeeds, else HTTP over TLS. Concurrent queries share one client
 * and one QUIC configuration, so creation is serialised and callers hold their own reference to
 * the client.
 */
#include "dns/doh.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/log/log.h"
#include "common/net/conn.h"
#include "common/net/waiters.h"
#include "common/text/strings.h"
#include "component/ca/config.h"
#include "dns/doh_h3.h"
#include "dns/doh_transport.h"
#include "dns/doq.h"
#include "dns/util.h"
#include "tunnel/dns_dialer.h"

namespace vantorel::dns {
namespace dohdetail {

std::string base64(std::span<const uint8_t> in, bool urlSafe) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Five bytes give 4 * 2 + 1 = 9; the call returns 8, and the resize below cuts the NUL
  // off.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), int(in.size()));
  out.resize(size_t(std::max(n, 0)));
  // Padding and the characters '+' and '/' have other uses in a URL. The bytes fb ff encode to
  // "+/8=" and leave here as "-_8".
  if (urlSafe) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
  }
  return out;
}

// A body from the network as text for an error: printable bytes as they are, the others escaped,
// so that a hostile server cannot write lines of its own into the log.
std::string printable(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  for (uint8_t c : b) {
    // The backslash is escaped too, so a body that spells out \x0a as text cannot be confused with
    // an escaped newline byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(char(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Compares the first question of each message. A query without questions accepts any answer, while
// an answer without questions fails a query that has one. Names compare without regard to ASCII
// case, so "Example.COM" matches "example.com".
bool sameQuestion(const Msg& a, const Msg& q) {
  if (q.Questions.empty()) return true;
  if (a.Questions.empty()) return false;
  const auto &x = a.Questions[0], &y = q.Questions[0];
  if (x.Qtype != y.Qtype || x.Qclass != y.Qclass) return false;
  auto n1 = a.NameOf(x), n2 = q.NameOf(y);
  return std::equal(n1.begin(), n1.end(), n2.begin(), n2.end(), [](char c1, char c2) {
    return std::tolower(static_cast<unsigned char>(c1)) == std::tolower(static_cast<unsigned char>(c2));
  });
}

bool has(const std::vector<std::string>& l, std::string_view v) { return std::find(l.begin(), l.end(), v) != l.end(); }

// The HTTP client of a server: HTTP/1.1 and HTTP/2 over TLS (or plain HTTP/1.1), or HTTP/3.
struct httpClient {
  dohTransportPtr tcp;
  http3TransportPtr h3;

  Task<Result<dohResponse>> RoundTrip(const Context& ctx, std::string authority, std::string target,
                                      std::string authorization) {
    // HTTP/3 wins when set; otherwise tcp must be non-null. createTransport fills exactly one of
    // the two.
    if (h3) return h3->RoundTrip(ctx, std::move(authority), std::move(target), std::move(authorization));
    return tcp->RoundTrip(ctx, std::move(authority), std::move(target), std::move(authorization));
  }
  // Closes idle connections and, for HTTP/3, the transport (after the requests under way).
  Result<void> Close() {
    if (tcp) tcp->Close();
    if (h3) return h3->Close();
    return {};
  }
};
using httpClientPtr = std::shared_ptr<httpClient>;

class dnsOverHTTPS final : public dnsClient {
 public:
  dnsOverHTTPS(const std::string& url, tunnel::DNSDialerPtr dialer, std::vector<std::string> versions, bool skipVerify)
      : addr_(redactAddress(url)),
        httpVersions_(std::move(versions)),
        dialer_(std::move(dialer)),
        skipCertVerify_(skipVerify),
        quicConfig_(newDNSQUICConfig()) {
    // The configuration parser built the URL, so it parses; should it not, creating the HTTP
    // client reports it.
    if (auto u = boost::urls::parse_uri(url)) {
      url_ = *u;
      url_.remove_query();
      url_.remove_fragment();
    } else {
      urlErr_ = Errorf("parsing the URL: %s", u.error().message());
    }
  }
  ~dnsOverHTTPS() override { (void)Close(); }

  std::string Address() const override { return addr_; }

  void ResetConnection() override {
    httpClientPtr c;
    {
      std::lock_guard lk(clientMu_);
      // Detached under the lock but closed outside it, so other queries are not held up by the
      // close. The next getClient finds null and creates a new client.
      c = std::move(client_);
    }
    if (c) (void)c->Close();
  }

  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    // The wire carries ID 0 (cache friendly, RFC 8484); the caller sees its own ID again.
    Msg q = m;
    q.Hdr.Id = 0;
    auto got = co_await getClient(ctx);
    if (!got) co_return Fail(Errorf("failed to init http client: %w", got.error()));
    auto [client, cached] = *got;
    auto r = co_await exchangeHTTPS(ctx, client, q);
    // A cached client may hold connections that went bad; a fresh one gets no second chance.
    for (int retries = 0; cached && !r && shouldRetry(r.error()) && retries < 2; ++retries) {
      auto fresh = co_await resetClient(ctx, r.error());
      if (!fresh) co_return Fail(Errorf("failed to reset http client: %w", fresh.error()));
      r = co_await exchangeHTTPS(ctx, *fresh, q);
    }
    // Any other error drops the client so that the next query starts on a new one; the caller
    // still gets the exchange error, with the outcome of the reset appended. Cancellation and an
    // expired deadline leave the client in place for the other queries using it.
    if (!r && !r.error().Is(ErrCanceled()) && !r.error().Is(ErrDeadlineExceeded())) {
      auto reset = co_await resetClient(ctx, r.error());
      co_return Fail(Errorf("%w (resErr:%v)", r.error(), reset ? std::string("<nil>") : reset.error().Message()));
    }
    if (r) r->Hdr.Id = m.Hdr.Id;
    co_return r;
  }

  Result<void> Close() {
    std::lock_guard lk(clientMu_);
    if (client_) return client_->Close();
    return {};
  }

 private:
  static bool shouldRetry(const Error& e) { return e.Is(net::ErrDeadlineExceeded()) || isQUICRetryError(e); }

  quic::ConfigPtr getQUICConfig() const {
    std::lock_guard lk(quicConfigGuard_);
    return quicConfig_;
  }
  void resetQUICConfig() {
    std::lock_guard lk(quicConfigGuard_);
    quicConfig_ = withFreshTokenStore(quicConfig_);
  }

  // Returns the client and whether it existed before this call; ExchangeContext retries only in
  // the latter case. The first check avoids createMu_ when a client is ready.
  Task<Result<std::pair<httpClientPtr, bool>>> getClient(const Context& ctx) {
    auto start = Clock::now();
    {
      std::lock_guard lk(clientMu_);
      if (client_) co_return std::pair{client_, true};
    }
    co_await createMu_.Lock();
    // Releases the mutex on every way out of the coroutine, including the early error returns.
    struct unlocking {
      net::AsyncMutex& m;
      ~unlocking() { m.Unlock(); }
    } unlock{createMu_};
    {
      std::lock_guard lk(clientMu_);
      // Another query may have created the client while this one waited for createMu_; without
      // this second check each waiter would replace it in turn.
      if (client_) co_return std::pair{client_, true};
    }
    // Reached only when no client exists. A query that has queued for 31 seconds fails here
    // instead of starting yet another creation.
    if (auto waited = Clock::now() - start; waited > kClientLockWait) {
      co_return Fail(Errorf("timeout exceeded: %s", text::FormatDuration(waited)));
    }
    log::Debugln("creating a new http client");
    auto c = co_await createClient(ctx);
    if (!c) co_return Fail(c.error());
    std::lock_guard lk(clientMu_);
    client_ = *c;
    co_return std::pair{client_, false};
  }

  // Swaps the shared client for a new one under createMu_. If creation fails, client_ stays null,
  // and the next getClient tries again.
  Task<Result<httpClientPtr>> resetClient(const Context& ctx, const Error& cause) {
    co_await createMu_.Lock();
    struct unlocking {
      net::AsyncMutex& m;
      ~unlocking() { m.Unlock(); }
    } unlock{createMu_};
    // Must come before createClient, because createTransportH3 reads the QUIC configuration while
    // building the new transport.
    if (cause.Is(quic::Err0RTTRejected())) resetQUICConfig();
    httpClientPtr old;
    {
      std::lock_guard lk(clientMu_);
      old = std::move(client_);
    }
    if (old) {
      if (auto r = old->Close(); !r) log::Warnln("warning: failed to close the old http client: %v", r.error());
    }
    log::Debugln("re-creating the http client due to %v", cause);
    auto c = co_await createClient(ctx);
    if (!c) co_return Fail(c.error());
    std::lock_guard lk(clientMu_);
    client_ = *c;
    co_return client_;
  }

  Task<Result<httpClientPtr>> createClient(const Context& ctx) {
    auto t = co_await createTransport(ctx);
    if (!t) co_return Fail(Errorf("[%s] initializing http transport: %w", addr_, t.error()));
    co_return t;
  }

  std::string port() const {
    return url_.has_port() ? std::string(url_.port()) : std::string(url_.scheme() == "http" ? "80" : "443");
  }

  Task<Result<httpClientPtr>> createTransport(const Context& ctx) {
    if (urlErr_) co_return Fail(*urlErr_);
    dohTransport::Options opts{.Dialer = dialer_, .Host = std::string(url_.host_address()), .Port = port()};
    auto client = std::make_shared<httpClient>();
    if (url_.scheme() == "http") {
      client->tcp = std::make_shared<dohTransport>(std::move(opts));
      co_return client;
    }
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = opts.Host;
    cfg->InsecureSkipVerify = skipCertVerify_;
    // HTTP/3 is never negotiated over TCP (its QUIC connections offer "h3" alone).
    for (const auto& v : httpVersions_) {
      if (v != "h3") cfg->NextProtos.push_back(v);
    }
    ca::Option opt;
    opt.TLSConfig = cfg;
    auto full = ca::GetTLSConfig(opt);
    if (!full) co_return Fail(full.error());
    // Keeps the reason HTTP/3 was not used, for the log line and for the error when no TCP version
    // is allowed.
    std::optional<Error> h3Err;
    if (has(httpVersions_, "h3")) {
      auto h3 = co_await createTransportH3(ctx, **full);
      if (h3) {
        log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", addr_);
        client->h3 = *h3;
        co_return client;
      }
      h3Err = h3.error();
    }
    log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3Err ? h3Err->Message() : std::string("<nil>"));
    // With neither TCP version listed, the list from newDoHClient is just "h3", so the attempt
    // above has failed and h3Err is set. An empty version list would break that assumption.
    if (!has(httpVersions_, "http/1.1") && !has(httpVersions_, "h2")) {
      co_return Fail(Errorf("HTTP1/1 and HTTP2 are not supported by this upstream: %w", *h3Err));
    }
    opts.TLS = *full;
    client->tcp = std::make_shared<dohTransport>(std::move(opts));
    co_return client;
  }

  Task<Result<http3TransportPtr>> createTransportH3(const Context& ctx, const ca::TLSConfig& tlsCfg) {
    if (!has(httpVersions_, "h3")) co_return Fail(Error::New("HTTP3 support is not enabled"));
    dohH3Target target{.Dialer = dialer_, .Host = std::string(url_.host_address()), .Port = port(), .Addr = addr_};
    // Tells the probe whether HTTP/1.1 or HTTP/2 remains as a fallback.
    bool h3Only = !has(httpVersions_, "http/1.1") && !has(httpVersions_, "h2");
    quic::ConfigPtr quicCfg = getQUICConfig();
    auto address = co_await probeH3(ctx, target, tlsCfg, quicCfg, h3Only);
    if (!address) co_return Fail(address.error());
    // The target is moved only now, since the probe above borrows it until it completes.
    co_return std::make_shared<http3Transport>(std::move(target), *address, tlsCfg, getQUICConfig());
  }

  // The client is taken by value: this reference keeps it alive if another query resets client_
  // during the round trip.
  Task<Result<Msg>> exchangeHTTPS(const Context& ctx, httpClientPtr client, const Msg& q) {
    std::vector<uint8_t> wire;
    // Pack and Unpack return null on success and an error text otherwise.
    if (const char* err = q.Pack(wire)) co_return Fail(Errorf("packing message: %s", err));
    std::string target = std::string(url_.encoded_path());
    if (target.empty()) target = "/";
    target += "?dns=" + base64(wire, true);
    std::string authority(url_.encoded_host_and_port());
    std::string authorization;
    if (url_.has_userinfo()) {
      // user() and password() return percent-decoded text, as Basic credentials need, and the
      // standard padded alphabet applies: "a:b" becomes "YTpi".
      std::string cred = std::string(url_.user()) + ":" + std::string(url_.password());
      authorization = "Basic " + base64({reinterpret_cast<const uint8_t*>(cred.data()), cred.size()}, false);
    }
    auto res = co_await client->RoundTrip(ctx, std::move(authority), std::move(target), std::move(authorization));
    if (!res) {
      if (res.error().Is(ErrDoHBodyTooLarge())) co_return Fail(Errorf("reading %s: %w", addr_, res.error()));
      co_return Fail(Errorf("requesting %s: %w", addr_, res.error()));
    }
    if (res->Status != 200) co_return Fail(Errorf("expected status %d, got %d from %s", 200, res->Status, addr_));
    Msg a;
    if (const char* err = a.Unpack(res->Body)) {
      co_return Fail(Errorf("unpacking response from %s: body is %s: %s", addr_, printable(res->Body), err));
    }
    // The query was packed with ID 0, so the answer must carry 0 as well; ExchangeContext restores
    // the caller's ID afterwards.
    if (a.Hdr.Id != q.Hdr.Id || !sameQuestion(a, q)) co_return Fail(Error::New(kErrIdMismatch));
    co_return a;
  }

  // How long a query may wait for another one's client creation before it gives up.
  static constexpr auto kClientLockWait = std::chrono::seconds(30);

  const std::string addr_;
  const std::vector<std::string> httpVersions_;
  const tunnel::DNSDialerPtr dialer_;
  const bool skipCertVerify_;
  boost::urls::url url_;
  std::optional<Error> urlErr_;
  mutable std::mutex quicConfigGuard_;
  // Replaced as a whole under quicConfigGuard_, so readers take a copy of the pointer through
  // getQUICConfig.
  quic::ConfigPtr quicConfig_;
  // clientMu_ guards client_; createMu_ serialises making a client (the probe runs under it).
  std::mutex clientMu_;
  // Creation suspends while holding this lock, which a std::mutex must not do; clientMu_ is
  // therefore released before every co_await. Where both are needed, createMu_ is taken first.
  net::AsyncMutex createMu_;
  // Null before the first query, after ResetConnection and after a failed re-creation.
  httpClientPtr client_;
};

}  // namespace dohdetail

dnsClientPtr newDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                          const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                          const std::string& proxyName) {
  // Only the exact value "true" switches a parameter on; "1" or "TRUE" counts as off.
  auto flag = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  std::vector<std::string> versions = {"http/1.1", "h2"};
  if (preferH3) versions.push_back("h3");
  // Replaces the list, so it overrides preferH3: that one adds HTTP/3 beside the TCP versions,
  // while this leaves no fallback.
  if (flag("h3")) versions = {"h3"};
  return std::make_shared<dohdetail::dnsOverHTTPS>(
      url, tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName), std::move(versions),
      flag("skip-cert-verify"));
}

}  // namespace vantorel::dns
