#pragma once
// Parsers of the handshake messages a TLS client receives, and of a ClientHello (to read back our
// own hellos and for test servers). Every parser takes the message body (after the 4-byte
// handshake header), checks every length against what is there, and returns null on success or a
// static text naming what is malformed. Views in the results point into the body.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "component/tls/wire.h"

namespace vantorel::tls {

using ParseError = const char*;
using View = std::span<const uint8_t>;

struct ExtensionView {
  uint16_t type = 0;
  View data;
};

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
extern const std::array<uint8_t, 32> kHelloRetryRandom;

struct ServerHello {
  uint16_t legacyVersion = 0;
  std::array<uint8_t, 32> random{};
  View sessionID;
  uint16_t suite = 0;
  uint8_t compression = 0;
  bool retry = false;  // a HelloRetryRequest
  std::vector<ExtensionView> extensions;
  uint16_t supportedVersion = 0;  // 0: none sent
  uint16_t keyShareGroup = 0;
  bool hasKeyShare = false;
  View keyShare;  // empty in a HelloRetryRequest
  View cookie;
  bool hasCookie = false;
  bool extendedMasterSecret = false;
  bool hasRenegotiationInfo = false;
  View renegotiationInfo;
  bool hasALPN = false;
  std::string alpn;
  bool sessionTicket = false;
  bool statusRequest = false;
  bool hasPreSharedKey = false;
  uint16_t selectedIdentity = 0;
};
ParseError ParseServerHello(View body, ServerHello& out);

struct EncryptedExtensions {
  std::vector<ExtensionView> extensions;
  bool hasALPN = false;
  std::string alpn;
};
ParseError ParseEncryptedExtensions(View body, EncryptedExtensions& out);

struct CertificateMsg {
  View context;  // TLS 1.3 only
  std::vector<View> certificates;
};
ParseError ParseCertificate(View body, bool tls13, CertificateMsg& out);

struct CompressedCertificateMsg {
  uint16_t algorithm = 0;
  size_t uncompressedLength = 0;
  View data;
};
ParseError ParseCompressedCertificate(View body, CompressedCertificateMsg& out);

struct CertificateVerifyMsg {
  uint16_t scheme = 0;
  View signature;
};
ParseError ParseCertificateVerify(View body, CertificateVerifyMsg& out);

struct CertificateRequestMsg {
  View context;  // TLS 1.3 only
  std::vector<uint16_t> schemes;
};
ParseError ParseCertificateRequest(View body, bool tls13, CertificateRequestMsg& out);

struct ServerKeyExchangeMsg {
  uint16_t group = 0;
  View point;
  View params;  // curve type, group and point: what the signature covers after the randoms
  uint16_t scheme = 0;
  View signature;
};
ParseError ParseServerKeyExchange(View body, ServerKeyExchangeMsg& out);

ParseError ParseKeyUpdate(View body, bool& requested);
struct NewSessionTicketMsg {
  uint32_t lifetime = 0;  // seconds
  uint32_t ageAdd = 0;    // TLS 1.3
  View nonce;             // TLS 1.3
  View ticket;
  uint32_t maxEarlyData = 0;  // TLS 1.3 early_data extension (0: none)
};
ParseError ParseNewSessionTicket(View body, bool tls13, NewSessionTicketMsg& out);

struct KeyShareEntry {
  uint16_t group = 0;
  View data;
};

struct ClientHelloInfo {
  uint16_t legacyVersion = 0;
  std::array<uint8_t, 32> random{};
  View sessionID;
  std::vector<uint16_t> cipherSuites;
  View compression;
  std::vector<ExtensionView> extensions;
  std::string serverName;
  std::vector<std::string> alpn;
  std::vector<uint16_t> groups;
  std::vector<KeyShareEntry> keyShares;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> signatureSchemes;
  View cookie;
};
ParseError ParseClientHello(View body, ClientHelloInfo& out);

// Splits one handshake message off the front of b: its type, its whole encoding and its body.
// Returns false when b does not yet hold a whole message.
bool SplitHandshake(View b, uint8_t& type, View& whole, View& body);

}  // namespace vantorel::tls
