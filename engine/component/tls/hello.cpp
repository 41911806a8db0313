#include "component/tls/hello.h"

#include <algorithm>
#include <random>

#include "common/netip.h"
#include "component/tls/constants.h"

namespace vantorel::tls {

// The result points into extensions, so adding or removing entries can invalidate it. With
// duplicates the first match wins.
HelloExtension* HelloSpec::Find(ExtKind k) {
  for (auto& e : extensions) {
    if (e.kind == k) return &e;
  }
  return nullptr;
}

// The pointer is borrowed from keyShares and lives as long as the state keeps that share. A share
// that is not Usable is passed over even when its group matches.
KeyShareKey* HelloState::ShareFor(uint16_t group) const {
  for (const auto& k : keyShares) {
    if (k->Group() == group && k->Usable()) return k.get();
  }
  return nullptr;
}

namespace {

// The top nibble selects the slot: 0x2a2a >> 12 is 2, so it becomes grease[2]. The modulo keeps
// higher nibbles in range, and non-GREASE values pass through unchanged.
uint16_t greased(const HelloState& st, uint16_t v) { return IsGREASE(v) ? st.grease[(v >> 12) % st.grease.size()] : v; }

bool fixedInPlace(const HelloExtension& e) {
  return e.kind == ExtKind::GREASE || e.kind == ExtKind::Padding || e.kind == ExtKind::PreSharedKey;
}

// The default case takes the code point from the entry itself, as GREASE, ALPS and Generic need.
// For GREASE that is still the placeholder, which EncodeHello then passes through greased().
uint16_t typeOf(const HelloExtension& e) {
  switch (e.kind) {
    case ExtKind::ServerName: return kExtServerName;
    case ExtKind::ALPN: return kExtALPN;
    case ExtKind::SupportedGroups: return kExtSupportedGroups;
    case ExtKind::KeyShare: return kExtKeyShare;
    case ExtKind::SupportedVersions: return kExtSupportedVersions;
    case ExtKind::SignatureAlgorithms: return kExtSignatureAlgorithms;
    case ExtKind::SignatureAlgorithmsCert: return kExtSignatureAlgorithmsCert;
    case ExtKind::DelegatedCredentials: return kExtDelegatedCredentials;
    case ExtKind::ECPointFormats: return kExtECPointFormats;
    case ExtKind::SessionTicket: return kExtSessionTicket;
    case ExtKind::ExtendedMasterSecret: return kExtExtendedMasterSecret;
    case ExtKind::RenegotiationInfo: return kExtRenegotiationInfo;
    case ExtKind::StatusRequest: return kExtStatusRequest;
    case ExtKind::SCT: return kExtSCT;
    case ExtKind::PSKModes: return kExtPSKModes;
    case ExtKind::CompressCertificate: return kExtCompressCertificate;
    case ExtKind::RecordSizeLimit: return kExtRecordSizeLimit;
    case ExtKind::ECHGrease: return kExtEncryptedClientHello;
    case ExtKind::Padding: return kExtPadding;
    case ExtKind::Cookie: return kExtCookie;
    case ExtKind::QUICTransportParameters: return kExtQUICTransportParameters;
    case ExtKind::PreSharedKey: return kExtPreSharedKey;
    default: return e.type;
  }
}

// width is the size in bytes of the list's length prefix: 1 for supported versions, 2 for groups
// and signature schemes.
void u16List(Writer& w, const HelloState& st, const std::vector<uint16_t>& l, int width) {
  auto m = w.Open(width);
  for (uint16_t v : l) w.U16(greased(st, v));
  w.Close(m);
}

// Writes the body of one extension; false: leave the extension out.
bool body(Writer& w, HelloState& st, const HelloExtension& e, const HelloParams& p) {
  switch (e.kind) {
    case ExtKind::ServerName: {
      if (p.serverName.empty() || IPAddr::Parse(p.serverName)) return false;
      auto l = w.Open(2);
      w.U8(0);
      auto n = w.Open(2);
      w.Raw(p.serverName);
      w.Close(n);
      w.Close(l);
      return true;
    }
    case ExtKind::ALPN:
    case ExtKind::ALPS: {
      const auto& protos = (e.kind == ExtKind::ALPN && !p.alpn.empty() && !e.fixed) ? p.alpn : e.protos;
      if (protos.empty()) return false;
      auto l = w.Open(2);
      for (const auto& s : protos) {
        auto n = w.Open(1);
        w.Raw(s);
        w.Close(n);
      }
      w.Close(l);
      return true;
    }
    case ExtKind::SupportedGroups:
    case ExtKind::SignatureAlgorithms:
    case ExtKind::SignatureAlgorithmsCert:
    case ExtKind::DelegatedCredentials: u16List(w, st, e.u16s, 2); return true;
    case ExtKind::SupportedVersions: u16List(w, st, e.u16s, 1); return true;
    case ExtKind::CompressCertificate: {
      auto l = w.Open(1);
      for (uint16_t v : e.u16s) w.U16(v);
      w.Close(l);
      return true;
    }
    case ExtKind::KeyShare: {
      auto l = w.Open(2);
      for (uint16_t g : e.u16s) {
        uint16_t real = greased(st, g);
        const KeyShareKey* k = nullptr;
        for (const auto& kk : st.keyShares) {
          if (kk->Group() == real) k = kk.get();
        }
        if (!k) continue;
        w.U16(real);
        auto n = w.Open(2);
        w.Raw(k->Public());
        w.Close(n);
      }
      w.Close(l);
      return true;
    }
    case ExtKind::RenegotiationInfo: w.U8(0); return true;
    case ExtKind::StatusRequest:
      w.U8(1);  // OCSP, no responder IDs, no extensions
      w.U16(0);
      w.U16(0);
      return true;
    case ExtKind::RecordSizeLimit: w.U16(e.value); return true;
    case ExtKind::ECHGrease: {
      if (st.echInner) {
        w.U8(1);  // inner
        return true;
      }
      w.U8(0);  // outer
      w.U16(st.echKDF);
      w.U16(st.echAEAD);
      w.U8(st.echConfigID);
      auto enc = w.Open(2);
      w.Raw(st.echEnc);
      w.Close(enc);
      auto pl = w.Open(2);
      w.Raw(st.echPayload);
      w.Close(pl);
      return true;
    }
    case ExtKind::Cookie: {
      if (p.cookie.empty()) return false;
      auto c = w.Open(2);
      w.Raw(p.cookie);
      w.Close(c);
      return true;
    }
    case ExtKind::QUICTransportParameters:
      if (p.quicTransportParameters.empty()) return false;
      w.Raw(p.quicTransportParameters);
      return true;
    case ExtKind::PreSharedKey: {
      if (!p.psk) return false;
      auto ids = w.Open(2);
      auto id = w.Open(2);
      w.Raw(p.psk->identity);
      w.Close(id);
      w.U32(p.psk->obfuscatedAge);
      w.Close(ids);
      auto binders = w.Open(2);
      w.U8(uint8_t(p.psk->binderLen));
      w.Out().resize(w.Out().size() + p.psk->binderLen, 0);
      w.Close(binders);
      return true;
    }
    case ExtKind::Padding: return false;  // written by EncodeHello once the length is known
    default: w.Raw(e.raw); return true;
  }
}

}  // namespace

// Meant to run once per connection: another call would redraw the GREASE values while shares
// already in keyShares stay under the old ones.
void PrepareHello(HelloState& st, HelloSpec& spec, bool compatSessionID) {
  RandomBytes(st.random.data(), st.random.size());
  st.sessionID.assign(compatSessionID ? 32 : 0, 0);
  if (compatSessionID) RandomBytes(st.sessionID.data(), 32);
  uint8_t g[5];
  RandomBytes(g, sizeof g);
  for (int i = 0; i < 5; ++i) {
    // Keeps the random high nibble and forces the low one to 0xa, then doubles the byte: 0x7c
    // becomes 0x7a, then 0x7a7a.
    uint16_t v = uint16_t((g[i] & 0xf0) | 0x0a);
    st.grease[size_t(i)] = uint16_t(v << 8 | v);
  }
  // TLS forbids two extensions of the same type. Flipping one bit in each byte keeps the GREASE
  // form: 0x7a7a becomes 0x6a6a.
  if (st.grease[3] == st.grease[2]) st.grease[3] ^= 0x1010;
  uint8_t b[3];
  RandomBytes(b, 3);
  // Two random bits pick the length, and 16 bytes are added for the AEAD tag: b[0] = 6 gives index
  // 2, so 208 + 16 = 224 payload bytes.
  static constexpr int kECHLens[] = {144, 176, 208, 240};
  // Drawn once: a second hello after a retry carries the same extension.
  st.echPayload.resize(size_t(kECHLens[b[0] & 3] + 16));
  RandomBytes(st.echPayload.data(), st.echPayload.size());
  st.echConfigID = b[1];
  st.echEnc.resize(32);
  RandomBytes(st.echEnc.data(), 32);
  if (spec.shuffle) {
    // Holds the indexes that may change. With GREASE, A, B, Padding it is {1, 2}: A and B are
    // shuffled between those two places, and indexes 0 and 3 are untouched.
    std::vector<size_t> movable;
    for (size_t i = 0; i < spec.extensions.size(); ++i) {
      if (!fixedInPlace(spec.extensions[i])) movable.push_back(i);
    }
    std::vector<HelloExtension> picked;
    for (size_t i : movable) picked.push_back(spec.extensions[i]);
    std::random_device rd;
    std::mt19937 rng(rd());
    std::shuffle(picked.begin(), picked.end(), rng);
    for (size_t k = 0; k < movable.size(); ++k) spec.extensions[movable[k]] = std::move(picked[k]);
  }
}

bool EncodeHello(HelloState& st, const HelloSpec& spec, const HelloParams& p) {
  // Key shares: one per listed group, made once (a second hello after a retry keeps the others).
  if (const auto* ks = const_cast<HelloSpec&>(spec).Find(ExtKind::KeyShare)) {
    for (uint16_t g : ks->u16s) {
      uint16_t real = greased(st, g);
      bool have =
          std::any_of(st.keyShares.begin(), st.keyShares.end(), [&](const auto& k) { return k->Group() == real; });
      if (have) continue;
      auto k = KeyShareKey::Generate(real);
      if (!k) return false;
      st.keyShares.push_back(std::move(k));
    }
  }
  st.suites.clear();
  st.groups.clear();
  st.versions.clear();
  st.schemes.clear();
  st.extensionTypes.clear();
  st.alpn.clear();

  Writer w;
  w.U8(kClientHello);
  auto msg = w.Open(3);
  w.U16(kVersionTLS12);
  w.Raw(st.random);
  auto sid = w.Open(1);
  w.Raw(st.sessionID);
  w.Close(sid);
  auto cs = w.Open(2);
  for (uint16_t s : spec.cipherSuites) {
    w.U16(greased(st, s));
    if (!IsGREASE(s)) st.suites.push_back(s);
  }
  w.Close(cs);
  w.U8(1);
  w.U8(0);
  auto exts = w.Open(2);
  size_t paddingAt = SIZE_MAX;
  Bytes psk;  // the pre-shared key extension, which must end the hello
  for (const auto& e : spec.extensions) {
    if (e.kind == ExtKind::Padding) {
      paddingAt = w.Size();
      continue;
    }
    if (e.kind == ExtKind::PreSharedKey) {
      Writer eb;
      if (!body(eb, st, e, p)) continue;
      Writer pw;
      if (p.earlyData) {
        pw.U16(kExtEarlyData);
        pw.U16(0);
        st.extensionTypes.push_back(kExtEarlyData);
      }
      pw.U16(kExtPreSharedKey);
      auto l = pw.Open(2);
      pw.Raw(eb.Out());
      pw.Close(l);
      psk = std::move(pw.Out());
      continue;
    }
    uint16_t type = greased(st, typeOf(e));
    Writer eb;
    if (!body(eb, st, e, p)) continue;
    w.U16(type);
    auto l = w.Open(2);
    w.Raw(eb.Out());
    w.Close(l);
    if (IsGREASE(type)) continue;
    st.extensionTypes.push_back(type);
    auto strip = [](const std::vector<uint16_t>& in, std::vector<uint16_t>& out) {
      for (uint16_t v : in) {
        if (!IsGREASE(v)) out.push_back(v);
      }
    };
    switch (e.kind) {
      case ExtKind::SupportedGroups: strip(e.u16s, st.groups); break;
      case ExtKind::SupportedVersions: strip(e.u16s, st.versions); break;
      case ExtKind::SignatureAlgorithms: strip(e.u16s, st.schemes); break;
      case ExtKind::ALPN: st.alpn = (p.alpn.empty() || e.fixed) ? e.protos : p.alpn; break;
      default: break;
    }
  }
  if (paddingAt != SIZE_MAX) {
    // Pads hellos of 256 to 511 bytes up to 512, which some middleboxes mishandle otherwise.
    size_t len = w.Size() + psk.size();
    if (len > 0xff && len < 0x200) {
      size_t pad = 0x200 - len;
      pad = pad >= 5 ? pad - 4 : 1;
      Writer pw;
      pw.U16(kExtPadding);
      pw.U16(uint16_t(pad));
      pw.Out().resize(pw.Out().size() + pad, 0);
      w.Out().insert(w.Out().begin() + long(paddingAt), pw.Out().begin(), pw.Out().end());
      st.extensionTypes.push_back(kExtPadding);
    }
  }
  if (!psk.empty()) {
    w.Raw(psk);
    st.extensionTypes.push_back(kExtPreSharedKey);
  }
  w.Close(exts);
  w.Close(msg);
  st.raw = std::move(w.Out());
  return true;
}

}  // namespace vantorel::tls
