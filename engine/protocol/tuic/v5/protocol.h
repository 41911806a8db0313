#pragma once
// The commands of TUIC version 5 and their byte layout (big-endian), the address record, the
// authentication token from the connection's TLS exporter, and the sizes the UDP path is cut to.
//
// Decoding is one set of functions over bytes (a Cursor); streams feed them through their
// buffered reader's Peek, datagrams directly. Encoding appends to a pooled byte buffer, so that a
// command reaches its stream or datagram in one write.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/buffer.h"
#include "common/error.h"
#include "common/netip.h"
#include "common/pool/buffer_pool.h"
#include "common/task.h"
#include "constant/fwd.h"
#include "transport/socks5/socks5.h"

namespace vantorel::quic {
class Connection;
}  // namespace vantorel::quic

namespace vantorel::net {
class BufferedConn;
}  // namespace vantorel::net

namespace vantorel::tuic::v5 {

inline constexpr uint8_t kVersion = 5;

enum class CommandType : uint8_t {
  Authenticate = 0x00,
  Connect = 0x01,
  Packet = 0x02,
  Dissociate = 0x03,
  Heartbeat = 0x04,
};
// "Authenticate", ..., or "UnknowCommand: 0x7" for another value.
std::string CommandTypeString(uint8_t type);

struct CommandHead {
  uint8_t VER = kVersion;
  uint8_t TYPE = 0;
  void WriteTo(pool::ByteBuffer& w) const;
};

// Address types.
inline constexpr uint8_t kAtypDomain = 0x00;
inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypIPv6 = 0x02;
inline constexpr uint8_t kAtypNone = 0xFF;

struct Address {
  uint8_t TYPE = kAtypNone;
  // For a domain name the length byte and the name; 4 or 16 bytes for an IP; none otherwise.
  std::array<uint8_t, 256> ADDR{};
  uint16_t ADDRLen = 0;
  uint16_t PORT = 0;

  std::span<const uint8_t> Addr() const { return {ADDR.data(), ADDRLen}; }
  void WriteTo(pool::ByteBuffer& w) const;
  // Encoded size.
  size_t WireLen() const { return TYPE == kAtypNone ? 1 : 1 + size_t(ADDRLen) + 2; }
  // name:port (the name in brackets when it holds a colon), a.b.c.d:port, [v6]:port.
  std::string String() const;
  // The SOCKS5 form: type 3/1/4 (0 for another type), the address bytes as stored, the port.
  socks5::Addr SocksAddr() const;
  // The IP of a 4- or 16-byte address; none otherwise.
  IPAddr IP() const;
};

// The destination of a connection: a domain for a host name, else the IP. A name over 255 bytes
// cannot be written: an error.
Result<Address> NewAddress(const constant::Metadata& metadata);
// An IP endpoint (IPv4-mapped addresses as IPv4; an invalid IP gives type 2 without bytes).
Address NewAddressAddrPort(const AddrPort& ap);
// A network address: its endpoint, else its "IP:port" text, else its host and port as a name.
Result<Address> NewAddressNetAddr(const NetAddr& addr);

// Authenticate: 05 00, UUID (16), TOKEN (32).
struct Authenticate {
  CommandHead head{kVersion, uint8_t(CommandType::Authenticate)};
  std::array<uint8_t, 16> UUID{};
  std::array<uint8_t, 32> TOKEN{};
  void WriteTo(pool::ByteBuffer& w) const;
};

struct Connect {
  CommandHead head{kVersion, uint8_t(CommandType::Connect)};
  Address ADDR;
  void WriteTo(pool::ByteBuffer& w) const;
};

struct Packet {
  CommandHead head{kVersion, uint8_t(CommandType::Packet)};
  uint16_t ASSOC_ID = 0;
  uint16_t PKT_ID = 0;
  uint8_t FRAG_TOTAL = 1;
  uint8_t FRAG_ID = 0;
  uint16_t SIZE = 0;
  Address ADDR;
  buf::Buffer DATA;  // exactly SIZE bytes when read

  // 11 + address bytes + data bytes (two below the wire length when an address is present).
  size_t BytesLen() const { return 11 + ADDR.ADDRLen + DATA.Len(); }
  // Writes the packet with DATA.
  void WriteTo(pool::ByteBuffer& w) const;
  // Writes the packet's header with `data` as its DATA (SIZE is data's length).
  void WriteTo(pool::ByteBuffer& w, std::span<const std::byte> data) const;
};

struct Dissociate {
  CommandHead head{kVersion, uint8_t(CommandType::Dissociate)};
  uint16_t ASSOC_ID = 0;
  void WriteTo(pool::ByteBuffer& w) const;
};

// The size measure of a packet to an IPv6 address with no data, which the largest UDP payload is
// computed from: 27 (not the 29 bytes of its wire header).
inline constexpr size_t kPacketOverhead = 27;
// The largest fragment a client is given: 1186 less the 16 address bytes.
inline constexpr size_t kMaxFragmentSize = 1170;

// Reads fields from the front of a byte span. A read past the end marks the cursor short and
// records how many bytes were needed.
class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> b) : b_(b) {}
  bool Take(size_t n, std::span<const std::byte>& out);
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  size_t Offset() const { return off_; }
  size_t Need() const { return need_; }
  std::span<const std::byte> Rest() const { return b_.subspan(off_); }

 private:
  std::span<const std::byte> b_;
  size_t off_ = 0;
  size_t need_ = 0;
};

// Body decoders: false when the bytes end early (Cursor::Need says how many are needed).
bool DecodeAddress(Cursor& c, Address& a);
bool DecodeAuthenticateBody(Cursor& c, Authenticate& a);
bool DecodeConnectBody(Cursor& c, Connect& a);
// The packet's fields up to its address; DATA follows (SIZE bytes).
bool DecodePacketHeader(Cursor& c, Packet& p);
bool DecodeDissociateBody(Cursor& c, Dissociate& d);

// "error command type: %s" when head is not of `want`.
Result<void> CheckType(const CommandHead& head, CommandType want);

// Readers over one datagram (all of it is the command).
Result<CommandHead> ReadCommandHead(Cursor& c);
Result<Packet> ReadPacketWithHead(const CommandHead& head, Cursor& c);

// Readers over a stream (its buffered reader).
Task<Result<CommandHead>> ReadCommandHead(net::BufferedConn& r);
Task<Result<Authenticate>> ReadAuthenticateWithHead(const CommandHead& head, net::BufferedConn& r);
Task<Result<Connect>> ReadConnectWithHead(const CommandHead& head, net::BufferedConn& r);
Task<Result<Packet>> ReadPacketWithHead(const CommandHead& head, net::BufferedConn& r);
Task<Result<Dissociate>> ReadDissociateWithHead(const CommandHead& head, net::BufferedConn& r);
Task<Result<Connect>> ReadConnect(net::BufferedConn& r);
Task<Result<Packet>> ReadPacket(net::BufferedConn& r);

// The 32-byte token: the TLS exporter of the connection with the UUID's 16 raw bytes as label and
// the password as context.
Result<std::array<uint8_t, 32>> GenToken(const quic::Connection& conn, const std::array<uint8_t, 16>& uuid,
                                         std::string_view password);
// The same over any TLS 1.3 session's exporter (label, context, length).
using Exporter = std::function<Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context,
                                                            size_t length)>;
Result<std::array<uint8_t, 32>> GenToken(const Exporter& exporter, const std::array<uint8_t, 16>& uuid,
                                         std::string_view password);

}  // namespace vantorel::tuic::v5
