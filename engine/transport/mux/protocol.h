#pragma once
// The stream multiplexer's wire around its session layer: the connection preface, the padding
// layer of the first frames, the per-stream request and response and the stream wrappers that
// send and read them.

#include <cstdint>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/forward_conn.h"

namespace vantorel::mux {

// The destination clients dial for a multiplexed connection, and the one servers recognise.
inline constexpr std::string_view kReservedDomain = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kReservedPort = 444;
// The bandwidth exchange's destination.
inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";

enum class Protocol : uint8_t { Smux = 0, Yamux = 1, H2Mux = 2 };
// "smux", "yamux", "h2mux" (empty: h2mux); "unknown protocol: " and the text otherwise.
Result<Protocol> ParseProtocol(std::string_view text);

// Version 0 (protocol) or, with padding, version 1 with the flag and 256-767 zero bytes.
std::vector<std::byte> EncodePreface(Protocol protocol, bool padding);
struct Preface {
  uint8_t version = 0;
  uint8_t protocol = 0;
  bool padding = false;
};
// "unsupported version: " for a version above 1.
Task<Result<Preface>> ReadPreface(net::Conn& conn);

// A connection whose first write is preceded by `prefix` (the preface).
net::ConnPtr NewPrefixConn(net::ConnPtr conn, std::vector<std::byte> prefix);
// The padding layer: the first 16 writes and the first 16 frames read in each direction carry a
// length, a padding length and zero padding; everything after them passes unframed.
net::ConnPtr NewPaddingConn(net::ConnPtr conn);

// Stream request flags.
inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagAddr = 2;
struct StreamRequest {
  uint16_t flags = 0;
  NetAddr destination;
};
// flags, then the destination in the SOCKS-type form; its errors are the address form's.
Result<std::vector<std::byte>> EncodeStreamRequest(const StreamRequest& r);
Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& conn);

// Unsigned variable-length integers (7 bits a byte, least significant first).
void PutUvarint(std::vector<std::byte>& out, uint64_t v);
Task<Result<uint64_t>> ReadUvarint(net::Conn& conn);
// Status 1 and the message.
std::vector<std::byte> EncodeErrorResponse(std::string_view message);
// Reads a stream response: none for success, "remote error: " and the message for a refusal.
Task<Result<void>> ReadStreamResponse(net::Conn& conn);

// The client's stream: the request leaves with the first write (or alone, before a read that
// comes first) and the response is read before the first read.
net::ConnPtr NewClientStream(net::ConnPtr stream, std::vector<std::byte> request);
// The server's stream: the success status leaves with the first write.
net::ConnPtr NewServerStream(net::ConnPtr stream);

}  // namespace vantorel::mux
