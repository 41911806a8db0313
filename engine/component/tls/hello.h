#pragma once
// A ClientHello described extension by extension, so that a style can reproduce a browser's
// hello byte for byte (order, GREASE, padding, key shares), and its encoder.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/tls/crypto.h"
#include "component/tls/wire.h"

namespace vantorel::tls {

// GREASE placeholders: a GREASE value in a spec's lists stands for this connection's GREASE value
// of the slot (v >> 12): 0 suite, 1 group and key share, 2 first extension, 3 second extension,
// 4 version. Each connection draws its own values, the two extension values distinct.
inline constexpr uint16_t kGreaseSuite = 0x0a0a;
inline constexpr uint16_t kGreaseGroup = 0x1a1a;
inline constexpr uint16_t kGreaseExt1 = 0x2a2a;
inline constexpr uint16_t kGreaseExt2 = 0x3a3a;
inline constexpr uint16_t kGreaseVersion = 0x4a4a;

enum class ExtKind {
  ServerName,
  ALPN,                     // protos
  ALPS,                     // type (old or new code point), protos
  SupportedGroups,          // u16s
  KeyShare,                 // u16s: the groups that get a share
  SupportedVersions,        // u16s
  SignatureAlgorithms,      // u16s
  SignatureAlgorithmsCert,  // u16s
  DelegatedCredentials,     // u16s
  ECPointFormats,           // raw
  SessionTicket,
  ExtendedMasterSecret,
  RenegotiationInfo,
  StatusRequest,
  SCT,
  PSKModes,             // raw
  CompressCertificate,  // u16s
  RecordSizeLimit,      // value
  GREASE,               // type = placeholder; raw = data
  ECHGrease,            // a GREASE Encrypted Client Hello outer extension
  Padding,              // BoringSSL's rule: pads a hello of 256-511 bytes to 512
  Cookie,               // filled after a HelloRetryRequest
  QUICTransportParameters,
  PreSharedKey,  // a ticket to resume with, when the connection has one; always last
  Generic,       // type, raw
};

struct HelloExtension {
  ExtKind kind = ExtKind::Generic;
  uint16_t type = 0;
  std::vector<uint16_t> u16s;
  std::vector<std::string> protos;
  Bytes raw;
  uint16_t value = 0;
  // ALPN: this list wins over the connection's own protocols.
  bool fixed = false;
};

struct HelloSpec {
  std::vector<uint16_t> cipherSuites;
  std::vector<HelloExtension> extensions;
  // Permute the extensions as Chrome does (GREASE, padding and pre-shared key stay in place).
  bool shuffle = false;

  HelloExtension* Find(ExtKind k);
};

// What a connection fills into its hello.
struct HelloParams {
  std::string serverName;         // empty or an IP literal: no SNI
  std::vector<std::string> alpn;  // non-empty: replaces the style's ALPN list
  Bytes cookie;                   // after a HelloRetryRequest
  Bytes quicTransportParameters;
  // A TLS 1.3 ticket offered for resumption; the binder is written as zeros of its length, for
  // the handshake to fill in (it covers the encoded hello up to the binders).
  struct PSK {
    Bytes identity;
    uint32_t obfuscatedAge = 0;
    size_t binderLen = 0;
  };
  std::optional<PSK> psk;
  // With psk: the early_data extension, just before the pre-shared key.
  bool earlyData = false;
};

// The built hello with the secrets behind it.
struct HelloState {
  std::array<uint8_t, 32> random{};
  Bytes sessionID;
  std::array<uint16_t, 5> grease{};
  std::vector<std::unique_ptr<KeyShareKey>> keyShares;
  // The encoded handshake message (header included); may be rewritten before it is sent.
  Bytes raw;
  // Offered values, GREASE removed, for checking the server's choices.
  std::vector<uint16_t> suites, groups, versions, schemes, extensionTypes;
  std::vector<std::string> alpn;
  // The Encrypted Client Hello extension's parts: GREASE ones fixed per connection, or the real
  // outer extension; echInner writes the inner hello's marker instead.
  Bytes echPayload;
  uint8_t echConfigID = 0;
  Bytes echEnc;
  uint16_t echKDF = 1, echAEAD = 1;  // HKDF-SHA256, AES-128-GCM
  bool echInner = false;

  KeyShareKey* ShareFor(uint16_t group) const;
};

// Draws random, session ID, GREASE values and the extension order; then Encode fills the rest.
void PrepareHello(HelloState& st, HelloSpec& spec, bool compatSessionID);
// Makes the key shares the hello layout asks for (keeping those already made for a group) and encodes the
// hello into st.raw. False when a share cannot be made.
bool EncodeHello(HelloState& st, const HelloSpec& spec, const HelloParams& p);

}  // namespace vantorel::tls
