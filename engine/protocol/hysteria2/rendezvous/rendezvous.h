#pragma once
// Rendezvous ("realm") mode of the Hysteria2 client: the server sits behind NAT with a
// registration at a rendezvous service. The client learns its public UDP addresses from STUN
// servers, asks the service to connect it to the realm with a punch secret of its own, gets the
// server's addresses and the secret back, and both sides send punch packets at each other until
// one gets through. The socket that got through then carries the QUIC connection.
//
// Punch packet (33 to 1,057 bytes): salt (8, in the clear) | "HYRLMv1\0" | type (1 probe,
// 2 answer) | nonce (16) | 0-1,024 random padding bytes; bytes 8 onwards are combined by
// exclusive-or with SHA-256(obfuscation key || salt), repeated every 32 bytes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace vantorel::http {
class Client;
struct Response;
}  // namespace vantorel::http

namespace vantorel::hysteria2::rendezvous {

// ---- Punch packets ------------------------------------------------------------------------------
inline constexpr uint8_t kPunchProbe = 1;
inline constexpr uint8_t kPunchAnswer = 2;
inline constexpr size_t kPunchMinLen = 33;
inline constexpr size_t kPunchMaxLen = 1057;

// The secret of one connect: made by the client from the cryptographic random source.
struct PunchMetadata {
  std::array<std::byte, 16> Nonce{};
  std::array<std::byte, 32> ObfuscationKey{};
  static Result<PunchMetadata> Generate();  // "generate punch metadata" on failure
  bool operator==(const PunchMetadata&) const = default;
};

Result<std::vector<std::byte>> EncodePunchPacket(uint8_t type, const PunchMetadata& m);
// The packet's type; "packet too short", "packet too long", "magic mismatch",
// "unknown punch type: N", "nonce mismatch".
Result<uint8_t> DecodePunchPacket(std::span<const std::byte> packet, const PunchMetadata& m);

// ---- STUN ---------------------------------------------------------------------------------------
inline constexpr uint16_t kSTUNDefaultPort = 3478;

// STUN server entries ("host:port" or "host", port 3478) to addresses of the wanted families, in
// entry order. resolve is asked for names only.
using ResolverFunc =
    std::function<Task<Result<std::vector<IPAddr>>>(const Context& ctx, std::string host, bool wantV4, bool wantV6)>;
Task<Result<std::vector<AddrPort>>> ResolveSTUNServers(const Context& ctx, const std::vector<std::string>& entries,
                                                       bool wantV4, bool wantV6, ResolverFunc resolve);

// Reply windows of the three discovery rounds (tests shorten them).
struct DiscoverTimings {
  std::array<std::chrono::milliseconds, 3> windows{std::chrono::milliseconds(500), std::chrono::seconds(2),
                                                   std::chrono::seconds(4)};
};
// The public addresses of socket as the STUN servers see it (binding requests of RFC 5389).
Task<Result<std::vector<AddrPort>>> Discover(const Context& ctx, net::PacketConnPtr socket,
                                             const std::vector<AddrPort>& servers, DiscoverTimings t = {});

// ---- Punching -----------------------------------------------------------------------------------
struct PunchResult {
  AddrPort PeerAddr;
  uint8_t Type = 0;
};
struct PunchTimings {
  std::chrono::milliseconds total{std::chrono::seconds(10)};
  std::chrono::milliseconds interval{100};
};
// The addresses punched at: the peer's (with an IP and a port, without repeats) and, for an IPv4
// address whose ports look allocated in sequence by a symmetric NAT (two or more, each at most 4
// from the next), the ports from its lowest to its highest + 4, at most 32 more per address.
std::vector<AddrPort> PunchCandidates(const std::vector<AddrPort>& peers);
Task<Result<PunchResult>> Punch(const Context& ctx, net::PacketConnPtr socket, const std::vector<AddrPort>& peers,
                                const PunchMetadata& m, PunchTimings t = {});

// ---- The rendezvous service ---------------------------------------------------------------------
// serverURL without trailing "/", then "/v1/" and the realm id as one escaped path segment.
std::string RealmPath(std::string_view serverURL, std::string_view realmID);

struct ConnectResult {
  std::vector<AddrPort> Addresses;  // the server's
  PunchMetadata Metadata;
};
// POST <realm path>/connect with the client's addresses and proposed secret; the answer's error
// body is read up to 65,536 bytes. The token never reaches a log or an error text.
Task<Result<ConnectResult>> Connect(const Context& ctx, http::Client& client, std::string_view serverURL,
                                    std::string_view token, std::string_view realmID,
                                    const std::vector<AddrPort>& addresses, const PunchMetadata& proposal);

// {"addresses": [...], "nonce": 32 hex, "obfs": 64 hex}: a connect answer or a punch event's data
// (`what` names it in errors).
Result<ConnectResult> DecodeAddressesAndSecret(std::string_view text, std::string_view what);

// ---- The owner's side of the service ----------------------------------------------------------
// The calls of a server that registers its realm. Refusals read "control STATUS/CODE: MESSAGE";
// session ids (secrets like the token) never reach an error text.
struct Registration {
  std::string SessionID;
  std::chrono::seconds TTL{60};
};
Task<Result<Registration>> Register(const Context& ctx, http::Client& client, std::string_view serverURL,
                                    std::string_view token, std::string_view realmID,
                                    const std::vector<AddrPort>& addresses);
// False when the service no longer knows the session (401).
Task<Result<bool>> Heartbeat(const Context& ctx, http::Client& client, std::string_view serverURL,
                             std::string_view realmID, std::string_view session,
                             const std::vector<AddrPort>& addresses);
Task<Result<void>> Deregister(const Context& ctx, http::Client& client, std::string_view serverURL,
                              std::string_view realmID, std::string_view session);
// Answers the connect attempt of m's nonce with our addresses.
Task<Result<void>> AnswerConnect(const Context& ctx, http::Client& client, std::string_view serverURL,
                                 std::string_view realmID, std::string_view session, const PunchMetadata& m,
                                 const std::vector<AddrPort>& addresses);
// The event stream of the session (a 200 answer whose body is read as it comes).
Task<Result<std::shared_ptr<http::Response>>> OpenEvents(const Context& ctx, http::Client& client,
                                                         std::string_view serverURL, std::string_view realmID,
                                                         std::string_view session);

// One event of an event stream: "event: KIND", "data: DATA" lines, then an empty line.
struct Event {
  std::string Kind;  // "message" when no event line came
  std::string Data;  // data lines joined by line feeds
};
inline constexpr size_t kMaxEventBytes = 16384;
// Splits an event stream as its bytes arrive. Comment lines and other fields are skipped; a line
// or an event's data beyond kMaxEventBytes fails the stream.
class EventReader {
 public:
  Result<std::vector<Event>> Feed(std::string_view bytes);

 private:
  std::string line_, kind_, data_;
  bool hasData_ = false;
};

struct OwnerOptions {
  std::string ServerURL;
  std::string Token;
  std::shared_ptr<http::Client> HTTPClient;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  ResolverFunc Resolver;
  DiscoverTimings Discover;
  PunchTimings Punch;
  // The wait before a failed registration (or a lost event stream) is tried again.
  std::chrono::milliseconds RetryWait{std::chrono::seconds(5)};
};

// A server's registration at the rendezvous service, on the socket it serves QUIC on: the
// socket's public addresses from the STUN servers, the registration kept alive by heartbeats (its
// addresses refreshed), and for each "punch" event our addresses as the answer and punch packets
// towards the client's addresses until one of its packets arrives (a probe is answered). STUN
// answers and punch packets never reach the server's reader of the socket.
class Owner {
 public:
  virtual ~Owner() = default;
  // The socket the server reads and writes through instead of the one it was made with.
  virtual net::PacketConnPtr Socket() const = 0;
  // Registers (and registers again after a loss) until Close; Close deregisters in the background.
  virtual void Start() = 0;
  virtual void Close() = 0;
  // The session is registered and its event stream open (tests).
  virtual bool Ready() const = 0;
};
using OwnerPtr = std::shared_ptr<Owner>;
OwnerPtr NewOwner(net::PacketConnPtr socket, OwnerOptions options);

// ---- Offer --------------------------------------------------------------------------------------
// Opens an unconnected UDP socket for a family through the adapter's dialer: network "udp4" or
// "udp6", with the unspecified address of that family (port 0) as remote hint.
using ListenPacketFunc =
    std::function<Task<Result<net::PacketConnPtr>>(const Context& ctx, std::string network, AddrPort remoteHint)>;

struct Options {
  std::string ServerURL;
  std::string Token;
  std::shared_ptr<http::Client> HTTPClient;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  ResolverFunc Resolver;
  ListenPacketFunc ListenPacket;
  DiscoverTimings Discover;
  PunchTimings Punch;
};

// The socket that got through and the punched server address. The caller runs the QUIC
// connection over it (wrapped in gecko or Salamander when configured) towards PeerAddr, and
// owns (closes) the socket.
struct Offered {
  net::PacketConnPtr Socket;
  AddrPort PeerAddr;
};
// Open the family sockets, resolve the STUN servers, discover, connect, punch; every failure
// closes the sockets opened so far. Errors: "listen UDP for realm", "resolve STUN servers",
// "realm STUN discovery", "generate punch metadata", "realm connect", "realm punch", each
// around its cause.
Task<Result<Offered>> Offer(const Context& ctx, const Options& opts);

}  // namespace vantorel::hysteria2::rendezvous
