/*
 * Turns control packets into wire bytes and back. Encode builds a 9-byte head, with opcode and key
 * id in one byte and the local session in the next eight, then appends the body from EncodePlain
 * or hands both to tls-crypt. DecodeControlPacket undoes this and leaves the body to
 * DecodeControlPlain. Nothing is remembered between calls, so packet ids, time and message ids
 * come from the caller.
 */
#include "protocol/openvpn/packet.h"

#include <algorithm>

namespace vantorel::openvpn {

std::string String(Opcode op) {
  switch (op) {
    case Opcode::ControlHardResetClientV1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case Opcode::ControlHardResetServerV1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case Opcode::ControlSoftResetV1: return "P_CONTROL_SOFT_RESET_V1";
    case Opcode::ControlV1: return "P_CONTROL_V1";
    case Opcode::AckV1: return "P_ACK_V1";
    case Opcode::DataV1: return "P_DATA_V1";
    case Opcode::ControlHardResetClientV2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case Opcode::ControlHardResetServerV2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case Opcode::DataV2: return "P_DATA_V2";
    case Opcode::ControlHardResetClientV3: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case Opcode::ControlWKCV1: return "P_CONTROL_WKC_V1";
  }
  return "P_UNKNOWN";
}

// 6 and 9 are the data opcodes. The five bits of a head byte can also hold 0 or 12 to 31, which
// name no opcode and give false here.
bool IsControlOpcode(Opcode op) {
  auto v = static_cast<uint8_t>(op);
  return (v >= 1 && v <= 5) || v == 7 || v == 8 || v == 10 || v == 11;
}
bool IsReliableOpcode(Opcode op) { return IsControlOpcode(op) && op != Opcode::AckV1; }
bool IsControlHead(uint8_t head) { return IsControlOpcode(static_cast<Opcode>(head >> 3)); }

Result<std::vector<uint8_t>> ControlPacket::EncodePlain() const {
  if (!IsControlOpcode(Op)) return Fail(Errorf("opcode %s is not a control opcode", String(Op)));
  // The count travels in one byte, so 255 acks are the limit. Two acks and a 10-byte payload on
  // ControlV1 make 1 + 8 + 8 + 4 + 10 = 31 bytes.
  if (AckIDs.size() >= 256) return Fail(Errorf("too many ack ids: %d", static_cast<int>(AckIDs.size())));
  std::vector<uint8_t> b;
  b.reserve(1 + 4 * AckIDs.size() + 8 + 4 + Payload.size());
  b.push_back(static_cast<uint8_t>(AckIDs.size()));
  uint8_t w[4];
  for (uint32_t id : AckIDs) {
    PutU32(w, id);
    b.insert(b.end(), w, w + 4);
  }
  // The session is written just when acks precede it; the decoder relies on the count to know
  // whether it is there.
  if (!AckIDs.empty()) b.insert(b.end(), AckRemoteSession.begin(), AckRemoteSession.end());
  if (IsReliableOpcode(Op)) {
    PutU32(w, MessageID);
    b.insert(b.end(), w, w + 4);
    b.insert(b.end(), Payload.begin(), Payload.end());
  }
  return b;
}

Result<std::vector<uint8_t>> ControlPacket::Encode(const TLSCrypt* crypt, uint32_t packetID, uint32_t time) const {
  auto body = EncodePlain();
  if (!body) return body;
  uint8_t header[9];
  // ControlV1 with key id 1 gives 4 << 3 | 1 = 33; decoding takes 33 >> 3 = 4 and 33 & 7 = 1.
  header[0] = static_cast<uint8_t>(static_cast<uint8_t>(Op) << 3 | (KeyID & 7));
  std::copy(LocalSession.begin(), LocalSession.end(), header + 1);
  if (crypt) return crypt->Wrap(header, packetID, time, *body);
  std::vector<uint8_t> out(header, header + 9);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<ControlPacket> DecodeControlPacket(const TLSCrypt* crypt, std::span<const uint8_t> packet) {
  std::vector<uint8_t> unwrapped;
  std::span<const uint8_t> header, body;
  if (crypt) {
    auto u = crypt->Unwrap(packet);
    if (!u) return Fail(u.error());
    // header and body below are views into this buffer, so it must live until decoding ends. The
    // payload is copied out, so the result does not depend on it.
    unwrapped.assign(u->header.begin(), u->header.end());
    unwrapped.insert(unwrapped.end(), u->body.begin(), u->body.end());
    header = std::span(unwrapped).first(9);
    body = std::span(unwrapped).subspan(9);
  } else {
    // Nine head bytes plus the ack count byte are the least a packet can have.
    if (packet.size() < 10) return Fail(Error::New("control packet too short"));
    header = packet.first(9);
    body = packet.subspan(9);
  }
  ControlPacket p;
  p.Op = static_cast<Opcode>(header[0] >> 3);
  if (!IsControlOpcode(p.Op)) return Fail(Errorf("opcode %s is not a control opcode", String(p.Op)));
  p.KeyID = header[0] & 7;
  std::copy(header.begin() + 1, header.begin() + 9, p.LocalSession.begin());
  if (auto r = DecodeControlPlain(p.Op, body, p); !r) return Fail(r.error());
  return p;
}

Result<void> DecodeControlPlain(Opcode op, std::span<const uint8_t> body, ControlPacket& out) {
  if (body.empty()) return Fail(Error::New("control payload too short"));
  size_t n = body[0], off = 1;
  // Checked before the loop, which reads 4 * n bytes without further tests.
  if (body.size() < 1 + 4 * n) return Fail(Error::New("control ack array truncated"));
  out.AckIDs.clear();
  for (size_t i = 0; i < n; i++, off += 4) out.AckIDs.push_back(GetU32(body.data() + off));
  if (n > 0) {
    if (body.size() < off + 8) return Fail(Error::New("control ack remote session truncated"));
    std::copy_n(body.begin() + off, 8, out.AckRemoteSession.begin());
    off += 8;
  }
  // A bare ack carries no message id, so its body must end right after the acks.
  if (IsReliableOpcode(op)) {
    if (body.size() < off + 4) return Fail(Error::New("control message id truncated"));
    out.MessageID = GetU32(body.data() + off);
    off += 4;
    out.Payload.assign(body.begin() + off, body.end());
  } else if (off != body.size()) {
    return Fail(Error::New("ack packet has trailing payload"));
  }
  return {};
}

}  // namespace vantorel::openvpn
