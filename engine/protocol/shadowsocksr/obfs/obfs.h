#pragma once
// The ShadowsocksR obfs plug-ins: the layer next to the wire, which makes the start of the
// encrypted stream look like an HTTP request, a random blob, or a TLS 1.2 session resumed with a
// ticket, and unwraps the server's answer. UDP is never obfuscated.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/forward_conn.h"
#include "protocol/shadowsocksr/tools/tools.h"

namespace vantorel::ssr::obfs {

using tools::Bytes;

// Settings of one adapter, read-only once built.
struct Base {
  std::string Host;
  int Port = 0;
  Bytes Key;          // the stream cipher's key (the password-derived 16 bytes with cipher "none")
  size_t IVSize = 0;  // 0 with cipher "none"
  std::string Param;
  const tools::Entropy* Rand = &tools::Entropy::System();
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  // A fresh obfuscated connection over c (c itself for plain).
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};
// "Obfs %s not supported" for an unknown name.
Result<Picked> PickObfs(std::string_view name, const Base& base);

// The server's answer head, and the server handshake of tls1.2, are read up to this bound.
inline constexpr size_t kMaxHead = 32 * 1024;

const std::array<std::string_view, 250>& UserAgents();

// The wire pieces, for tests and the test server.
// The first request of http_simple (post false) or http_post carrying `b`.
std::string HTTPRequest(const Base& base, bool post, std::span<const std::byte> b);
// random_head's head: 4 to 99 random bytes and the complement of their CRC-32.
Bytes RandomHead(const tools::Entropy& rand);
// tls1.2_ticket_auth's pieces under the MAC key Key || clientID.
Bytes TLSClientHello(const Base& base, std::span<const std::byte> clientID);
Bytes TLSFinish(const Base& base, std::span<const std::byte> clientID);
// The first 10 bytes of HMAC-SHA1 under Key || clientID.
std::array<std::byte, 10> TLSMac(const Base& base, std::span<const std::byte> clientID, std::span<const std::byte> x);
// The length of the server handshake at the start of b (its records up to the one after
// ChangeCipherSpec), or 0 while it is incomplete.
size_t TLSServerHandshakeLen(std::span<const std::byte> b);

}  // namespace vantorel::ssr::obfs
