/*
 * Decodes TLS handshake messages into structs whose views point into the caller's buffer, so that
 * buffer must outlive the results. SplitHandshake cuts one message off the received bytes, and the
 * parser for its type then reads the body. Each parser takes fields in wire order through a
 * Reader, puts nested vectors into Readers of their own, and checks for leftover bytes. On an
 * error the output may be partly filled and should be dropped. Parsers append to the vectors in
 * out, so each call needs a fresh struct.
 */
#include "component/tls/messages.h"

#include <algorithm>

#include "component/tls/constants.h"

namespace vantorel::tls {

const std::array<uint8_t, 32> kHelloRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                   0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                   0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

namespace {

// The extension block: a 16-bit length, then unique extensions filling it exactly.
ParseError readExtensions(Reader& r, std::vector<ExtensionView>& out) {
  // Holds just the block, so an extension's length is checked against the block and not the whole
  // message. r is left after it, and callers check for trailing data themselves.
  Reader all;
  if (!r.Vec16(all)) return "extensions";
  // An extension takes at least its 4-byte header; a hello carries about fifteen.
  out.reserve(std::min<size_t>(all.Left() / 4, 32));
  while (!all.Empty()) {
    ExtensionView e;
    Reader data;
    if (!all.U16(e.type) || !all.Vec16(data)) return "extension";
    e.data = data.Rest();
    // Since types are unique, the switches in the parsers meet each extension at most once and
    // need not handle a second value. The block is short enough for a linear search.
    for (const auto& prev : out) {
      if (prev.type == e.type) return "duplicate extension";
    }
    out.push_back(e);
  }
  return nullptr;
}

// For the server's answer, which must name one protocol: 00 03 02 68 32 is a list of 3 bytes
// holding a 2-byte name, "h2". A ClientHello offers several and is read separately.
ParseError readALPN(View data, std::string& out) {
  Reader r(data), list, proto;
  if (!r.Vec16(list) || !r.Empty()) return "ALPN extension";
  if (!list.Vec8(proto) || !list.Empty() || proto.Empty()) return "ALPN extension: exactly one protocol";
  out.assign(proto.Rest().begin(), proto.Rest().end());
  return nullptr;
}

// Reads one list and leaves r after it, because in a TLS 1.2 CertificateRequest more fields
// follow. The even length checked here is why the result of U16 can be ignored in the loop.
ParseError readSchemes(Reader& r, std::vector<uint16_t>& out) {
  Reader list;
  if (!r.Vec16(list) || list.Left() % 2 || list.Empty()) return "signature algorithms";
  out.reserve(out.size() + list.Left() / 2);
  while (!list.Empty()) {
    uint16_t s = 0;
    list.U16(s);
    out.push_back(s);
  }
  return nullptr;
}

}  // namespace

// False means that more bytes are needed, not that the message is malformed, and the outputs are
// then untouched. Bytes after the message are left alone; the caller moves on by whole.size().
bool SplitHandshake(View b, uint8_t& type, View& whole, View& body) {
  if (b.size() < 4) return false;
  // The length is 24-bit big-endian and leaves out the header: 02 00 01 02 gives n = 258, so whole
  // is 262 bytes. At most n is 16,777,215, so 4 + n cannot overflow.
  size_t n = size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
  if (b.size() < 4 + n) return false;
  type = b[0];
  whole = b.first(4 + n);
  body = b.subspan(4, n);
  return true;
}

ParseError ParseServerHello(View body, ServerHello& out) {
  Reader r(body), sid;
  std::span<const uint8_t> rnd;
  if (!r.U16(out.legacyVersion) || !r.Take(32, rnd)) return "server hello";
  std::copy(rnd.begin(), rnd.end(), out.random.begin());
  if (!r.Vec8(sid) || sid.Left() > 32) return "server hello session id";
  out.sessionID = sid.Rest();
  if (!r.U16(out.suite) || !r.U8(out.compression)) return "server hello";
  // Must be known before the extensions are read, because the key share has another layout in a
  // HelloRetryRequest.
  out.retry = out.random == kHelloRetryRandom;
  // Up to TLS 1.2 a hello may end here with no extension block at all, which differs from an empty
  // block of two zero bytes.
  if (!r.Empty()) {
    if (auto e = readExtensions(r, out.extensions)) return e;
  }
  if (!r.Empty()) return "server hello trailing data";
  for (const auto& e : out.extensions) {
    Reader x(e.data);
    switch (e.type) {
      case kExtSupportedVersions:
        if (!x.U16(out.supportedVersion) || !x.Empty()) return "supported versions extension";
        break;
      case kExtKeyShare: {
        out.hasKeyShare = true;
        if (!x.U16(out.keyShareGroup)) return "key share extension";
        // A HelloRetryRequest only names the group it wants, 2 bytes in all. A real ServerHello
        // adds the server's key behind a 16-bit length, and that key may not be empty.
        if (out.retry) {
          if (!x.Empty()) return "key share extension";
        } else {
          Reader ks;
          if (!x.Vec16(ks) || !x.Empty() || ks.Empty()) return "key share extension";
          out.keyShare = ks.Rest();
        }
        break;
      }
      case kExtCookie: {
        Reader c;
        if (!x.Vec16(c) || !x.Empty() || c.Empty()) return "cookie extension";
        out.cookie = c.Rest();
        out.hasCookie = true;
        break;
      }
      case kExtExtendedMasterSecret:
        if (!x.Empty()) return "extended master secret extension";
        out.extendedMasterSecret = true;
        break;
      // The value is empty in a first handshake, so the flag is what tells "sent but empty" from
      // "not sent".
      case kExtRenegotiationInfo: {
        Reader ri;
        if (!x.Vec8(ri) || !x.Empty()) return "renegotiation info extension";
        out.hasRenegotiationInfo = true;
        out.renegotiationInfo = ri.Rest();
        break;
      }
      case kExtALPN:
        if (auto err = readALPN(e.data, out.alpn)) return err;
        out.hasALPN = true;
        break;
      case kExtSessionTicket:
        if (!x.Empty()) return "session ticket extension";
        out.sessionTicket = true;
        break;
      case kExtStatusRequest:
        if (!x.Empty()) return "status request extension";
        out.statusRequest = true;
        break;
      case kExtPreSharedKey:
        if (!x.U16(out.selectedIdentity) || !x.Empty()) return "pre-shared key extension";
        out.hasPreSharedKey = true;
        break;
      // Unknown types are no error here; they stay in out.extensions, where the caller can check
      // them against what it offered.
      default: break;
    }
  }
  return nullptr;
}

ParseError ParseEncryptedExtensions(View body, EncryptedExtensions& out) {
  Reader r(body);
  // Unlike in the hellos, the block is required: with no extensions the body is still 00 00, and
  // an empty body is an error.
  if (auto e = readExtensions(r, out.extensions)) return e;
  if (!r.Empty()) return "encrypted extensions trailing data";
  for (const auto& e : out.extensions) {
    if (e.type == kExtALPN) {
      if (auto err = readALPN(e.data, out.alpn)) return err;
      out.hasALPN = true;
    }
  }
  return nullptr;
}

// The two versions differ in framing: TLS 1.3 puts a context before the list and extensions after
// each certificate. With the wrong tls13 the lengths are read from the wrong places.
ParseError ParseCertificate(View body, bool tls13, CertificateMsg& out) {
  Reader r(body), list;
  if (tls13) {
    Reader ctx;
    if (!r.Vec8(ctx)) return "certificate request context";
    out.context = ctx.Rest();
  }
  if (!r.Vec24(list) || !r.Empty()) return "certificate list";
  // An empty list passes and gives no certificates, so a caller that needs one must check. An
  // empty entry is refused.
  while (!list.Empty()) {
    Reader cert;
    if (!list.Vec24(cert) || cert.Empty()) return "certificate entry";
    out.certificates.push_back(cert.Rest());
    if (tls13) {
      // Read to step over them to the next certificate; their contents are not kept.
      Reader exts;
      if (!list.Vec16(exts)) return "certificate entry extensions";
    }
  }
  return nullptr;
}

ParseError ParseCompressedCertificate(View body, CompressedCertificateMsg& out) {
  Reader r(body), data;
  uint32_t n = 0;
  // n is the sender's claim of the unpacked size. Only zero is refused here, so it can be as large
  // as 16,777,215, and the caller should limit it before allocating.
  if (!r.U16(out.algorithm) || !r.U24(n) || !r.Vec24(data) || !r.Empty() || n == 0 || data.Empty()) {
    return "compressed certificate";
  }
  out.uncompressedLength = n;
  out.data = data.Rest();
  return nullptr;
}

ParseError ParseCertificateVerify(View body, CertificateVerifyMsg& out) {
  Reader r(body), sig;
  if (!r.U16(out.scheme) || !r.Vec16(sig) || !r.Empty() || sig.Empty()) return "certificate verify";
  out.signature = sig.Rest();
  return nullptr;
}

// TLS 1.3 sends a context and extensions; TLS 1.2 sends certificate types, schemes and authority
// names. Both end in out.schemes.
ParseError ParseCertificateRequest(View body, bool tls13, CertificateRequestMsg& out) {
  Reader r(body);
  if (tls13) {
    Reader ctx;
    std::vector<ExtensionView> exts;
    if (!r.Vec8(ctx)) return "certificate request context";
    out.context = ctx.Rest();
    if (auto e = readExtensions(r, exts)) return e;
    if (!r.Empty()) return "certificate request trailing data";
    bool found = false;
    for (const auto& e : exts) {
      if (e.type != kExtSignatureAlgorithms) continue;
      Reader x(e.data);
      if (auto err = readSchemes(x, out.schemes)) return err;
      if (!x.Empty()) return "signature algorithms";
      found = true;
    }
    // TLS 1.3 requires this extension: without it the client could not choose a scheme to sign
    // with.
    if (!found) return "certificate request without signature algorithms";
    return nullptr;
  }
  // The certificate types must be present but are not kept, and the authority names below are
  // walked just to check their lengths.
  Reader types, cas;
  if (!r.Vec8(types) || types.Empty()) return "certificate types";
  if (auto err = readSchemes(r, out.schemes)) return err;
  if (!r.Vec16(cas) || !r.Empty()) return "certificate authorities";
  while (!cas.Empty()) {
    Reader name;
    if (!cas.Vec16(name)) return "certificate authority";
  }
  return nullptr;
}

ParseError ParseServerKeyExchange(View body, ServerKeyExchangeMsg& out) {
  Reader r(body), point, sig;
  uint8_t curveType = 0;
  // 3 is named_curve, the form in which a 16-bit group number follows.
  if (!r.U8(curveType) || curveType != 3) return "server key exchange: not a named curve";
  if (!r.U16(out.group) || !r.Vec8(point) || point.Empty()) return "server key exchange";
  out.point = point.Rest();
  // Must be taken before the scheme is read, while r stands right after the point. With a 32-byte
  // X25519 point that is 1 + 2 + 1 + 32 = 36 bytes. A later cut would add bytes that the signature
  // does not cover.
  out.params = body.first(body.size() - r.Left());
  if (!r.U16(out.scheme) || !r.Vec16(sig) || !r.Empty() || sig.Empty()) return "server key exchange signature";
  out.signature = sig.Rest();
  return nullptr;
}

ParseError ParseKeyUpdate(View body, bool& requested) {
  Reader r(body);
  uint8_t v = 0;
  // The byte is 0 or 1, where 1 asks the receiver to update its own sending keys too; other values
  // are malformed.
  if (!r.U8(v) || !r.Empty() || v > 1) return "key update";
  requested = v == 1;
  return nullptr;
}

ParseError ParseNewSessionTicket(View body, bool tls13, NewSessionTicketMsg& out) {
  Reader r(body), ticket;
  if (!r.U32(out.lifetime)) return "new session ticket";
  if (tls13) {
    Reader nonce;
    std::vector<ExtensionView> exts;
    // TLS 1.3 forbids an empty ticket. In TLS 1.2 the server may send one to say that it has none
    // after all, so the other branch lets it through.
    if (!r.U32(out.ageAdd) || !r.Vec8(nonce) || !r.Vec16(ticket) || ticket.Empty()) return "new session ticket";
    if (auto e = readExtensions(r, exts)) return e;
    out.nonce = nonce.Rest();
    for (const auto& x : exts) {
      // Other ticket extensions are skipped; without early_data maxEarlyData keeps its default of
      // 0.
      if (x.type != kExtEarlyData) continue;
      Reader d(x.data);
      if (!d.U32(out.maxEarlyData) || !d.Empty()) return "new session ticket early data extension";
    }
  } else if (!r.Vec16(ticket)) {
    return "new session ticket";
  }
  if (!r.Empty()) return "new session ticket trailing data";
  out.ticket = ticket.Rest();
  return nullptr;
}

// Reads the same opening fields as ParseServerHello, but the client offers lists where the server
// answers with one value, so most extensions have another layout here.
ParseError ParseClientHello(View body, ClientHelloInfo& out) {
  Reader r(body), sid, suites, comp;
  std::span<const uint8_t> rnd;
  if (!r.U16(out.legacyVersion) || !r.Take(32, rnd)) return "client hello";
  std::copy(rnd.begin(), rnd.end(), out.random.begin());
  if (!r.Vec8(sid) || sid.Left() > 32) return "client hello session id";
  out.sessionID = sid.Rest();
  // A whole number of 2-byte suites, at least one; the loop below relies on the even length.
  if (!r.Vec16(suites) || suites.Left() % 2 || suites.Empty()) return "client hello cipher suites";
  out.cipherSuites.reserve(suites.Left() / 2);
  while (!suites.Empty()) {
    uint16_t s = 0;
    suites.U16(s);
    out.cipherSuites.push_back(s);
  }
  if (!r.Vec8(comp) || comp.Empty()) return "client hello compression methods";
  out.compression = comp.Rest();
  if (!r.Empty()) {
    if (auto e = readExtensions(r, out.extensions)) return e;
  }
  if (!r.Empty()) return "client hello trailing data";
  for (const auto& e : out.extensions) {
    Reader x(e.data);
    switch (e.type) {
      case kExtServerName: {
        Reader list;
        if (!x.Vec16(list) || !x.Empty()) return "server name extension";
        while (!list.Empty()) {
          uint8_t kind = 0;
          Reader name;
          if (!list.U8(kind) || !list.Vec16(name)) return "server name extension";
          // Kind 0 is a host name. Other kinds are stepped over by their length, and an empty list
          // leaves serverName empty.
          if (kind == 0) out.serverName.assign(name.Rest().begin(), name.Rest().end());
        }
        break;
      }
      case kExtALPN: {
        Reader list;
        if (!x.Vec16(list) || !x.Empty()) return "ALPN extension";
        // The order is kept because it is the client's order of preference.
        while (!list.Empty()) {
          Reader p;
          if (!list.Vec8(p) || p.Empty()) return "ALPN extension";
          out.alpn.emplace_back(p.Rest().begin(), p.Rest().end());
        }
        break;
      }
      case kExtSupportedGroups: {
        Reader list;
        if (!x.Vec16(list) || !x.Empty() || list.Left() % 2) return "supported groups extension";
        out.groups.reserve(list.Left() / 2);
        while (!list.Empty()) {
          uint16_t g = 0;
          list.U16(g);
          out.groups.push_back(g);
        }
        break;
      }
      case kExtKeyShare: {
        // An empty list is valid: the client then sends no key and leaves the choice of group to a
        // HelloRetryRequest.
        Reader list;
        if (!x.Vec16(list) || !x.Empty()) return "key share extension";
        while (!list.Empty()) {
          KeyShareEntry k;
          Reader d;
          if (!list.U16(k.group) || !list.Vec16(d) || d.Empty()) return "key share extension";
          k.data = d.Rest();
          out.keyShares.push_back(k);
        }
        break;
      }
      case kExtSupportedVersions: {
        Reader list;
        // The list has an 8-bit length in a ClientHello, where the server sends a bare 16-bit
        // version: 04 03 04 03 03 offers TLS 1.3, then 1.2.
        if (!x.Vec8(list) || !x.Empty() || list.Left() % 2) return "supported versions extension";
        out.versions.reserve(list.Left() / 2);
        while (!list.Empty()) {
          uint16_t v = 0;
          list.U16(v);
          out.versions.push_back(v);
        }
        break;
      }
      case kExtSignatureAlgorithms:
        if (auto err = readSchemes(x, out.signatureSchemes)) return err;
        break;
      case kExtCookie: {
        Reader c;
        if (!x.Vec16(c) || !x.Empty()) return "cookie extension";
        out.cookie = c.Rest();
        break;
      }
      default: break;
    }
  }
  return nullptr;
}

}  // namespace vantorel::tls
