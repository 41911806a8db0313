#pragma once
// The HTTP transport of the DNS-over-HTTPS client: GET requests to one server over HTTP/1.1
// (keep-alive, one request per connection at a time) or HTTP/2 (the engine's HTTP/2 layer, every
// request multiplexed on one connection), chosen per connection by TLS application-protocol
// negotiation.
// Connections come from the DNS dialer, so they follow the name server's proxy route. At most two
// connections to the server exist at a time and at most two are kept idle, for five minutes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/waiters.h"
#include "component/ca/config.h"
#include "tunnel/dns_dialer.h"

namespace vantorel::dns {

// A DNS message is at most 65535 bytes: a larger body is not an answer.
inline constexpr size_t kDoHMaxBody = 65535;

// A response body larger than kDoHMaxBody.
const Error& ErrDoHBodyTooLarge();

struct dohResponse {
  int Status = 0;
  std::vector<uint8_t> Body;
};

class dohH2Conn;

class dohTransport final : public std::enable_shared_from_this<dohTransport> {
 public:
  struct Options {
    tunnel::DNSDialerPtr Dialer;
    std::string Host, Port;
    // null: plain HTTP/1.1; else TLS with these settings (the offered protocols included).
    ca::TLSConfigPtr TLS;
  };
  explicit dohTransport(Options opts) : opts_(std::move(opts)) {}
  ~dohTransport();

  // One GET of target (path and query) with the given Host/:authority and, when not empty, the
  // Authorization header. Five seconds at most for connecting, the handshakes and the response;
  // ctx may end it sooner.
  Task<Result<dohResponse>> RoundTrip(const Context& ctx, std::string authority, std::string target,
                                      std::string authorization);
  // Closes idle connections now and busy ones once their requests finish; later requests fail.
  void Close();
  // Connections opened so far (for tests and logs).
  int Dialed() const;

 private:
  struct h1Conn;
  using h1Ptr = std::shared_ptr<h1Conn>;
  struct lease {
    std::shared_ptr<dohH2Conn> h2;
    h1Ptr h1;
    bool reused = false;
  };
  Task<Result<lease>> acquire(const Context& ctx);
  Task<Result<lease>> dial(const Context& ctx);
  void release(h1Ptr c, bool reusable);
  void h2Closed(const dohH2Conn* c);
  static Task<Result<dohResponse>> h1RoundTrip(const Context& ctx, h1Ptr c, const std::string& authority,
                                               const std::string& target, const std::string& authorization,
                                               bool* reusable);

  const Options opts_;
  mutable std::mutex mu_;
  net::Waiters waiters_;
  bool closed_ = false;
  int conns_ = 0;    // open connections and dials under way
  int dialing_ = 0;  // dials under way
  int dialed_ = 0;
  bool knownH1_ = false;  // the server chose HTTP/1.1: more than one connection is worth it
  std::shared_ptr<dohH2Conn> h2_;
  std::vector<std::pair<h1Ptr, Clock::time_point>> idle_;  // idle since
};
using dohTransportPtr = std::shared_ptr<dohTransport>;

}  // namespace vantorel::dns
