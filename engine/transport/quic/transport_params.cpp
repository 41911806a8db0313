/*
 * Converts transport parameters to and from a run of entries, each made of a varint ID, a varint
 * length and a value. Encoding validates the struct first and then writes the fields that differ
 * from their defaults. Decoding starts from a struct of defaults, overwrites what the input
 * carries, and validates the finished result. Both directions share one validate function, so they
 * agree on ranges and on which side may send what. Failures found here are built by paramError,
 * which attaches a local TransportError.
 */
#include "transport/quic/transport_params.h"

#include <bitset>
#include <string>

#include "transport/quic/frame.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {

namespace {

Error paramError(std::string reason) {
  // The message copies the reason before the reason is moved into the detail below.
  std::string msg = "transport parameters: " + reason;
  return Error::WithDetail(
      msg,
      TransportError{.Code = kTransportParameterError, .FrameType = 0, .Reason = std::move(reason), .Remote = false});
}

// This limit is exclusive, so 16383 is the largest delay accepted, while the exponent limit below
// is inclusive.
constexpr uint64_t kMaxAckDelayLimit = uint64_t{1} << 14;
constexpr uint64_t kMaxAckDelayExponent = 20;

// The body of one parameter.
void putVarintParam(Writer& w, uint64_t id, uint64_t v) {
  w.Varint(id);
  // The length is that of the encoded varint. For ID 0x03 and value 1200 the entry is 03 02 44 b0:
  // the value needs two bytes, so the length is 2.
  w.Varint(VarintSize(v));
  w.Varint(v);
}
// An empty span still writes the ID and a zero length, which keeps a connection ID that is present
// but empty distinct from an absent one.
void putBytesParam(Writer& w, uint64_t id, std::span<const uint8_t> b) {
  w.Varint(id);
  w.Varint(b.size());
  w.Bytes(b);
}

// Checks shared by the encoder and the decoder.
Result<void> validate(const TransportParameters& p, Perspective sender) {
  // The sender's role decides here, and mere presence is enough to fail, whatever the value.
  if (sender == Perspective::kClient &&
      (p.originalDestinationConnectionID || p.statelessResetToken || p.preferredAddress || p.retrySourceConnectionID))
    return Fail(paramError("a server-only parameter from a client"));
  // Untouched defaults pass all the range checks from here on, so an absent parameter cannot cause
  // a failure.
  if (p.maxUDPPayloadSize < 1200) return Fail(paramError("max_udp_payload_size below 1200"));
  if (p.ackDelayExponent > kMaxAckDelayExponent) return Fail(paramError("ack_delay_exponent above 20"));
  if (p.maxAckDelay >= kMaxAckDelayLimit) return Fail(paramError("max_ack_delay not below 2^14"));
  if (p.activeConnectionIDLimit < 2) return Fail(paramError("active_connection_id_limit below 2"));
  if (p.initialMaxStreamsBidi > kMaxStreams || p.initialMaxStreamsUni > kMaxStreams)
    return Fail(paramError("initial_max_streams above 2^60"));
  // The decoder's parsing step bounds this connection ID only from above, so a zero length is
  // caught here.
  if (p.preferredAddress && p.preferredAddress->cid.Empty())
    return Fail(paramError("preferred_address with an empty connection ID"));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeTransportParameters(const TransportParameters& p, Perspective sender) {
  if (auto ok = validate(p, sender); !ok) return Fail(ok.error());
  // Fields whose default is not zero are compared with this instance. An ackDelayExponent of 3 is
  // left out, but 0 must be written, or the peer would assume 3. Fields that default to zero need
  // only a truth test.
  const TransportParameters defaults;
  std::vector<uint8_t> out(1024);
  Writer w(out);
  if (p.originalDestinationConnectionID)
    putBytesParam(w, kTPOriginalDestinationConnectionID, p.originalDestinationConnectionID->Span());
  if (p.maxIdleTimeout) putVarintParam(w, kTPMaxIdleTimeout, p.maxIdleTimeout);
  if (p.statelessResetToken) putBytesParam(w, kTPStatelessResetToken, *p.statelessResetToken);
  if (p.maxUDPPayloadSize != defaults.maxUDPPayloadSize) putVarintParam(w, kTPMaxUDPPayloadSize, p.maxUDPPayloadSize);
  if (p.initialMaxData) putVarintParam(w, kTPInitialMaxData, p.initialMaxData);
  if (p.initialMaxStreamDataBidiLocal)
    putVarintParam(w, kTPInitialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal);
  if (p.initialMaxStreamDataBidiRemote)
    putVarintParam(w, kTPInitialMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote);
  if (p.initialMaxStreamDataUni) putVarintParam(w, kTPInitialMaxStreamDataUni, p.initialMaxStreamDataUni);
  if (p.initialMaxStreamsBidi) putVarintParam(w, kTPInitialMaxStreamsBidi, p.initialMaxStreamsBidi);
  if (p.initialMaxStreamsUni) putVarintParam(w, kTPInitialMaxStreamsUni, p.initialMaxStreamsUni);
  if (p.ackDelayExponent != defaults.ackDelayExponent) putVarintParam(w, kTPAckDelayExponent, p.ackDelayExponent);
  if (p.maxAckDelay != defaults.maxAckDelay) putVarintParam(w, kTPMaxAckDelay, p.maxAckDelay);
  if (p.disableActiveMigration) {
    // A flag has no value: the ID with length 0 means true, and false is expressed by leaving the
    // entry out.
    w.Varint(kTPDisableActiveMigration);
    w.Varint(0);
  }
  if (p.preferredAddress) {
    const PreferredAddress& a = *p.preferredAddress;
    w.Varint(kTPPreferredAddress);
    // The length is written ahead of the fields, so this sum must match the writes below byte for
    // byte. With an 8-byte connection ID it is 25 + 8 + 16 = 49. The decoder rejects an entry with
    // bytes missing or left over.
    w.Varint(4 + 2 + 16 + 2 + 1 + a.cid.len + kStatelessResetTokenLen);
    w.Bytes(a.ipv4);
    w.U16(a.ipv4Port);
    w.Bytes(a.ipv6);
    w.U16(a.ipv6Port);
    w.Byte(a.cid.len);
    w.Bytes(a.cid.Span());
    w.Bytes(a.resetToken);
  }
  if (p.activeConnectionIDLimit != defaults.activeConnectionIDLimit)
    putVarintParam(w, kTPActiveConnectionIDLimit, p.activeConnectionIDLimit);
  if (p.initialSourceConnectionID) putBytesParam(w, kTPInitialSourceConnectionID, p.initialSourceConnectionID->Span());
  if (p.retrySourceConnectionID) putBytesParam(w, kTPRetrySourceConnectionID, p.retrySourceConnectionID->Span());
  // This tests presence, not the number, so an explicit 0 is sent and decodes as a present 0.
  if (p.maxDatagramFrameSize) putVarintParam(w, kTPMaxDatagramFrameSize, *p.maxDatagramFrameSize);
  if (p.greaseQuicBit) {
    w.Varint(kTPGreaseQuicBit);
    w.Varint(0);
  }
  // The writes above are not checked one by one; the writer's state is tested once here, before
  // the buffer is cut down to the bytes used.
  if (!w.Ok()) return Fail(paramError("a value out of range"));
  out.resize(w.Len());
  return out;
}

Result<TransportParameters> DecodeTransportParameters(std::span<const uint8_t> body, Perspective sender) {
  TransportParameters p;
  // One bit for each ID from 0 to 0x20, 33 in all. The grease_quic_bit ID, 0x2ab2, lies far
  // outside that range and has its own flag.
  std::bitset<kTPMaxDatagramFrameSize + 1> seen;
  bool seenGrease = false;
  Reader r(body);
  while (!r.Empty()) {
    uint64_t id, len;
    std::span<const uint8_t> value;
    // Taking the value as a span of exactly len bytes confines later parsing to this entry, and a
    // length running past the input fails here.
    if (!r.Varint(id) || !r.Varint(len) || !r.Bytes(len, value)) return Fail(paramError("truncated parameter"));
    // This has to come before the test for unknown IDs, which would skip 0x2ab2 as too large.
    if (id == kTPGreaseQuicBit) {
      if (seenGrease) return Fail(paramError("grease_quic_bit repeated"));
      if (!value.empty()) return Fail(paramError("grease_quic_bit with a value"));
      seenGrease = p.greaseQuicBit = true;
      continue;
    }
    // Unknown and reserved (GREASE) IDs are ignored.
    if (id > kTPMaxDatagramFrameSize || (id > kTPRetrySourceConnectionID && id < kTPMaxDatagramFrameSize)) continue;
    // Only 0x00 to 0x10 and 0x20 get this far, so the index fits the bitset. Repeats of ignored
    // IDs are not noticed.
    if (seen[id]) return Fail(paramError("parameter " + std::to_string(id) + " repeated"));
    seen[id] = true;
    Reader v(value);
    // The varint must fill the value exactly: a declared length of 2 around a one-byte varint
    // leaves a byte over and is malformed.
    auto integer = [&](uint64_t& out) -> Result<void> {
      if (!v.Varint(out) || !v.Empty()) return Fail(paramError("parameter " + std::to_string(id) + " malformed"));
      return {};
    };
    auto cid = [&](std::optional<ConnectionID>& out) -> Result<void> {
      auto c = ConnectionID::From(value);
      if (!c) return Fail(paramError("parameter " + std::to_string(id) + ": connection ID longer than 20"));
      out = *c;
      return {};
    };
    // Starts as success, so cases that do their own checks can leave it alone; integer and cid
    // failures are collected after the switch.
    Result<void> res;
    switch (id) {
      case kTPOriginalDestinationConnectionID: res = cid(p.originalDestinationConnectionID); break;
      case kTPMaxIdleTimeout: res = integer(p.maxIdleTimeout); break;
      case kTPStatelessResetToken:
        // The exact size check must come before the copy, which reads that many bytes from the
        // value.
        if (value.size() != kStatelessResetTokenLen) return Fail(paramError("stateless_reset_token not 16 bytes"));
        p.statelessResetToken.emplace();
        std::memcpy(p.statelessResetToken->data(), value.data(), kStatelessResetTokenLen);
        break;
      case kTPMaxUDPPayloadSize: res = integer(p.maxUDPPayloadSize); break;
      case kTPInitialMaxData: res = integer(p.initialMaxData); break;
      case kTPInitialMaxStreamDataBidiLocal: res = integer(p.initialMaxStreamDataBidiLocal); break;
      case kTPInitialMaxStreamDataBidiRemote: res = integer(p.initialMaxStreamDataBidiRemote); break;
      case kTPInitialMaxStreamDataUni: res = integer(p.initialMaxStreamDataUni); break;
      case kTPInitialMaxStreamsBidi: res = integer(p.initialMaxStreamsBidi); break;
      case kTPInitialMaxStreamsUni: res = integer(p.initialMaxStreamsUni); break;
      case kTPAckDelayExponent: res = integer(p.ackDelayExponent); break;
      case kTPMaxAckDelay: res = integer(p.maxAckDelay); break;
      case kTPDisableActiveMigration:
        if (!value.empty()) return Fail(paramError("disable_active_migration with a value"));
        p.disableActiveMigration = true;
        break;
      case kTPPreferredAddress: {
        PreferredAddress a;
        uint8_t cidLen;
        std::span<const uint8_t> c;
        // Reads the fields in the order the encoder writes them. The chain stops at the first
        // failure, so cidLen is compared and used only after it has been read.
        if (!v.Copy(a.ipv4.data(), 4) || !v.U16(a.ipv4Port) || !v.Copy(a.ipv6.data(), 16) || !v.U16(a.ipv6Port) ||
            !v.Byte(cidLen) || cidLen > kMaxCIDLen || !v.Bytes(cidLen, c) ||
            !v.Copy(a.resetToken.data(), kStatelessResetTokenLen) || !v.Empty())
          return Fail(paramError("preferred_address malformed"));
        // The result is dereferenced without a test because cidLen was bounded by kMaxCIDLen
        // above.
        a.cid = *ConnectionID::From(c);
        p.preferredAddress = a;
        break;
      }
      case kTPActiveConnectionIDLimit: res = integer(p.activeConnectionIDLimit); break;
      case kTPInitialSourceConnectionID: res = cid(p.initialSourceConnectionID); break;
      case kTPRetrySourceConnectionID: res = cid(p.retrySourceConnectionID); break;
      case kTPMaxDatagramFrameSize: {
        // A plain integer receives the number first, so the optional field is set only if parsing
        // succeeded.
        uint64_t n;
        res = integer(n);
        if (res) p.maxDatagramFrameSize = n;
        break;
      }
      default: break;
    }
    if (!res) return Fail(res.error());
  }
  // Range and role checks wait until all entries are in and judge the struct as a whole. An empty
  // body passes and yields the defaults.
  if (auto ok = validate(p, sender); !ok) return Fail(ok.error());
  return p;
}

}  // namespace vantorel::quic
