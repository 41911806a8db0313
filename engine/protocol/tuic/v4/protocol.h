#pragma once
// TUIC version 4 commands: their records, how they are read from a stream or a datagram and
// written into a buffer, the address record inside them and the token hash sent to authenticate.
// All integers are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/buf/buffer.h"
#include "common/error.h"
#include "common/netip.h"
#include "common/task.h"
#include "constant/fwd.h"

namespace vantorel::net {
class Conn;
}

namespace vantorel::tuic::v4 {

inline constexpr uint8_t kVersion = 4;

enum class CommandType : uint8_t {
  Authenticate = 0x00,
  Connect = 0x01,
  Packet = 0x02,
  Dissociate = 0x03,
  Heartbeat = 0x04,
  Response = 0xff,
};
// "Authenticate", ..., or "UnknowCommand: 0x7" for a value that is no command.
std::string String(CommandType t);

inline constexpr uint8_t kAddrDomain = 0;
inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrIPv6 = 2;

inline constexpr uint8_t kResponseSucceeded = 0x00;
inline constexpr uint8_t kResponseFailed = 0xff;

using TokenHash = std::array<std::byte, 32>;
using Token = TokenHash;

// A domain name longer than 255 bytes cannot be encoded.
const Error& ErrDomainTooLong();  // "tuic: domain name longer than 255 bytes"

struct CommandHead {
  uint8_t VER = kVersion;
  CommandType TYPE = CommandType::Heartbeat;
  void WriteTo(buf::Buffer& b) const;
};

// TYPE, ADDR (for a domain with its length byte) and PORT.
struct Address {
  uint8_t TYPE = kAddrDomain;
  std::string ADDR;
  uint16_t PORT = 0;

  size_t BytesLen() const { return 1 + ADDR.size() + 2; }
  void WriteTo(buf::Buffer& b) const;
  // name:port, [v6]:port, a.b.c.d:port, or the text of an invalid address with the port.
  std::string String() const;
  // The destination as a SOCKS address: type 3, 1 or 4 (0 for an unknown type), bytes, port.
  std::string SocksAddr() const;
  // The UDP endpoint of an IP address; none for a domain or an unknown type.
  std::optional<AddrPort> IPPort() const;
};

// A connection's destination: its host name, else its IP (v4 4 bytes, else 16), else an empty
// name. Fails for a host name longer than 255 bytes.
Result<Address> NewAddress(const constant::Metadata& m);
// An IP endpoint; IPv4-mapped addresses become IPv4, an invalid one a type-2 address without
// bytes.
Address NewAddressAddrPort(const AddrPort& ap);
// A packet destination: an IP endpoint, or a host name and port.
Result<Address> NewAddressNetAddr(const NetAddr& a);

struct Authenticate {
  Token TKN{};
  static constexpr size_t kLen = 34;
  void WriteTo(buf::Buffer& b) const;
};

struct Connect {
  Address ADDR;
  size_t BytesLen() const { return 2 + ADDR.BytesLen(); }
  void WriteTo(buf::Buffer& b) const;
};

// DATA refers into the datagram it was read from, into `storage` when read from a stream, or into
// the caller's bytes when written.
struct Packet {
  uint32_t ASSOC_ID = 0;
  uint16_t LEN = 0;
  Address ADDR;
  std::span<const std::byte> DATA;
  buf::Buffer storage;

  size_t BytesLen() const { return 8 + ADDR.BytesLen() + DATA.size(); }
  void WriteTo(buf::Buffer& b) const;
};

struct Dissociate {
  uint32_t ASSOC_ID = 0;
  static constexpr size_t kLen = 6;
  void WriteTo(buf::Buffer& b) const;
};

struct Response {
  uint8_t REP = kResponseSucceeded;
  static constexpr size_t kLen = 3;
  bool IsSucceeded() const { return REP != kResponseFailed; }
  void WriteTo(buf::Buffer& b) const;
};

// The length of a packet to a 16-byte IPv6 address with no data: what a datagram carries beside
// the payload.
inline constexpr size_t PacketOverhead = 27;

// The 32-byte BLAKE3 digest of the token text.
Token GenTKN(std::string_view token);

// Where commands are read from: a stream (read as needed) or one whole datagram in memory.
class Reader {
 public:
  explicit Reader(net::Conn& c) : conn_(&c) {}
  explicit Reader(std::span<const std::byte> datagram) : mem_(datagram) {}
  Task<Result<void>> ReadFull(std::span<std::byte> b);
  Task<Result<uint8_t>> ReadByte();
  // n bytes: a view into the datagram, or read from the stream into `storage`.
  Task<Result<std::span<const std::byte>>> Take(size_t n, buf::Buffer& storage);
  // Bytes of the datagram not read yet (0 for a stream).
  size_t Remaining() const { return mem_.size(); }

 private:
  net::Conn* conn_ = nullptr;
  std::span<const std::byte> mem_;
};

Task<Result<CommandHead>> ReadCommandHead(Reader& r);
Task<Result<Address>> ReadAddress(Reader& r);
// Each checks the head's TYPE first: "error command type: %s" names the type found.
Task<Result<Authenticate>> ReadAuthenticateWithHead(const CommandHead& head, Reader& r);
Task<Result<Connect>> ReadConnectWithHead(const CommandHead& head, Reader& r);
Task<Result<Packet>> ReadPacketWithHead(const CommandHead& head, Reader& r);
Task<Result<Dissociate>> ReadDissociateWithHead(const CommandHead& head, Reader& r);
Task<Result<Response>> ReadResponseWithHead(const CommandHead& head, Reader& r);
Task<Result<Connect>> ReadConnect(Reader& r);
Task<Result<Packet>> ReadPacket(Reader& r);
Task<Result<Response>> ReadResponse(Reader& r);

}  // namespace vantorel::tuic::v4
