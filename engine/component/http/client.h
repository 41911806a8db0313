#pragma once
// A small HTTP/1.1 client over engine connections (Beast for the wire format): connections come
// from a dial function, https runs the standard TLS client with a given configuration, idle
// connections are kept per scheme and address for reuse, and redirects follow the usual rules.
// With AttemptHTTP2, https offers "h2" first: a server that takes it gets every request to its
// address as a stream of one HTTP/2 connection (the engine's nghttp2 client).

#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/conn.h"
#include "component/ca/config.h"

namespace vantorel::http {

class H2ClientConn;  // component/http/h2conn.h

// Header names in canonical form ("Content-Type"), each with its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// First letter and every letter after a hyphen upper case, the rest lower case; a name with a
// character that cannot be in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A response body. Reading it to its end (or closing it) lets the connection be reused.
class Body {
 public:
  virtual ~Body() = default;
  // Reads at least one byte; net::ErrEOF at the end of the body.
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  // Releases the connection: kept for reuse when the body was read to its end, closed otherwise.
  virtual void Close() = 0;
  // The rest of the body; an error when it exceeds limit bytes.
  Task<Result<std::string>> ReadAll(size_t limit = SIZE_MAX);
};
using BodyPtr = std::shared_ptr<Body>;

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  http::Header Header;
  int64_t ContentLength = -1;  // -1: unknown
  BodyPtr Body;                // never null
};
using ResponsePtr = std::shared_ptr<Response>;

struct Request {
  std::string Method = "GET";
  boost::urls::url URL;
  http::Header Header;
  std::optional<std::string> Body;
  // The query carries credentials (a token): error texts show the URL without it.
  bool SecretQuery = false;
};

// Opens a connection to "host:port".
using DialFunc =
    std::function<Task<Result<net::ConnPtr>>(const Context& ctx, std::string network, std::string address)>;

struct ClientOptions {
  DialFunc Dial;
  // For https; the server name is the URL's host unless the configuration names one.
  ca::TLSConfigPtr TLSConfig;
  size_t MaxIdleConns = 100;
  Clock::duration IdleConnTimeout = std::chrono::seconds(90);
  Clock::duration TLSHandshakeTimeout = std::chrono::seconds(10);
  // Bounds each Do, reading the body included; zero: none.
  Clock::duration Timeout{0};
  // Bounds the wait for a response head once the request is written; zero: none. Passing it
  // fails the request with "net/http: timeout awaiting response headers".
  Clock::duration ResponseHeaderTimeout{0};
  // At most 10; off: a 3xx response is the response.
  bool FollowRedirects = true;
  // https: ALPN "h2" then "http/1.1"; HTTP/1.1 when the server takes that (or no ALPN).
  bool AttemptHTTP2 = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions opts);
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request (following redirects when allowed). Errors read
  // `<Method> "<URL without password>": <cause>`.
  Task<Result<ResponsePtr>> Do(const Context& ctx, Request req);
  // Closes the idle HTTP/1.1 connections, and the HTTP/2 connections without a stream.
  void CloseIdleConnections();

  // Internal: the body hands its connection back.
  void putIdle(const std::string& key, net::ConnPtr conn);

 private:
  struct Idle {
    std::string key;
    net::ConnPtr conn;
    Clock::time_point since;
  };
  Task<Result<ResponsePtr>> roundTrip(const Context& ctx, const Request& req, std::shared_ptr<void> keep);
  // One request as a stream of an HTTP/2 connection.
  Task<Result<ResponsePtr>> roundTripH2(const Context& ctx, const Request& req, std::shared_ptr<H2ClientConn> conn,
                                        const std::string& host, std::shared_ptr<void> keep);
  // The HTTP/2 connection to key that can take a request now, or none.
  std::shared_ptr<H2ClientConn> h2For(const std::string& key);
  Task<Result<ResponsePtr>> tryOnce(const Context& ctx, const Request& req, const std::string& key,
                                    const std::string& address, const std::string& host, net::ConnPtr conn, bool reused,
                                    std::shared_ptr<void> keep, bool* retryable);
  net::ConnPtr getIdle(const std::string& key);
  Task<Result<net::ConnPtr>> dial(const Context& ctx, const std::string& scheme, const std::string& address,
                                  const std::string& host);

  ClientOptions opts_;
  std::mutex mu_;
  std::deque<Idle> idle_;                                    // oldest first
  std::map<std::string, std::shared_ptr<H2ClientConn>> h2_;  // by scheme://address
};
using ClientPtr = std::shared_ptr<Client>;

// Retry classes for callers that repeat requests themselves.
// A failure to open the connection (the dial function's error, through any wraps).
bool IsDialError(const Error& e);
// A failure a new attempt may cure: the connection broke or was closed under the request, or a
// network time-out; not a cancelled or expired context.
bool IsRetryableRequestError(const Error& e);

// The URL's text with any password replaced by "xxxxx", for errors and logs.
std::string Redacted(const boost::urls::url_view& u);

}  // namespace vantorel::http
