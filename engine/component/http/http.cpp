#include "component/http/http.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <mutex>

#include <openssl/evp.h>

#include "common/text/strings.h"
#include "component/http/dial.h"

namespace vantorel::http {

namespace {

std::mutex uaMu;
std::string userAgent;  // guarded by uaMu

bool validMethod(const std::string& m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
    unsigned char u = (unsigned char)c;
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

}  // namespace

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](Options& o) { o.SpecialProxy = name; };
}

Option WithCAOption(ca::Option option) {
  return [option = std::move(option)](Options& o) { o.CAOption = option; };
}

void SetUA(std::string ua) {
  std::lock_guard lk(uaMu);
  userAgent = std::move(ua);
}

std::string UA() {
  std::lock_guard lk(uaMu);
  return userAgent;
}

Task<Result<ResponsePtr>> HttpRequest(const Context& ctx, std::string url, std::string method, Header header,
                                      std::optional<std::string> body, std::vector<Option> options) {
  Options opts;
  for (const auto& o : options) {
    if (o) o(opts);
  }
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return char(std::toupper(c)); });

  // The text of a URL that does not parse is not repeated: it may hold a password.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Fail(Errorf("parse URL: %s", parsed.error().message()));
  if (!validMethod(method)) co_return Fail(Errorf("net/http: invalid method %s", text::Quote(method)));

  Request req;
  req.Method = method;
  req.URL = *parsed;
  req.Body = std::move(body);
  // The engine's own downloads fetch addresses the user was given (subscriptions, rule sets, geo
  // data), whose query often carries the subscription's token: errors name them without it.
  req.SecretQuery = true;
  for (auto& [name, values] : header) {
    auto& dst = req.Header[CanonicalHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  if (!req.Header.contains("User-Agent")) req.Header["User-Agent"] = {UA()};
  if (req.URL.has_userinfo()) {
    std::string user = req.URL.user();
    std::string pass = req.URL.has_password() ? std::string(req.URL.password()) : std::string();
    req.Header["Authorization"] = {"Basic " + base64(user + ":" + pass)};
  }

  auto tls = ca::GetTLSConfig(opts.CAOption);
  if (!tls) co_return Fail(tls.error());

  ClientOptions copts;
  copts.Dial = [proxy = opts.SpecialProxy](const Context& c, std::string, std::string address) {
    return DialRequestConn(c, std::move(address), proxy);
  };
  copts.TLSConfig = *tls;
  copts.MaxIdleConns = 100;
  copts.IdleConnTimeout = std::chrono::seconds(30);
  copts.TLSHandshakeTimeout = std::chrono::seconds(10);
  // One client per call: no connection is shared between two requests.
  auto client = Client::New(std::move(copts));
  co_return co_await client->Do(ctx, std::move(req));
}

}  // namespace vantorel::http
