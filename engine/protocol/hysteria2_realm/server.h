#pragma once
// The Hysteria2 rendezvous ("realm") server: an HTTP/1.1 service with JSON bodies under "/v1/"
// where a Hysteria2 server behind NAT registers a named realm with its public UDP addresses and
// holds an event stream open, and a client asks to connect to the realm with its own addresses and
// punch secret. The request is relayed to the owner as a "punch" event and waits up to 10 s for
// the owner's answer; both sides then punch UDP holes at each other (not through this server).
//
// Safety: the realm token is compared in constant time and session tokens never reach the log.
// A `trusted-proxy-header` lets every client that reaches the port directly choose the IP its
// registrations are counted under (and so escape the per-IP limit): set it only behind a proxy
// that overwrites the header. Besides the 10 s time-out on a request head, an idle keep-alive
// connection and a slow request body are cut too.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/structure/record.h"
#include "constant/listener.h"
#include "inbound/addition.h"
#include "protocol/hysteria2_realm/options.h"

namespace vantorel::hysteria2_realm {

// The settings the listener manager fills from a "hysteria2-realm" entry.
struct Hysteria2RealmServer {
  bool Enable = false;
  std::string Listen;  // comma-separated TCP addresses
  std::string Token;   // never logged
  int64_t MaxRealms = 65536;
  int64_t MaxRealmsPerIP = 4;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  // Carried, not offered: every connection speaks HTTP/1.1.
  std::vector<std::string> ALPN{"h2", "http/1.1"};
};
VANTOREL_RECORD(Hysteria2RealmServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Token, R"(json:"token")")(
                    MaxRealms, R"(json:"max-realms")")(MaxRealmsPerIP,
                                                       R"(json:"max-realms-per-ip")")(TrustedProxyHeader,
                                                                                      R"(json:"trusted-proxy-header")")(
                    RealmNamePattern, R"(json:"realm-name-pattern")")(Certificate, R"(json:"certificate")")(
                    PrivateKey, R"(json:"private-key")")(ClientAuthType, R"(json:"client-auth-type")")(
                    ClientAuthCert, R"(json:"client-auth-cert")")(EchKey, R"(json:"ech-key")")(ALPN, R"(json:"alpn")"))

// Times of the service; tests shorten or steer them.
struct Timings {
  // The clock of session expiry (the steady clock when empty).
  std::function<Clock::time_point()> Now;
  Clock::duration ConnectWait = std::chrono::seconds(10);
  Clock::duration SweepInterval = std::chrono::seconds(1);
  std::chrono::seconds HeaderTimeout{10};
  std::chrono::seconds IdleTimeout{120};
  std::chrono::seconds BodyTimeout{30};
};

inline constexpr int kSessionTTLSeconds = 60;
inline constexpr size_t kMaxBodyBytes = 4096;
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr size_t kMaxAddresses = 8;

class Listener : public constant::MultiAddrListener {
 public:
  // Runs one round of the sweeper now (tests with an injected clock).
  virtual void Sweep() = 0;
  // Live sessions in the tables (tests).
  virtual size_t SessionCount() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Starts the server: pattern, TLS, every listen address, the sweeper; nothing stays open when it
// fails. The tunnel and the additions are not used.
Result<ListenerPtr> New(const Hysteria2RealmServer& cfg, constant::TunnelPtr tunnel,
                        vantorel::inbound::Additions additions, Timings timings = {});

// The named listener of kind `hysteria2-realm` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<Hysteria2RealmServerOption> option);

// ---- Pieces of the request handling, for tests and fuzzing ------------------------------------

// A request body's members. `Addresses` is empty when the member was absent or null.
struct RequestBody {
  std::optional<std::vector<std::string>> Addresses;
  std::string Nonce, Obfs;
};
enum class BodyStatus { Ok, Empty, Invalid };
// The first JSON value of text: an object (keys matched without regard to ASCII case, unknown keys
// ignored) or null; Empty when text holds nothing but white space.
BodyStatus DecodeBody(std::string_view text, RequestBody& out);

// The validation message, or none when valid.
std::optional<std::string> ValidateAddresses(const std::vector<std::string>& addrs);
std::optional<std::string> ValidateHexField(std::string_view name, std::string_view value, size_t length);

// Which route a method and an escaped path name. The segments are percent-decoded.
struct Route {
  enum Kind { NotFound, MethodNotAllowed, Register, Deregister, Heartbeat, Events, Connect, ConnectResponse };
  Kind kind = NotFound;
  std::string id, nonce;
};
Route RouteOf(std::string_view method, std::string_view encodedPath);

// The client IP of a request: from the trusted header when set and valid, else the remote
// address without its port, normalised when it is an IP.
std::string ClientIP(std::string_view trustedHeaderValue, bool headerConfigured, std::string_view remoteAddr);

// Compact JSON text for a string: <, >, & and U+2028/9 escaped as well; invalid UTF-8 as
// U+FFFD.
std::string JSONQuote(std::string_view s);

}  // namespace vantorel::hysteria2_realm
