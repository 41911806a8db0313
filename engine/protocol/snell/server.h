#pragma once
// The Snell server: optionally simple-obfs (HTTP or TLS disguise) in front, the version 4 frame
// stream keyed by the pre-shared key, then one request, or with reuse a series of them: ping,
// connect (handed to the tunnel with the ready byte riding on the first answer, an empty chunk
// ending a reused one, the error reply "Remote EOF" when the remote never answered) or a UDP
// session (each chunk one datagram, every session a flow of its own in the tunnel). Request
// headers are read under the header deadline; a bad request closes the connection without a word.
//
// A non-empty client id becomes the connection's inbound user: anyone holding the key may name
// any user, so rules on the inbound user do not authenticate Snell clients.

#include <memory>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "protocol/snell/options.h"
#include "protocol/snell/snell.h"

namespace vantorel::snell::server {

inline constexpr uint8_t kReady = 0x00;
inline constexpr uint8_t kPong = 0x01;
inline constexpr uint8_t kErrorReply = 0x02;
inline constexpr uint8_t kRemoteEOFCode = 101;
inline constexpr std::string_view kRemoteEOF = "Remote EOF";

// The reader of one request over the Snell stream: it takes whole chunks, so the bytes it still
// holds after the header are exactly the rest of the header's chunk (the first payload of a
// connect, the first datagram of a UDP session).
class RequestReader {
 public:
  explicit RequestReader(net::ConnPtr stream) : stream_(std::move(stream)) {}
  Task<Result<uint8_t>> Byte();
  Task<Result<void>> Full(std::span<std::byte> b);
  // Held bytes first, then straight from the stream.
  Task<Result<size_t>> Read(std::span<std::byte> b);
  std::span<const std::byte> Held() const { return std::span(buf_).subspan(off_); }
  void Consume(size_t n) { off_ += n; }

 private:
  Task<Result<void>> fill();
  net::ConnPtr stream_;
  std::vector<std::byte> buf_;
  size_t off_ = 0;
};

struct Request {
  uint8_t command = 0;
  std::string clientID;
  std::string host;  // commands 1 and 5
  uint16_t port = 0;
};
// One request header: "snell invalid protocol version: %d", "snell unknown command: %d", "snell
// connect host is empty", or a read error. A ping has no client id.
Task<Result<Request>> ReadRequest(RequestReader& r);

// The metadata of a request: inbound type Snell, the host as an IP when it reads as one (a mapped
// IPv6 one taken as IPv4), source and inbound addresses from the stream, the additions, then the
// client id as the inbound user.
constant::MetadataPtr MetadataOf(constant::NetWork network, const std::string& host, uint16_t port,
                                 const net::Conn& stream, const vantorel::inbound::Additions& additions,
                                 const std::string& clientID);

// Starts the server (nothing stays open when it fails).
Result<constant::MultiAddrListenerPtr> New(const SnellServer& cfg, constant::TunnelPtr tunnel,
                                           vantorel::inbound::Additions additions);

// The named listener of kind `snell` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<SnellOption> option);

}  // namespace vantorel::snell::server
