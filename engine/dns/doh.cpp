#include "dns/doh.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/log/log.h"
#include "common/net/conn.h"
#include "component/ca/config.h"
#include "dns/doh_transport.h"
#include "dns/util.h"
#include "tunnel/dns_dialer.h"

namespace vantorel::dns {
namespace dohdetail {

std::string base64(std::span<const uint8_t> in, bool urlSafe) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), int(in.size()));
  out.resize(size_t(std::max(n, 0)));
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
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(char(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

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

const Error& errH3NotBuilt() {
  static const Error& e = *new Error(Error::New("DNS over HTTP/3: not built yet"));
  return e;
}

bool has(const std::vector<std::string>& l, std::string_view v) { return std::find(l.begin(), l.end(), v) != l.end(); }

class dnsOverHTTPS final : public dnsClient {
 public:
  dnsOverHTTPS(const std::string& url, tunnel::DNSDialerPtr dialer, std::vector<std::string> versions, bool skipVerify)
      : addr_(redactAddress(url)), httpVersions_(std::move(versions)), dialer_(std::move(dialer)), skipCertVerify_(skipVerify) {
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
    dohTransportPtr c;
    {
      std::lock_guard lk(clientMu_);
      c = std::move(client_);
    }
    if (c) c->Close();
  }

  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    // The wire carries ID 0 (cache friendly, RFC 8484); the caller sees its own ID again.
    Msg q = m;
    q.Hdr.Id = 0;
    auto got = getClient();
    if (!got) co_return Fail(Errorf("failed to init http client: %w", got.error()));
    auto [client, cached] = *got;
    auto r = co_await exchangeHTTPS(ctx, client, q);
    // A cached client may hold connections that went bad; a fresh one gets no second chance.
    for (int retries = 0; cached && !r && shouldRetry(r.error()) && retries < 2; ++retries) {
      auto fresh = resetClient(r.error());
      if (!fresh) co_return Fail(Errorf("failed to reset http client: %w", fresh.error()));
      r = co_await exchangeHTTPS(ctx, *fresh, q);
    }
    if (!r && !r.error().Is(ErrCanceled()) && !r.error().Is(ErrDeadlineExceeded())) {
      auto reset = resetClient(r.error());
      co_return Fail(Errorf("%w (resErr:%v)", r.error(), reset ? std::string("<nil>") : reset.error().Message()));
    }
    if (r) r->Hdr.Id = m.Hdr.Id;
    co_return r;
  }

  Result<void> Close() {
    std::lock_guard lk(clientMu_);
    if (client_) client_->Close();
    return {};
  }

 private:
  static bool shouldRetry(const Error& e) { return e.Is(net::ErrDeadlineExceeded()); }

  Result<std::pair<dohTransportPtr, bool>> getClient() {
    std::lock_guard lk(clientMu_);
    if (client_) return std::pair{client_, true};
    log::Debugln("creating a new http client");
    auto c = createClient();
    if (!c) return Fail(c.error());
    client_ = *c;
    return std::pair{client_, false};
  }

  Result<dohTransportPtr> resetClient(const Error& cause) {
    std::lock_guard lk(clientMu_);
    if (client_) client_->Close();
    log::Debugln("re-creating the http client due to %v", cause);
    auto c = createClient();
    if (!c) {
      client_.reset();
      return Fail(c.error());
    }
    client_ = *c;
    return client_;
  }

  Result<dohTransportPtr> createClient() {
    auto t = createTransport();
    if (!t) return Fail(Errorf("[%s] initializing http transport: %w", addr_, t.error()));
    return t;
  }

  Result<dohTransportPtr> createTransport() {
    if (urlErr_) return Fail(*urlErr_);
    dohTransport::Options opts{.Dialer = dialer_,
                               .Host = std::string(url_.host_address()),
                               .Port = url_.has_port() ? std::string(url_.port())
                                                       : std::string(url_.scheme() == "http" ? "80" : "443")};
    if (url_.scheme() == "http") return std::make_shared<dohTransport>(std::move(opts));
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = opts.Host;
    cfg->InsecureSkipVerify = skipCertVerify_;
    // HTTP/3 is never negotiated over TCP.
    for (const auto& v : httpVersions_) {
      if (v != "h3") cfg->NextProtos.push_back(v);
    }
    ca::Option opt;
    opt.TLSConfig = cfg;
    auto full = ca::GetTLSConfig(opt);
    if (!full) return Fail(full.error());
    std::optional<Error> h3Err;
    if (has(httpVersions_, "h3")) h3Err = errH3NotBuilt();
    log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3Err ? h3Err->Message() : std::string("<nil>"));
    if (!has(httpVersions_, "http/1.1") && !has(httpVersions_, "h2")) {
      return Fail(Errorf("HTTP1/1 and HTTP2 are not supported by this upstream: %w", *h3Err));
    }
    opts.TLS = *full;
    return std::make_shared<dohTransport>(std::move(opts));
  }

  Task<Result<Msg>> exchangeHTTPS(const Context& ctx, dohTransportPtr client, const Msg& q) {
    std::vector<uint8_t> wire;
    if (const char* err = q.Pack(wire)) co_return Fail(Errorf("packing message: %s", err));
    std::string target = std::string(url_.encoded_path());
    if (target.empty()) target = "/";
    target += "?dns=" + base64(wire, true);
    std::string authority(url_.encoded_host_and_port());
    std::string authorization;
    if (url_.has_userinfo()) {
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
    if (a.Hdr.Id != q.Hdr.Id || !sameQuestion(a, q)) co_return Fail(Error::New(kErrIdMismatch));
    co_return a;
  }

  const std::string addr_;
  const std::vector<std::string> httpVersions_;
  const tunnel::DNSDialerPtr dialer_;
  const bool skipCertVerify_;
  boost::urls::url url_;
  std::optional<Error> urlErr_;
  std::mutex clientMu_;
  dohTransportPtr client_;
};

}  // namespace dohdetail

dnsClientPtr newDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                          const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                          const std::string& proxyName) {
  auto flag = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  std::vector<std::string> versions = {"http/1.1", "h2"};
  if (preferH3) versions.push_back("h3");
  if (flag("h3")) versions = {"h3"};
  return std::make_shared<dohdetail::dnsOverHTTPS>(
      url, tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName), std::move(versions),
      flag("skip-cert-verify"));
}

}  // namespace vantorel::dns
