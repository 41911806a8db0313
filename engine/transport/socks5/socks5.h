#pragma once
// SOCKS5 wire formats (RFC 1928 with the RFC 1929 user-name/password sub-negotiation): the SOCKS
// address, the server handshake the local listeners run, the client handshake the SOCKS5
// outbound runs, and the header of SOCKS5 UDP datagrams. Everything here is a stateless function
// over one stream or one datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/buf/buffer.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace vantorel::socks5 {

// The longest SOCKS address: type, length, 255 name bytes, port. Buffers that addresses are read
// into are at least this long.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// Address types.
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

// Commands.
enum class Command : uint8_t { Connect = 1, Bind = 2, UDPAssociate = 3 };

// SOCKS error numbers used by the server: "SOCKS error: 7" and "SOCKS error: 8". Each is a
// sentinel (test with Is).
const Error& ErrCommandNotSupported();  // 7
const Error& ErrAddressNotSupported();  // 8

const Error& ErrAuth();                // "auth failed"
const Error& ErrVersion();             // "SOCKS version error"
const Error& ErrNeedAuth();            // "SOCKS need auth"
const Error& ErrRejectedUserPass();    // "rejected username/password"
const Error& ErrAddressInvalid();      // "address is invalid"
const Error& ErrShortBuffer();         // "short buffer"
const Error& ErrCredentialsTooLong();  // "SOCKS credentials longer than 255 bytes"
// A non-zero reply code of a CONNECT or UDP ASSOCIATE reply; the returned error wraps this and
// names the code ("SOCKS5 request failed: connection refused (5)").
const Error& ErrRequestFailed();
// Datagram header errors, in the order DecodeUDPPacket checks them.
const Error& ErrPacketTooShort();    // "insufficient length of packet"
const Error& ErrPacketReserved();    // "reserved fields should be zero"
const Error& ErrPacketFragmented();  // "discarding fragmented payload"
const Error& ErrPacketHeader();      // "failed to read UDP header"

// Bytes of a SOCKS address (or of a longer message that starts with one).
using AddrView = std::span<const std::byte>;

// A SOCKS address: type byte, address (4 bytes, length-prefixed name, or 16 bytes), big-endian
// port. Kept inline (no allocation). A default Addr is "none".
class Addr {
 public:
  Addr() = default;
  // Copies a well-formed address (as SplitAddr or ReadAddr return); a view that is empty or longer
  // than kMaxAddrLen gives none.
  explicit Addr(AddrView b);

  bool IsValid() const { return len_ != 0; }
  explicit operator bool() const { return IsValid(); }
  AddrView Bytes() const { return {data_.data(), len_}; }
  size_t Len() const { return len_; }
  // The type byte (0 for none).
  uint8_t Type() const { return len_ ? static_cast<uint8_t>(data_[0]) : 0; }
  // The IP of a type 1 or 4 address; none for a name.
  IPAddr IP() const;
  // The name of a type 3 address; empty otherwise.
  std::string_view Name() const;
  // The dotted IPv4, the name or the IPv6 text.
  std::string Host() const;
  uint16_t Port() const;
  // host:port, the host in brackets when it holds a colon; ":" for an unrecognised type.
  std::string String() const;
  // A UDP (or TCP, by `network`) endpoint for an IP address, host and port for a name; an
  // invalid address for none.
  NetAddr ToNetAddr(std::string network = "udp") const;

  bool operator==(const Addr& o) const;

 private:
  std::array<std::byte, kMaxAddrLen> data_{};
  uint16_t len_ = 0;
};

// The length of the address at the start of b, or 0 when b does not start with a whole one.
size_t AddrLen(std::span<const std::byte> b);
// The address at the start of b; empty when there is none or it is incomplete.
AddrView SplitAddr(std::span<const std::byte> b);
// host:port text (IPv6 in brackets) to an address; none for a bad port, a missing port or a name
// longer than 255 bytes. An IPv4-mapped IPv6 literal becomes type 1.
Addr ParseAddr(std::string_view hostPort);
// An endpoint with an IP is written directly (IPv4 and IPv4-mapped as type 1, others type 4);
// anything else goes through ParseAddr of its text. None for an invalid address.
Addr ParseAddrToSocksAddr(const NetAddr& a);
// Type 1 for an IPv4 address, type 4 for everything else (mapped and invalid included).
Addr AddrFromStdAddrPort(const IPAddr& ip, uint16_t port);

// Full reads over a stream (a short stream gives its read error, ErrEOF at a clean end).
Task<Result<void>> ReadFull(net::Conn& r, std::span<std::byte> b);
// One byte; a BufferedConn is asked for its own single-byte read.
Task<Result<std::byte>> ReadByte(net::Conn& r);
// Reads one address into buf (which must hold kMaxAddrLen bytes, else ErrShortBuffer before
// anything is read) and returns the part of buf that holds it. ErrAddressNotSupported for an
// unknown type.
Task<Result<AddrView>> ReadAddr(net::Conn& r, std::span<std::byte> buf);
// The same into an Addr of its own.
Task<Result<Addr>> ReadAddr0(net::Conn& r);

// A decoded datagram: views into the datagram's bytes.
struct UDPPacketView {
  AddrView addr;
  std::span<const std::byte> payload;
};
Result<UDPPacketView> DecodeUDPPacket(std::span<const std::byte> packet);
// Three zero bytes, the address, the payload, in a pooled buffer; ErrAddressInvalid for none.
Result<buf::Buffer> EncodeUDPPacket(const Addr& addr, std::span<const std::byte> payload);

// The pair a SOCKS5 client presents; each is sent with a one-byte length.
struct Credentials {
  std::string username;
  std::string password;
};

// Checks a user name and password; an empty function means no authentication is configured.
using VerifyFunc = std::function<bool(std::string_view user, std::string_view pass)>;

// What a client asked for.
struct ServerRequest {
  Addr addr;
  Command command = Command::Connect;
  std::string user;  // empty without authentication
};

// The SOCKS5 server side: greeting, optional sub-negotiation, request, reply. The reply's bound
// address is the connection's local address. Bad address types and unsupported commands end the
// exchange without a reply; the caller closes the connection on any error. beforeReply, when
// given, runs once the request is read and before the reply goes out (a UDP association must be
// in place before the client, told it is, sends its first datagram).
Task<Result<ServerRequest>> ServerHandshake(net::Conn& conn, VerifyFunc verify,
                                            std::function<void(const ServerRequest&)> beforeReply = nullptr);

// The SOCKS5 client side: offers one method (user/password when credentials are given), sends the
// request and returns the address the server bound. A non-zero reply code is ErrRequestFailed.
Task<Result<Addr>> ClientHandshake(net::Conn& conn, Addr addr, Command command, std::optional<Credentials> credentials);

}  // namespace vantorel::socks5
