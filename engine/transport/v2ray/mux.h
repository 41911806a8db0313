#pragma once
// The mux frames of VMess and VLESS mux requests and of streams to "v1.mux.cool": a frame header
// reader shared by the XUDP client and the server, and ServeMuxSession, which serves the server
// side of one mux request (a session table, a bounded buffer per stream session, a queue per
// packet session, and one batched sender under one lock).

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/context.h"
#include "transport/mux/server.h"
#include "transport/v2ray/address.h"

namespace vantorel::v2ray {

// The destination name whose streams carry mux frames.
inline constexpr std::string_view kMuxCoolDomain = "v1.mux.cool";

inline constexpr uint8_t kFrameNew = 1, kFrameKeep = 2, kFrameEnd = 3, kFrameKeepAlive = 4;
inline constexpr uint8_t kFrameOptData = 0x01, kFrameOptError = 0x02;
inline constexpr uint8_t kFrameNetTcp = 1, kFrameNetUdp = 2;
// Valid metadata is under 280 bytes (4 + network + the longest address + a global id); a frame
// announcing more than this ends the mux request.
inline constexpr size_t kMaxFrameMetadata = 512;
// Sessions one mux request may hold at once; a new frame past it is answered with an end frame
// carrying the error bit.
inline constexpr size_t kMaxMuxSessions = 1024;
// Stream data received and not yet read by the handlers. The frames carry no flow control, so
// the request's reader goes on past a stream whose handler is busy until that stream holds
// kMuxStreamWindow bytes or all streams together kMuxRequestWindow; then it waits for them to
// drain, and every stream of the request waits with it.
inline constexpr size_t kMuxStreamWindow = 256 * 1024;
inline constexpr size_t kMuxRequestWindow = 2 * 1024 * 1024;

struct FrameHeader {
  uint16_t metaLen = 0;
  uint16_t session = 0;
  uint8_t status = 0, option = 0;
  uint8_t network = 0;           // 0 when the metadata holds none
  std::optional<NetAddr> addr;   // when the metadata holds a valid address
  std::optional<Error> addrErr;  // why it did not, when it held bytes for one
};

// Reads one frame's metadata (not its data). A failure before the status byte is
// "read frame header: <cause>"; metadata under 4 or above kMaxFrameMetadata bytes fails.
Task<Result<FrameHeader>> ReadFrameHeader(net::Conn& c);
// The 2-byte data length that follows the metadata of a frame with kFrameOptData.
Task<Result<uint16_t>> ReadFrameDataLength(net::Conn& c);

// Serves one mux request until it ends: every new session becomes a stream or packet connection
// handed to `handler` (from `source`, to the frame's destination) in a task of its own. Returns
// "mux connection closed: <cause>" at the end (the end of `stream` included). `stream` stays the
// caller's to close; the handler must outlive the sessions' tasks.
Task<Result<void>> ServeMuxSession(Context ctx, net::ConnPtr stream, mux::ServerHandler& handler, NetAddr source,
                                   NetAddr destination);

}  // namespace vantorel::v2ray
