#pragma once
// Congestion-controller selection for QUIC connections: every QUIC-based client and server
// replaces the transport's built-in controller by name, right after dialing or accepting.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "transport/quic/congestion.h"

namespace vantorel::quic {
class Connection;
struct Config;
}  // namespace vantorel::quic

namespace vantorel::congestion {

// The controllers known by name.
enum class ControllerKind : uint8_t {
  BBR,        // "bbr", "bbr_kelm_v2": BBR with profiles
  BBRKelmV1,  // "bbr_kelm_v1": the first BBR
  Cubic,      // "cubic"
  NewReno,    // "new_reno": the Reno mode of the CUBIC sender
};

// How a named controller is built.
struct ControllerParams {
  ControllerKind Kind = ControllerKind::Cubic;
  quic::ByteCount InitialDatagramSize = 0;
  quic::ByteCount InitialWindow = 0;
  // The maximum window ("bbr_kelm_v1": its third construction value).
  quic::ByteCount MaxWindow = 0;
  std::string_view Profile;  // BBR with profiles only
};

// The initial packet size of a QUIC configuration: its InitialPacketSize, or 1,280 when unset.
quic::ByteCount InitialPacketSize(const quic::Config& config);

// The construction of controller `name` (exact, case-sensitive) for a window of `cwnd` packets
// (0 or less: 32) and initial packet size `packetSize`; none for a name that is not a controller.
std::optional<ControllerParams> ControllerParamsFor(std::string_view name, int64_t cwnd, quic::ByteCount packetSize,
                                                    std::string_view profile);

// The controller itself; fails while its kind is not built.
Result<quic::CongestionControlPtr> NewController(const ControllerParams& params);

// Replaces `conn`'s controller by `name`. An unknown name (or "") keeps the transport's own
// controller silently; a known one that cannot be built keeps it too, with a warning in the log.
// `config` is the QUIC configuration the connection was dialed or accepted with.
void SetCongestionController(quic::Connection& conn, std::string_view name, int64_t cwnd, std::string_view profile,
                             const quic::Config& config);

}  // namespace vantorel::congestion
