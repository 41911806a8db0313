#include "transport/quic/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "transport/quic/quic.h"

namespace vantorel::quic {

namespace {

// Which packet types may carry a frame type (bit 0: Initial, 1: 0-RTT, 2: Handshake, 3: 1-RTT).
constexpr uint8_t kI = 1, k0 = 2, kH = 4, k1 = 8;

uint8_t allowedIn(uint64_t type) {
  switch (type) {
    case kFramePadding:
    case kFramePing: return kI | k0 | kH | k1;
    case kFrameAck:
    case kFrameAckECN:
    case kFrameCrypto: return kI | kH | k1;
    case kFrameConnectionClose: return kI | k0 | kH | k1;
    case kFrameNewToken:
    case kFramePathResponse:
    case kFrameHandshakeDone: return k1;
    default:
      if (type <= kFrameHandshakeDone || type == kFrameDatagram || type == kFrameDatagramLen) return k0 | k1;
      return 0;
  }
}

uint8_t packetBit(PacketType t) {
  switch (t) {
    case PacketType::kInitial: return kI;
    case PacketType::k0RTT: return k0;
    case PacketType::kHandshake: return kH;
    case PacketType::kOneRTT: return k1;
    default: return 0;
  }
}

}  // namespace

// An ACK in a 0-RTT packet, for instance, has the mask 1 | 4 | 8 = 13, and 13 & 2 is 0, so it is
// refused.
bool FrameAllowed(uint64_t frameType, PacketType packet) { return (allowedIn(frameType) & packetBit(packet)) != 0; }

// A packet made up of these three kinds alone asks for no acknowledgement; if ACKs did, two idle
// ends would keep acknowledging each other.
bool IsAckEliciting(const Frame& f) {
  return !std::holds_alternative<PaddingFrame>(f) && !std::holds_alternative<AckFrame>(f) &&
         !std::holds_alternative<ConnectionCloseFrame>(f);
}

Error ToError(const FrameError& e) {
  return Error::WithDetail(
      std::string(e.reason),
      TransportError{.Code = e.code, .FrameType = e.frameType, .Reason = std::string(e.reason), .Remote = false});
}

// ---- ACK ranges --------------------------------------------------------------------------------

AckFrame::Ranges::Ranges(const AckFrame& f) : r_(f.rangesRaw), remaining_(f.rangeCount), f_(f) {}

// Yields ranges from the highest packet number down. The first comes from the frame's fixed
// fields, even when rangeCount is 0, and the rest from the raw bytes. With largest 100 and
// firstRange 5 the first is 95..100; a gap of 3 and a length of 4 then give 95 - 3 - 2 = 90 as the
// next largest, so 86..90.
bool AckFrame::Ranges::Next(AckRange& out) {
  if (first_) {
    first_ = false;
    out = {f_.largest - f_.firstRange, f_.largest};
    nextLargest_ = out.smallest;
    return true;
  }
  if (remaining_ == 0) return false;
  uint64_t gap, len;
  if (!r_.Varint(gap) || !r_.Varint(len)) return false;
  --remaining_;
  // Validated by the decoder: smallest - gap - 2 >= len.
  uint64_t largest = nextLargest_ - gap - 2;
  out = {largest - len, largest};
  nextLargest_ = out.smallest;
  return true;
}

// ---- Decoding --------------------------------------------------------------------------------

bool FrameDecoder::Next(Frame& f) {
  if (!ok_ || r_.Empty()) return false;
  uint64_t type;
  size_t typeSize;
  if (!r_.VarintWithSize(type, typeSize)) return fail(kFrameEncodingError, 0, "truncated frame type");
  // Every known type fits in one byte; a longer encoding of one is not the shortest.
  if (typeSize != VarintSize(type)) return fail(kProtocolViolation, type, "frame type not minimally encoded");
  const uint8_t allowed = allowedIn(type);
  if (allowed == 0) return fail(kFrameEncodingError, type, "unknown frame type");
  if (!(allowed & packetBit(packet_))) return fail(kProtocolViolation, type, "frame not allowed in this packet type");
  const char* kTruncated = "truncated frame";

  auto varint = [&](uint64_t& v) { return r_.Varint(v); };

  switch (type) {
    case kFramePadding: {
      // Padding fills a client's Initial datagrams to 1,200 bytes: read whole words while they are
      // zero, then the bytes.
      const uint8_t* p = r_.Pos();
      const size_t left = r_.Left();
      size_t zeros = 0;
      for (uint64_t w; zeros + 8 <= left; zeros += 8) {
        std::memcpy(&w, p + zeros, 8);
        if (w != 0) break;
      }
      while (zeros < left && p[zeros] == 0) ++zeros;
      r_.Skip(zeros);
      f = PaddingFrame{zeros + 1};
      return true;
    }
    case kFramePing: f = PingFrame{}; return true;
    case kFrameAck:
    case kFrameAckECN: {
      AckFrame a;
      if (!varint(a.largest) || !varint(a.ackDelay) || !varint(a.rangeCount) || !varint(a.firstRange))
        return fail(kFrameEncodingError, type, kTruncated);
      if (a.firstRange > a.largest) return fail(kFrameEncodingError, type, "ACK range below zero");
      // Each further range takes at least two bytes: a count beyond the packet fails at once.
      if (a.rangeCount > r_.Left() / 2) return fail(kFrameEncodingError, type, kTruncated);
      const uint8_t* start = r_.Pos();
      uint64_t smallest = a.largest - a.firstRange;
      for (uint64_t i = 0; i < a.rangeCount; ++i) {
        uint64_t gap, len;
        if (!varint(gap) || !varint(len)) return fail(kFrameEncodingError, type, kTruncated);
        // The next range's largest is smallest - gap - 2, and its smallest that minus len.
        if (smallest < 2 || gap > smallest - 2 || len > smallest - 2 - gap)
          return fail(kFrameEncodingError, type, "ACK range below zero");
        smallest = smallest - gap - 2 - len;
      }
      a.rangesRaw = {start, size_t(r_.Pos() - start)};
      if (type == kFrameAckECN) {
        a.hasECN = true;
        if (!varint(a.ecn.ect0) || !varint(a.ecn.ect1) || !varint(a.ecn.ce))
          return fail(kFrameEncodingError, type, kTruncated);
      }
      f = a;
      return true;
    }
    case kFrameResetStream: {
      ResetStreamFrame x;
      if (!varint(x.streamID) || !varint(x.errorCode) || !varint(x.finalSize))
        return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFrameStopSending: {
      StopSendingFrame x;
      if (!varint(x.streamID) || !varint(x.errorCode)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFrameCrypto: {
      CryptoFrame x;
      uint64_t len;
      if (!varint(x.offset) || !varint(len) || !r_.Bytes(len, x.data))
        return fail(kFrameEncodingError, type, kTruncated);
      if (x.offset + len > kMaxStreamOffset) return fail(kFrameEncodingError, type, "CRYPTO data beyond 2^62-1");
      f = x;
      return true;
    }
    case kFrameNewToken: {
      NewTokenFrame x;
      uint64_t len;
      if (!varint(len) || !r_.Bytes(len, x.token)) return fail(kFrameEncodingError, type, kTruncated);
      if (len == 0) return fail(kFrameEncodingError, type, "empty NEW_TOKEN");
      f = x;
      return true;
    }
    case kFrameMaxData: {
      MaxDataFrame x;
      if (!varint(x.maximum)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFrameMaxStreamData: {
      MaxStreamDataFrame x;
      if (!varint(x.streamID) || !varint(x.maximum)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFrameMaxStreamsBidi:
    case kFrameMaxStreamsUni: {
      MaxStreamsFrame x{.bidi = type == kFrameMaxStreamsBidi};
      if (!varint(x.maximum)) return fail(kFrameEncodingError, type, kTruncated);
      if (x.maximum > kMaxStreams) return fail(kFrameEncodingError, type, "MAX_STREAMS above 2^60");
      f = x;
      return true;
    }
    case kFrameDataBlocked: {
      DataBlockedFrame x;
      if (!varint(x.limit)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFrameStreamDataBlocked: {
      StreamDataBlockedFrame x;
      if (!varint(x.streamID) || !varint(x.limit)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFrameStreamsBlockedBidi:
    case kFrameStreamsBlockedUni: {
      StreamsBlockedFrame x{.bidi = type == kFrameStreamsBlockedBidi};
      if (!varint(x.limit)) return fail(kFrameEncodingError, type, kTruncated);
      if (x.limit > kMaxStreams) return fail(kFrameEncodingError, type, "STREAMS_BLOCKED above 2^60");
      f = x;
      return true;
    }
    case kFrameNewConnectionID: {
      NewConnectionIDFrame x;
      uint8_t len;
      std::span<const uint8_t> cid;
      if (!varint(x.sequence) || !varint(x.retirePriorTo) || !r_.Byte(len))
        return fail(kFrameEncodingError, type, kTruncated);
      if (len < 1 || len > kMaxCIDLen) return fail(kFrameEncodingError, type, "connection ID length not 1..20");
      if (!r_.Bytes(len, cid) || !r_.Copy(x.resetToken.data(), x.resetToken.size()))
        return fail(kFrameEncodingError, type, kTruncated);
      if (x.retirePriorTo > x.sequence) return fail(kFrameEncodingError, type, "Retire Prior To above the sequence");
      x.cid = *ConnectionID::From(cid);
      f = x;
      return true;
    }
    case kFrameRetireConnectionID: {
      RetireConnectionIDFrame x;
      if (!varint(x.sequence)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFramePathChallenge: {
      PathChallengeFrame x;
      if (!r_.Copy(x.data.data(), kPathDataLen)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFramePathResponse: {
      PathResponseFrame x;
      if (!r_.Copy(x.data.data(), kPathDataLen)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFrameConnectionClose:
    case kFrameConnectionCloseApp: {
      ConnectionCloseFrame x{.application = type == kFrameConnectionCloseApp};
      uint64_t len;
      if (!varint(x.errorCode) || (!x.application && !varint(x.frameType)) || !varint(len) || !r_.Bytes(len, x.reason))
        return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    case kFrameHandshakeDone: f = HandshakeDoneFrame{}; return true;
    case kFrameDatagram:
      f = DatagramFrame{r_.Rest()};
      r_.Skip(r_.Left());
      return true;
    case kFrameDatagramLen: {
      DatagramFrame x;
      uint64_t len;
      if (!varint(len) || !r_.Bytes(len, x.data)) return fail(kFrameEncodingError, type, kTruncated);
      f = x;
      return true;
    }
    default: {
      // STREAM, 0x08..0x0f.
      StreamFrame x;
      x.fin = type & 0x01;
      uint64_t len;
      if (!varint(x.streamID) || ((type & 0x04) && !varint(x.offset)))
        return fail(kFrameEncodingError, type, kTruncated);
      if (type & 0x02) {
        if (!varint(len) || !r_.Bytes(len, x.data)) return fail(kFrameEncodingError, type, kTruncated);
      } else {
        x.data = r_.Rest();
        r_.Skip(r_.Left());
      }
      if (x.offset + x.data.size() > kMaxStreamOffset)
        return fail(kFrameEncodingError, type, "STREAM data beyond 2^62-1");
      f = x;
      return true;
    }
  }
}

// ---- Encoding --------------------------------------------------------------------------------

namespace {
// A writer function can issue all its writes unchecked, because one that did not fit shows up here
// as a result of 0.
size_t done(const Writer& w) { return w.Ok() ? w.Len() : 0; }
}  // namespace

size_t WritePadding(std::span<uint8_t> out, size_t n) {
  if (n == 0 || n > out.size()) return 0;
  std::memset(out.data(), 0, n);
  return n;
}

size_t WritePing(std::span<uint8_t> out) {
  Writer w(out);
  w.Byte(kFramePing);
  return done(w);
}

// Expects the ranges from highest to lowest with at least one missing packet between neighbours.
// When space runs out it leaves off the lowest ranges and still writes a valid frame, so the
// result may acknowledge less than was asked.
size_t WriteAck(std::span<uint8_t> out, std::span<const AckRange> ranges, uint64_t ackDelay, const ECNCounts* ecn) {
  if (ranges.empty() || ranges[0].smallest > ranges[0].largest) return 0;
  // The fixed part with a range count that may shrink: sized for the count of all ranges (a
  // smaller count never takes more bytes).
  const uint64_t largest = ranges[0].largest;
  size_t fixed = 1 + VarintSize(largest) + VarintSize(ackDelay) + VarintSize(ranges.size() - 1) +
                 VarintSize(largest - ranges[0].smallest);
  size_t ecnSize = ecn ? VarintSize(ecn->ect0) + VarintSize(ecn->ect1) + VarintSize(ecn->ce) : 0;
  // A size of 0 marks a value too large for a varint.
  if (VarintSize(largest) == 0 || VarintSize(ackDelay) == 0 || fixed + ecnSize > out.size()) return 0;
  // The ECN counts come last in the frame, so their space is set aside before the ranges use up
  // the rest.
  size_t budget = out.size() - fixed - ecnSize;
  // How many further ranges fit.
  size_t count = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    const AckRange& prev = ranges[i - 1];
    const AckRange& r = ranges[i];
    // Below a range that starts at 95, one ending at 93 is accepted with gap 0. One ending at 94
    // should have been merged, as its gap would be -1 and wrap.
    if (r.largest + 2 > prev.smallest || r.smallest > r.largest) return 0;  // not disjoint and apart
    size_t n = VarintSize(prev.smallest - r.largest - 2) + VarintSize(r.largest - r.smallest);
    // Stops instead of trying a smaller range further on, because each gap is counted from the
    // range before it and none can be skipped.
    if (n > budget) break;
    budget -= n;
    ++count;
  }
  Writer w(out);
  w.Byte(ecn ? kFrameAckECN : kFrameAck);
  w.Varint(largest);
  w.Varint(ackDelay);
  w.Varint(count);
  w.Varint(largest - ranges[0].smallest);
  for (size_t i = 1; i <= count; ++i) {
    w.Varint(ranges[i - 1].smallest - ranges[i].largest - 2);
    w.Varint(ranges[i].largest - ranges[i].smallest);
  }
  if (ecn) {
    w.Varint(ecn->ect0);
    w.Varint(ecn->ect1);
    w.Varint(ecn->ce);
  }
  return done(w);
}

size_t WriteResetStream(std::span<uint8_t> out, const ResetStreamFrame& f) {
  Writer w(out);
  w.Byte(kFrameResetStream);
  w.Varint(f.streamID);
  w.Varint(f.errorCode);
  w.Varint(f.finalSize);
  return done(w);
}

size_t WriteStopSending(std::span<uint8_t> out, const StopSendingFrame& f) {
  Writer w(out);
  w.Byte(kFrameStopSending);
  w.Varint(f.streamID);
  w.Varint(f.errorCode);
  return done(w);
}

// Excludes the data, so a caller can work out how much payload fits beside the header.
size_t CryptoFrameHeaderSize(uint64_t offset, size_t len) { return 1 + VarintSize(offset) + VarintSize(len); }

size_t WriteCrypto(std::span<uint8_t> out, uint64_t offset, std::span<const uint8_t> data) {
  if (offset + data.size() > kMaxStreamOffset) return 0;
  Writer w(out);
  w.Byte(kFrameCrypto);
  w.Varint(offset);
  w.Varint(data.size());
  w.Bytes(data);
  return done(w);
}

size_t WriteNewToken(std::span<uint8_t> out, std::span<const uint8_t> token) {
  // The decoder treats an empty token as an encoding error, so none is written.
  if (token.empty()) return 0;
  Writer w(out);
  w.Byte(kFrameNewToken);
  w.Varint(token.size());
  w.Bytes(token);
  return done(w);
}

size_t StreamFrameHeaderSize(uint64_t streamID, uint64_t offset, size_t len, bool withLength) {
  // Has to agree with WriteStreamHeader, which omits an offset of 0. Stream 4 at offset 0 with 100
  // bytes and a length field takes 1 + 1 + 0 + 2 = 4 bytes.
  return 1 + VarintSize(streamID) + (offset ? VarintSize(offset) : 0) + (withLength ? VarintSize(len) : 0);
}

size_t WriteStreamHeader(std::span<uint8_t> out, uint64_t streamID, uint64_t offset, size_t len, bool fin,
                         bool withLength) {
  // The second test catches an offset so large that adding len wraps round to a small sum.
  if (offset + len > kMaxStreamOffset || offset > kMaxStreamOffset) return 0;
  Writer w(out);
  // With an offset, a length and the end mark this gives 0x08 | 0x04 | 0x02 | 0x01 = 0x0f, the
  // reverse of the decoder's bit tests.
  w.Byte(uint8_t(kFrameStream | (offset ? 0x04 : 0) | (withLength ? 0x02 : 0) | (fin ? 0x01 : 0)));
  w.Varint(streamID);
  if (offset) w.Varint(offset);
  if (withLength) w.Varint(len);
  return done(w);
}

// With withLength false the frame must be the last in its packet, since the receiver takes all
// that follows as stream data.
size_t WriteStream(std::span<uint8_t> out, const StreamFrame& f, bool withLength) {
  size_t n = WriteStreamHeader(out, f.streamID, f.offset, f.data.size(), f.fin, withLength);
  // n is at most out.size() here, so the subtraction cannot wrap.
  if (n == 0 || out.size() - n < f.data.size()) return 0;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!f.data.empty()) std::memcpy(out.data() + n, f.data.data(), f.data.size());
  return n + f.data.size();
}

namespace {
size_t writeTypeAndVarints(std::span<uint8_t> out, uint64_t type, std::initializer_list<uint64_t> vs) {
  Writer w(out);
  // The types passed in are below 64, so the single byte is also their shortest varint encoding.
  w.Byte(uint8_t(type));
  for (uint64_t v : vs) w.Varint(v);
  return done(w);
}
}  // namespace

size_t WriteMaxData(std::span<uint8_t> out, uint64_t maximum) {
  return writeTypeAndVarints(out, kFrameMaxData, {maximum});
}
size_t WriteMaxStreamData(std::span<uint8_t> out, uint64_t streamID, uint64_t maximum) {
  return writeTypeAndVarints(out, kFrameMaxStreamData, {streamID, maximum});
}
size_t WriteMaxStreams(std::span<uint8_t> out, bool bidi, uint64_t maximum) {
  if (maximum > kMaxStreams) return 0;
  return writeTypeAndVarints(out, bidi ? kFrameMaxStreamsBidi : kFrameMaxStreamsUni, {maximum});
}
size_t WriteDataBlocked(std::span<uint8_t> out, uint64_t limit) {
  return writeTypeAndVarints(out, kFrameDataBlocked, {limit});
}
size_t WriteStreamDataBlocked(std::span<uint8_t> out, uint64_t streamID, uint64_t limit) {
  return writeTypeAndVarints(out, kFrameStreamDataBlocked, {streamID, limit});
}
size_t WriteStreamsBlocked(std::span<uint8_t> out, bool bidi, uint64_t limit) {
  if (limit > kMaxStreams) return 0;
  return writeTypeAndVarints(out, bidi ? kFrameStreamsBlockedBidi : kFrameStreamsBlockedUni, {limit});
}
size_t WriteRetireConnectionID(std::span<uint8_t> out, uint64_t sequence) {
  return writeTypeAndVarints(out, kFrameRetireConnectionID, {sequence});
}

size_t WriteNewConnectionID(std::span<uint8_t> out, const NewConnectionIDFrame& f) {
  // Applies the decoder's own limits, so a frame that this end would reject is not sent.
  if (f.cid.len < 1 || f.cid.len > kMaxCIDLen || f.retirePriorTo > f.sequence) return 0;
  Writer w(out);
  w.Byte(kFrameNewConnectionID);
  w.Varint(f.sequence);
  w.Varint(f.retirePriorTo);
  w.Byte(f.cid.len);
  w.Bytes(f.cid.Span());
  w.Bytes(f.resetToken);
  return done(w);
}

size_t WritePathChallenge(std::span<uint8_t> out, std::span<const uint8_t, kPathDataLen> data) {
  Writer w(out);
  w.Byte(kFramePathChallenge);
  w.Bytes(data);
  return done(w);
}

size_t WritePathResponse(std::span<uint8_t> out, std::span<const uint8_t, kPathDataLen> data) {
  Writer w(out);
  w.Byte(kFramePathResponse);
  w.Bytes(data);
  return done(w);
}

size_t WriteConnectionClose(std::span<uint8_t> out, const ConnectionCloseFrame& f) {
  size_t fixed = 1 + VarintSize(f.errorCode) + (f.application ? 0 : VarintSize(f.frameType));
  // The extra byte is for the reason's length, which is written even when the reason is empty.
  if (VarintSize(f.errorCode) == 0 || (!f.application && VarintSize(f.frameType) == 0) || fixed + 1 > out.size())
    return 0;
  // The reason is shortened to fit, never the codes. A 100-byte reason with 66 bytes of room is
  // cut to 64, as its length prefix takes 2; with 65 bytes of room it drops to 63, where the
  // prefix needs 1, and one byte stays unused.
  size_t room = out.size() - fixed;
  // The reason and its length prefix within the room left.
  size_t reasonLen = f.reason.size();
  while (reasonLen > 0 && VarintSize(reasonLen) + reasonLen > room) --reasonLen;
  Writer w(out);
  w.Byte(f.application ? kFrameConnectionCloseApp : kFrameConnectionClose);
  w.Varint(f.errorCode);
  if (!f.application) w.Varint(f.frameType);
  w.Varint(reasonLen);
  w.Bytes(f.reason.first(reasonLen));
  return done(w);
}

size_t WriteHandshakeDone(std::span<uint8_t> out) {
  Writer w(out);
  w.Byte(kFrameHandshakeDone);
  return done(w);
}

// The bytes a DATAGRAM adds to its payload, for checking beforehand whether the payload fits a
// packet.
size_t DatagramFrameOverhead(size_t len, bool withLength) { return 1 + (withLength ? VarintSize(len) : 0); }

size_t WriteDatagram(std::span<uint8_t> out, std::span<const uint8_t> data, bool withLength) {
  Writer w(out);
  w.Byte(withLength ? kFrameDatagramLen : kFrameDatagram);
  // Leaving out the length saves bytes but needs the frame to end the packet, as the decoder takes
  // everything left as its data.
  if (withLength) w.Varint(data.size());
  w.Bytes(data);
  return done(w);
}

}  // namespace vantorel::quic
