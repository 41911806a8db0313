#pragma once
// OpenVPN packet heads and the control packet codec (with or without tls-crypt).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "protocol/openvpn/tlscrypt.h"

namespace vantorel::openvpn {

enum class Opcode : uint8_t {
  ControlHardResetClientV1 = 1,
  ControlHardResetServerV1 = 2,
  ControlSoftResetV1 = 3,
  ControlV1 = 4,
  AckV1 = 5,
  DataV1 = 6,
  ControlHardResetClientV2 = 7,
  ControlHardResetServerV2 = 8,
  DataV2 = 9,
  ControlHardResetClientV3 = 10,
  ControlWKCV1 = 11,
};
std::string String(Opcode op);  // "P_CONTROL_V1", ...; "P_UNKNOWN"
bool IsControlOpcode(Opcode op);
bool IsReliableOpcode(Opcode op);
// The head byte belongs to a control packet (the multiplexer's sort).
bool IsControlHead(uint8_t head);

using SessionID = std::array<uint8_t, 8>;

struct ControlPacket {
  Opcode Op = Opcode::ControlV1;
  uint8_t KeyID = 0;
  SessionID LocalSession{};
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;

  // The body: ack count, acks, remote session, message id, payload.
  // "opcode %s is not a control opcode", "too many ack ids: %d".
  Result<std::vector<uint8_t>> EncodePlain() const;
  Result<std::vector<uint8_t>> Encode(const TLSCrypt* crypt, uint32_t packetID, uint32_t time) const;
};

// "control packet too short", "opcode %s is not a control opcode", the tls-crypt errors and
// those of DecodeControlPlain.
Result<ControlPacket> DecodeControlPacket(const TLSCrypt* crypt, std::span<const uint8_t> packet);
// "control payload too short", "control ack array truncated", "control ack remote session
// truncated", "control message id truncated", "ack packet has trailing payload".
Result<void> DecodeControlPlain(Opcode op, std::span<const uint8_t> body, ControlPacket& out);

}  // namespace vantorel::openvpn
