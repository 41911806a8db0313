#include "protocol/http/outbound.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/version.hpp>

#include "adapter/outbound/tls_common.h"
#include "common/net/wrappers.h"
#include "component/ca/tls_conn.h"
#include "component/tls/client.h"

namespace vantorel::outbound {

const Error& ErrHTTPNeedAuth() {
  // Allocated once and never freed, so the reference remains valid even while other static objects
  // are being destroyed at exit.
  static const Error& e = *new Error(Error::New("HTTP need auth"));
  return e;
}
const Error& ErrConnectNotAllowed() {
  static const Error& e = *new Error(Error::New("CONNECT method not allowed by proxy"));
  return e;
}

namespace {

// The response head must fit the read buffer.
constexpr size_t kReadBufferSize = 4096;

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Neighbours stay
  // out, as '@' becomes 0x60 and '[' becomes 0x7b, just outside a to z.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

Result<void> checkHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar((unsigned char)c); })) {
    return Fail(Errorf("invalid header name %q", name));
  }
  for (unsigned char c : value) {
    // Tab is the one control character let through. Bytes from 0x80 up pass too.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail(Errorf("invalid value of header %s", name));
  }
  return {};
}

std::string base64(std::string_view in) {
  namespace b64 = boost::beast::detail::base64;
  // encoded_size gives the room needed and encode returns the length written, to which the string
  // is then cut. "u:pw" has 4 bytes and becomes the 8 characters "dTpwdw==".
  std::string out(b64::encoded_size(in.size()), '\0');
  out.resize(b64::encode(out.data(), in.data(), in.size()));
  return out;
}

struct StatusLine {
  int code = 0;
  std::string text;  // "code reason" as received
};

// Reads the first line of the head. "HTTP/1.1 200 OK" gives code 200 and text "200 OK"; the
// version digits are not examined.
Result<StatusLine> parseStatus(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto malformed = [&] { return Fail(Errorf("malformed HTTP response %q", std::string(line))); };
  if (!line.starts_with("HTTP/")) return malformed();
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return malformed();
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return malformed();
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return malformed();
    code = code * 10 + (rest[i] - '0');
  }
  // The reason may be absent ("HTTP/1.1 200"), but a fourth character must be a space, so "2000"
  // is not taken for 200.
  if (rest.size() > 3 && rest[3] != ' ') return malformed();
  return StatusLine{code, std::string(rest)};
}

}  // namespace

Http::Http(BaseOption base, HttpOption option, ca::TLSConfigPtr tlsConfig)
    : Base(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tlsConfig)) {}

constant::ProxyInfo Http::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<constant::PacketConnPtr>> Http::ListenPacketContext(const Context&, const constant::Metadata&) {
  co_return Fail(ErrNoSupport());
}

std::string Http::ConnectRequest(const constant::Metadata& metadata) const {
  // The host name is preferred, which leaves resolving it to the proxy; the IP is used only when
  // there is no name.
  std::string host = metadata.Host.empty() ? metadata.DstIP.String() : metadata.Host;
  std::string target = JoinHostPort(host, std::to_string(metadata.DstPort));
  std::vector<std::pair<std::string, std::string>> headers = {
      {"User-Agent", BOOST_BEAST_VERSION_STRING},
      {"Proxy-Connection", "Keep-Alive"},
      {"Host", target},
  };
  // Overwrites an entry in place or appends a new one. A configured User-Agent or Host thus
  // replaces the default without being sent twice, while the CONNECT line keeps the real target.
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& h : headers) {
      if (h.first == name) {
        h.second = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  };
  for (const auto& [name, value] : option_.Headers) set(name, value);
  // Applied after the configured headers so that the credentials override a Proxy-Authorization
  // given there. Both name and password must be non-empty, or no credentials are sent.
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    set("Proxy-Authorization", "Basic " + base64(option_.UserName + ":" + option_.Password));
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req += "\r\n";
  return req;
}

Task<Result<net::ConnPtr>> Http::shakeHandContext(const Context& ctx, net::ConnPtr conn,
                                                  const constant::Metadata& metadata) {
  HandshakeGuard guard(ctx, conn);
  auto exchange = [&]() -> Task<Result<net::ConnPtr>> {
    std::string req = ConnectRequest(metadata);
    auto w = co_await conn->Write(std::as_bytes(std::span(req)));
    if (!w) co_return Fail(w.error());

    auto rb = buf::NewSize(kReadBufferSize);
    size_t headEnd = std::string_view::npos;
    while (headEnd == std::string_view::npos) {
      if (rb.FreeLen() == 0) co_return Fail(Error::New("HTTP response head too long"));
      auto r = co_await conn->ReadBuffer(rb);
      if (!r) co_return Fail(r.error());
      std::string_view seen(reinterpret_cast<const char*>(rb.Bytes().data()), rb.Len());
      headEnd = seen.find("\r\n\r\n");
      // A first line that is no status line fails at once: a server that answers something else
      // (another protocol's banner) may never send the blank line.
      if (headEnd == std::string_view::npos && seen.find("\r\n") != std::string_view::npos) {
        if (auto st = parseStatus(seen); !st) co_return Fail(st.error());
      }
    }
    std::string_view head(reinterpret_cast<const char*>(rb.Bytes().data()), headEnd + 4);
    auto status = parseStatus(head);
    if (!status) co_return Fail(status.error());
    switch (status->code) {
      case 200: {
        auto rest = rb.Bytes().subspan(headEnd + 4);
        if (rest.empty()) co_return conn;
        co_return net::NewCachedConn(conn, rest);
      }
      case 407: co_return Fail(ErrHTTPNeedAuth());
      case 405: co_return Fail(ErrConnectNotAllowed());
      default:
        if (status->code < 500) co_return Fail(Errorf("can not connect remote err code: %d", status->code));
        co_return Fail(Error::New(status->text));
    }
  };
  auto r = co_await exchange();
  if (auto cerr = guard.Finish()) co_return Fail(*cerr);
  co_return r;
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                                   const constant::Metadata& metadata) {
  if (tlsConfig_) {
    if (auto fp = tls::GetFingerprint("")) {
      // With the process-wide client fingerprint the hello imitates that browser; CONNECT is an
      // HTTP/1.1 exchange, so ALPN offers only "http/1.1" whatever the browser would.
      auto t = tls::UClient(conn, tls::UConfig(*tlsConfig_), *fp);
      auto r = tls::BuildWebsocketHandshakeState(*t);
      // Runs only if the hello could be built, so the check below handles both failures alike.
      if (r) r = co_await t->HandshakeContext(ctx);
      if (!r) {
        (void)t->Close();
        co_return Fail(Errorf("%s connect error: %w", addr_, r.error()));
      }
      conn = std::move(t);
    } else {
      auto t = co_await ca::Client(ctx, conn, tlsConfig_);
      if (!t) co_return Fail(Errorf("%s connect error: %w", addr_, t.error()));
      conn = std::move(*t);
    }
  }
  // conn is the TLS connection by now if TLS is on, so the request and its credentials go out
  // encrypted.
  co_return co_await shakeHandContext(ctx, conn, metadata);
}

Task<Result<constant::ConnPtr>> Http::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  co_return co_await DialStream(ctx, metadata, &Http::StreamConnContext);
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  for (const auto& [name, value] : option.Headers) {
    if (auto r = checkHeader(name, value); !r) return Fail(r.error());
  }
  ca::TLSConfigPtr tlsConfig;
  if (option.TLS) {
    std::string sni = option.SNI.empty() ? option.Server : option.SNI;
    auto cfg =
        NewClientTLSConfig(sni, option.SkipCertVerify, option.Fingerprint, option.Certificate, option.PrivateKey);
    if (!cfg) return Fail(cfg.error());
    tlsConfig = std::move(*cfg);
  }
  BaseOption b = NewBaseOption(option, option.Name, JoinHostPort(option.Server, std::to_string(option.Port)),
                               constant::AdapterType::Http, false);
  auto h = std::make_shared<Http>(std::move(b), option, std::move(tlsConfig));
  h->SetDialer(option.NewDialer(h->DialOptions()));
  return h;
}

}  // namespace vantorel::outbound
