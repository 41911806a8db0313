#pragma once
// The Snell protocol above its stream layer (the AEAD chunk stream of versions 1 to 3, or the
// version 4 frames): request headers, the server's reply, UDP packets both ways, the client's
// stream that reads the reply before the first payload, its packet connection, and the pool of
// reusable streams. The server helpers at the end serve the protocol's inbound.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/forward_conn.h"
#include "common/net/tcp_conn.h"
#include "common/net/waiters.h"
#include "common/pool/object_pool.h"
#include "protocol/snell/v4.h"
#include "transport/socks5/socks5.h"

namespace vantorel::snell {

inline constexpr uint8_t kCommandPing = 0;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr size_t kMaxPacket = 16383;

const Error& ErrUDPVersion();  // "unsupport UDP version"

// The TCP request header (command 5 for version 2 or with reuse, else 1); a host longer than
// 255 bytes is refused before anything is sent.
Result<std::vector<std::byte>> RequestHeader(std::string_view host, uint16_t port, int version, bool reuse);
Task<Result<void>> WriteHeaderWithReuse(net::Conn& c, std::string_view host, uint16_t port, int version, bool reuse);
// 01 06 00; versions below 3 fail with "unsupport UDP version".
Task<Result<void>> WriteUDPHeader(net::Conn& c, int version);

// The stream layer of a version over a (possibly obfuscated) connection.
net::ConnPtr StreamLayer(net::ConnPtr c, std::vector<std::byte> psk, int version);

// One Snell TCP connection: reads the server's reply of the current request before its payload.
class Snell final : public net::ForwardConn<> {
 public:
  Snell(net::ConnPtr stream, bool replied) : ForwardConn(std::move(stream)), reply_(replied) {}
  // "server reported code: %d, message: %s" or "command not support".
  Task<Result<void>> ReadReply();
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // One version 4 frame, or one plain write on the older stream layer.
  Task<Result<size_t>> WritePacketFrame(std::span<const std::byte> b);
  // The next request on a reused stream reads a fresh reply.
  void ResetReply() { reply_ = false; }
  // A stream that carries one request: the server's empty chunk that ends its answer reads as the
  // end of the stream, and nothing past it is read. (A relay takes any other failed read for a
  // broken source and resets its client, which would lose the answer's tail.) A pooled stream
  // keeps the chunk as its error: it tells the pool the stream is in step for the next request.
  void EndAtEmptyChunk() { endAtEmptyChunk_ = true; }
  // The plain TCP socket under a stream whose other layers are all this protocol's own (they
  // keep nothing of an executor): the pool moves such a stream to the context of the task that
  // takes it.
  void SetSocket(std::shared_ptr<net::TcpConn> s) { socket_ = std::move(s); }
  const std::shared_ptr<net::TcpConn>& Socket() const { return socket_; }

 private:
  bool reply_;
  bool endAtEmptyChunk_ = false, ended_ = false;
  std::shared_ptr<net::TcpConn> socket_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The client's UDP packet to `target` (SOCKS form), in one write or frame.
Task<Result<size_t>> WritePacket(Snell& w, const socks5::Addr& target, std::span<const std::byte> payload);
// One packet from the server: its source and the payload copied into b (cut to b's size).
Task<Result<std::pair<NetAddr, size_t>>> ReadPacket(net::Conn& r, std::span<std::byte> b);
// The source and payload of one server packet (for ReadPacket and the fuzz target).
Result<std::pair<NetAddr, std::span<const std::byte>>> ParsePacket(std::span<const std::byte> p);

// UDP flows over one Snell stream.
net::PacketConnPtr NewPacketConn(SnellPtr s);

// Reusable streams of one outbound: at most 10 idle, for at most 15 seconds.
class Pool {
 public:
  using Factory = std::function<Task<Result<SnellPtr>>(const Context&)>;
  explicit Pool(
      Factory f, std::function<Clock::time_point()> now = [] { return Clock::now(); });
  // A stream for one request; closing it ends the request and pools the stream when it can.
  // A non-empty header (the request's) leads the request's first write, in the same frame or
  // chunk; until then the stream needs that write (NeedHandshake).
  Task<Result<net::ConnPtr>> GetContext(Context ctx, std::vector<std::byte> header = {});

 private:
  friend class PoolConn;
  pool::Pool<SnellPtr> pool_;
};

// --- server side ---
// The server's stream over an accepted connection (its reply never awaited).
SnellPtr ServerStreamConn(net::ConnPtr c, std::vector<std::byte> psk, int version);
struct UDPRequest {
  std::string host;  // a name, or empty
  IPAddr ip;         // an IP, when no name
  uint16_t port = 0;
  std::span<const std::byte> payload;
};
Result<UDPRequest> ParseUDPRequest(std::span<const std::byte> packet);
// A reply packet from `source` (an IP address) in one write or frame.
Task<Result<size_t>> WritePacketResponse(net::Conn& w, const NetAddr& source, std::span<const std::byte> payload);

}  // namespace vantorel::snell
