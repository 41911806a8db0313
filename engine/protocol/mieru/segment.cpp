#include "protocol/mieru/segment.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "protocol/mieru/choices.h"

namespace vantorel::protocol::mieru {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool isLowEntropy(uint8_t t) { return t == kLowEntropyClientToServer || t == kLowEntropyServerToClient; }

// Both close types are in this set and in fromClient's, since either end may start or answer a
// close.
bool fromServer(uint8_t t) {
  return t == kOpenSessionResponse || t == kCloseSessionRequest || t == kCloseSessionResponse ||
         t == kDataServerToClient || t == kAckServerToClient || t == kLowEntropyServerToClient;
}

void defaultRandom(std::span<uint8_t> b) {
  if (!b.empty()) randombytes_buf(b.data(), b.size());
}

bool aeadSeal(std::vector<uint8_t>& out, std::span<const uint8_t> plain, std::span<const uint8_t, kNonceSize> nonce,
              const Key& key) {
  size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + at, &n, plain.data(), plain.size(), nullptr, 0,
                                                    nullptr, nonce.data(), key.data()) == 0;
}

// ct ends with its tag.
bool aeadOpen(std::vector<uint8_t>& out, std::span<const uint8_t> ct, std::span<const uint8_t, kNonceSize> nonce,
              const Key& key) {
  if (ct.size() < kTagSize) return false;
  out.resize(ct.size() - kTagSize);
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ct.data(), ct.size(), nullptr, 0,
                                                    nonce.data(), key.data()) == 0;
}

const Error& errAuth() {
  static const Error& e = *new Error(Error::New("mieru: segment authentication failed"));
  return e;
}

// The part of a segment after its metadata: padding 1, payload with its tag, padding 2.
size_t restSize(const Metadata& m) {
  // An empty payload has no tag: paddings of 10 and 5 around 100 bytes make 10 + 116 + 5 = 131,
  // without a payload just 15.
  return size_t(m.prefixLen) + (m.payloadLen ? size_t(m.payloadLen) + kTagSize : 0) + m.suffixLen;
}

bool fromClient(uint8_t t) {
  return t == kOpenSessionRequest || t == kCloseSessionRequest || t == kCloseSessionResponse ||
         t == kDataClientToServer || t == kAckClientToServer || t == kLowEntropyClientToServer;
}

// Holds the metadata to the rules of its sender: the type must belong to that direction and the
// length must fit the type. These limits are tighter than the 16-bit length field, so they bound
// what a reader waits for.
Result<void> checkFrom(const Metadata& m, bool client) {
  if (client ? !fromClient(m.type) : !fromServer(m.type)) {
    return Fail(Errorf("mieru: unexpected segment type %d from the %s", int(m.type), client ? "client" : "server"));
  }
  if (IsSessionType(m.type)) {
    if (m.payloadLen > kMaxSessionPayload) return Fail(Error::New("mieru: session segment payload too long"));
    return {};
  }
  if (m.type == kAckServerToClient || m.type == kAckClientToServer) {
    if (m.payloadLen != 0) return Fail(Error::New("mieru: ack segment with a payload"));
    return {};
  }
  if (isLowEntropy(m.type)) {
    int c = LowEntropyChunkBytes(m.lowEntropyMode);
    if (c < 0) return Fail(Errorf("invalid low-entropy mode %d", int(m.lowEntropyMode)));
    if (m.extractedLen > kMaxFragment) return Fail(Error::New("mieru: data fragment too long"));
    // A chunk of c extracted bytes takes 8 on the wire, and a partial chunk counts as whole: with
    // c = 4, 10 bytes need (10 + 3) / 4 * 8 = 24.
    if (size_t(m.payloadLen) != (size_t(m.extractedLen) + c - 1) / c * 8) {
      return Fail(Error::New("low-entropy payload length disagrees"));
    }
    return {};
  }
  if (m.payloadLen > kMaxFragment) return Fail(Error::New("mieru: data fragment too long"));
  return {};
}

}  // namespace

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
  std::array<uint8_t, kMetadataSize> b{};
  uint8_t* p = b.data();
  p[0] = m.type;
  put32(p + 2, m.timestamp);
  put32(p + 6, m.sessionId);
  put32(p + 10, m.seq);
  // The layouts part at offset 14. Session types have no place for prefixLen, so Seal keeps it 0
  // for them.
  if (IsSessionType(m.type)) {
    p[14] = m.status;
    put16(p + 15, m.payloadLen);
    p[17] = m.suffixLen;
    return b;
  }
  put32(p + 14, m.unackSeq);
  put16(p + 18, m.window);
  p[20] = m.fragment;
  p[21] = m.prefixLen;
  put16(p + 22, m.payloadLen);
  p[24] = m.suffixLen;
  if (isLowEntropy(m.type)) {
    p[1] = m.lowEntropyMode;
    put32(p + 25, m.halfMask);
    put16(p + 29, m.extractedLen);
    p[31] = m.rotation;
  }
  return b;
}

Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b) {
  const uint8_t* p = b.data();
  Metadata m;
  m.type = p[0];
  // The type picks the layout, so it is checked before the other fields are read. Fields a layout
  // lacks keep their zero defaults, which restSize relies on for a session segment's prefixLen.
  if (!IsSessionType(m.type) && !IsDataType(m.type)) return Fail(Errorf("mieru: unknown segment type %d", int(m.type)));
  m.timestamp = get32(p + 2);
  m.sessionId = get32(p + 6);
  m.seq = get32(p + 10);
  if (IsSessionType(m.type)) {
    m.status = p[14];
    m.payloadLen = get16(p + 15);
    m.suffixLen = p[17];
    return m;
  }
  m.unackSeq = get32(p + 14);
  m.window = get16(p + 18);
  m.fragment = p[20];
  m.prefixLen = p[21];
  m.payloadLen = get16(p + 22);
  m.suffixLen = p[24];
  if (isLowEntropy(m.type)) {
    m.lowEntropyMode = p[1];
    m.halfMask = get32(p + 25);
    m.extractedLen = get16(p + 29);
    m.rotation = p[31];
  }
  return m;
}

// Counts up as one big-endian number: the carry moves left only while a byte wraps, so 00 ff at
// the end becomes 01 00.
void IncrementNonce(std::span<uint8_t, kNonceSize> nonce) {
  for (size_t i = kNonceSize; i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

SegmentWriter::SegmentWriter(const Key& key, std::string username, Shape shape, bool stream, RandomFunc random)
    : key_(key), user_(std::move(username)), shape_(std::move(shape)), stream_(stream), random_(std::move(random)) {
  if (!random_) random_ = defaultRandom;
}

size_t SegmentWriter::randomBelow(size_t n) {
  if (n <= 1) return 0;
  uint32_t v = 0;
  random_(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v % n;
}

std::array<uint8_t, kNonceSize> SegmentWriter::freshNonce() {
  std::array<uint8_t, kNonceSize> n{};
  random_(n);
  bool shape = stream_ || firstDatagram_ || shape_.nonceAllUDP;
  firstDatagram_ = false;
  if (shape) {
    static constexpr char kSubset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    int lo = std::clamp(shape_.nonceMin, 0, 12), hi = std::clamp(shape_.nonceMax, lo, 12);
    switch (shape_.nonceType) {
      case 2:
      case 4: {
        size_t len = size_t(lo) + randomBelow(size_t(hi - lo) + 1);
        for (size_t i = 0; i < len; i++) {
          n[i] = shape_.nonceType == 2 ? uint8_t(0x20 + n[i] % 95) : uint8_t(kSubset[n[i] % (sizeof kSubset - 1)]);
        }
        break;
      }
      case 3:
        if (!shape_.noncePrefixes.empty()) {
          const auto& p = shape_.noncePrefixes[randomBelow(shape_.noncePrefixes.size())];
          std::memcpy(n.data(), p.data(), std::min<size_t>(p.size(), 12));
        }
        break;
      default: break;
    }
  }
  SetUserHint(n, user_);
  return n;
}

Result<std::vector<uint8_t>> SegmentWriter::Seal(Metadata m, std::span<const uint8_t> payload) {
  size_t limit = IsSessionType(m.type) ? kMaxSessionPayload : kMaxFragment;
  if (payload.size() > limit || isLowEntropy(m.type)) return Fail(Error::New("mieru: segment payload too long"));
  std::vector<uint8_t> out;
  std::array<uint8_t, kNonceSize> local{};
  std::span<uint8_t, kNonceSize> nonce =
      stream_ ? std::span<uint8_t, kNonceSize>(nonce_) : std::span<uint8_t, kNonceSize>(local);
  if (!stream_ || !nonceSent_) {
    auto fresh = freshNonce();
    std::copy(fresh.begin(), fresh.end(), nonce.begin());
    out.insert(out.end(), fresh.begin(), fresh.end());
    nonceSent_ = true;
  }
  m.payloadLen = uint16_t(payload.size());
  m.prefixLen = IsDataType(m.type) ? uint8_t(randomBelow(shape_.maxPrefixPadding + 1)) : 0;
  m.suffixLen = uint8_t(randomBelow(shape_.maxSuffixPadding + 1));
  out.reserve(out.size() + kMetadataSize + kTagSize + restSize(m));
  auto meta = EncodeMetadata(m);
  if (!aeadSeal(out, meta, nonce, key_)) return Fail(Error::New("mieru: sealing failed"));
  IncrementNonce(nonce);
  auto pad = [&](size_t n) {
    size_t at = out.size();
    out.resize(at + n);
    if (n) random_(std::span(out).subspan(at));
  };
  pad(m.prefixLen);
  if (!payload.empty()) {
    if (!aeadSeal(out, payload, nonce, key_)) return Fail(Error::New("mieru: sealing failed"));
    IncrementNonce(nonce);
  }
  pad(m.suffixLen);
  return out;
}

Result<void> SegmentReader::openPayload(std::span<const uint8_t> rest, std::span<uint8_t, kNonceSize> nonce,
                                        Segment& out) {
  const Metadata& m = out.meta;
  out.payload.clear();
  // Mirrors Seal: no payload means no tag and no nonce step.
  if (m.payloadLen == 0) return {};
  auto body = rest.subspan(m.prefixLen, size_t(m.payloadLen) + kTagSize);
  if (isLowEntropy(m.type)) {
    // Only the ciphertext travels in low-entropy form. It is decoded back to extractedLen bytes,
    // the tag is joined on again, and the result opens like a plain payload.
    auto ct = LowEntropyDecode(m.lowEntropyMode, m.halfMask, m.rotation, m.extractedLen, body.first(m.payloadLen));
    if (!ct) return Fail(ct.error());
    ct->insert(ct->end(), body.end() - kTagSize, body.end());
    if (!aeadOpen(out.payload, *ct, nonce, key_)) return Fail(errAuth());
  } else if (!aeadOpen(out.payload, body, nonce, key_)) {
    return Fail(errAuth());
  }
  IncrementNonce(nonce);
  return {};
}

// Takes one step a call: the nonce (24 bytes), then the metadata with its tag (48), then restSize
// bytes. After an error the reader has no place in the stream to go on from, so the caller has to
// give it up.
Result<size_t> SegmentReader::Next(std::span<const uint8_t> in, Segment& out) {
  out.meta.type = 0;
  if (!haveNonce_) {
    if (in.size() < kNonceSize) return 0;
    std::copy_n(in.begin(), kNonceSize, nonce_.begin());
    haveNonce_ = true;
    return kNonceSize;
  }
  if (!pending_) {
    if (in.size() < kMetadataSize + kTagSize) return 0;
    std::vector<uint8_t> plain;
    if (!aeadOpen(plain, in.first(kMetadataSize + kTagSize), nonce_, key_)) return Fail(errAuth());
    IncrementNonce(nonce_);
    auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(plain.data(), kMetadataSize));
    if (!m) return Fail(m.error());
    if (auto c = checkFrom(*m, fromClient_); !c) return Fail(c.error());
    pending_ = *m;
    return kMetadataSize + kTagSize;
  }
  size_t need = restSize(*pending_);
  if (in.size() < need) return 0;
  // openPayload reads the lengths from out.meta, so it is filled first; on failure the type goes
  // back to 0 so that the segment does not pass for a whole one.
  out.meta = *pending_;
  pending_.reset();
  if (auto r = openPayload(in.first(need), nonce_, out); !r) {
    out.meta.type = 0;
    return Fail(r.error());
  }
  // A segment with nothing after its metadata completes here taking 0 bytes: out's type says so.
  return need;
}

Result<Segment> SegmentReader::Open(std::span<const uint8_t> d) {
  if (d.size() < kNonceSize + kMetadataSize + kTagSize) return Fail(Error::New("mieru: datagram too short"));
  std::array<uint8_t, kNonceSize> nonce{};
  std::copy_n(d.begin(), kNonceSize, nonce.begin());
  std::vector<uint8_t> plain;
  if (!aeadOpen(plain, d.subspan(kNonceSize, kMetadataSize + kTagSize), nonce, key_)) return Fail(errAuth());
  IncrementNonce(nonce);
  auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(plain.data(), kMetadataSize));
  if (!m) return Fail(m.error());
  if (auto c = checkFrom(*m, fromClient_); !c) return Fail(c.error());
  auto rest = d.subspan(kNonceSize + kMetadataSize + kTagSize);
  // An exact match refuses trailing bytes as well as missing ones, and keeps openPayload's subspan
  // in range.
  if (rest.size() != restSize(*m)) return Fail(Error::New("mieru: datagram length disagrees with its metadata"));
  Segment s;
  s.meta = *m;
  if (auto r = openPayload(rest, nonce, s); !r) return Fail(r.error());
  return s;
}

}  // namespace vantorel::protocol::mieru
