#pragma once
// QUIC transport parameters (RFC 9000 section 18, and max_datagram_frame_size of RFC 9221): the
// quic_transport_parameters TLS extension's body, encoded and decoded with the validation rules.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "transport/quic/packet.h"

namespace vantorel::quic {

// Parameter IDs.
enum TransportParameterID : uint64_t {
  kTPOriginalDestinationConnectionID = 0x00,
  kTPMaxIdleTimeout = 0x01,
  kTPStatelessResetToken = 0x02,
  kTPMaxUDPPayloadSize = 0x03,
  kTPInitialMaxData = 0x04,
  kTPInitialMaxStreamDataBidiLocal = 0x05,
  kTPInitialMaxStreamDataBidiRemote = 0x06,
  kTPInitialMaxStreamDataUni = 0x07,
  kTPInitialMaxStreamsBidi = 0x08,
  kTPInitialMaxStreamsUni = 0x09,
  kTPAckDelayExponent = 0x0a,
  kTPMaxAckDelay = 0x0b,
  kTPDisableActiveMigration = 0x0c,
  kTPPreferredAddress = 0x0d,
  kTPActiveConnectionIDLimit = 0x0e,
  kTPInitialSourceConnectionID = 0x0f,
  kTPRetrySourceConnectionID = 0x10,
  kTPMaxDatagramFrameSize = 0x20,
  kTPGreaseQuicBit = 0x2ab2,
};

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4Port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6Port = 0;
  ConnectionID cid;  // 1..20 bytes
  std::array<uint8_t, kStatelessResetTokenLen> resetToken{};
};

// The values, with the protocol's defaults for absent parameters.
struct TransportParameters {
  std::optional<ConnectionID> originalDestinationConnectionID;                      // server only
  uint64_t maxIdleTimeout = 0;                                                      // milliseconds; 0: none
  std::optional<std::array<uint8_t, kStatelessResetTokenLen>> statelessResetToken;  // server only
  uint64_t maxUDPPayloadSize = 65527;                                               // >= 1200
  uint64_t initialMaxData = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0;
  uint64_t initialMaxStreamDataBidiRemote = 0;
  uint64_t initialMaxStreamDataUni = 0;
  uint64_t initialMaxStreamsBidi = 0;  // <= 2^60
  uint64_t initialMaxStreamsUni = 0;   // <= 2^60
  uint64_t ackDelayExponent = 3;       // <= 20
  uint64_t maxAckDelay = 25;           // milliseconds, < 2^14
  bool disableActiveMigration = false;
  std::optional<PreferredAddress> preferredAddress;  // server only
  uint64_t activeConnectionIDLimit = 2;              // >= 2
  std::optional<ConnectionID> initialSourceConnectionID;
  std::optional<ConnectionID> retrySourceConnectionID;  // server only
  std::optional<uint64_t> maxDatagramFrameSize;         // absent: no datagrams
  bool greaseQuicBit = false;                           // the sender accepts packets without the fixed bit (RFC 9287)
};

// Who sent (or will send) the parameters.
enum class Perspective : uint8_t { kClient, kServer };

// The extension body. Parameters at their default are left out; server-only ones are left out when
// the sender is a client. Fails (TRANSPORT_PARAMETER_ERROR detail) on values the decoder would refuse.
Result<std::vector<uint8_t>> EncodeTransportParameters(const TransportParameters& p, Perspective sender);

// Decodes and validates the peer's parameters: each at most once, values in range, server-only ones
// only from a server, the preferred address well formed. Unknown (and reserved GREASE) IDs are
// skipped. Errors carry a TransportError detail with code TRANSPORT_PARAMETER_ERROR.
Result<TransportParameters> DecodeTransportParameters(std::span<const uint8_t> body, Perspective sender);

}  // namespace vantorel::quic
