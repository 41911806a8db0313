/*
 * Fixes the TLS code points as typed integers, so that wire fields can be compared and switched on
 * directly. The enums are unscoped: their values convert to integers by themselves and share the
 * namespace, so a new name must not clash with one in another enum. A listed value need not be
 * implemented: kX448 has no branch in KeyShareKey::Generate, and kEd448 no entry in the signature
 * table of crypto.cpp.
 */
#pragma once
// TLS code points the engine speaks or lists in its hellos, with their names for error texts.

#include <cstdint>
#include <string>

namespace vantorel::tls {

// Later versions have larger values, so plain integer comparison orders them: 0x0303 is below
// 0x0304.
inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// Record content types.
enum ContentType : uint8_t { kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23 };

// Handshake message types.
enum HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  // Not a message that travels on the wire: Transcript::ResetToMessageHash hashes it as the first
  // byte of a synthetic message.
  kMessageHash = 254,
};

// Extension types.
enum ExtensionType : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtECPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtALPN = 16,
  kExtSCT = 18,
  kExtPadding = 21,
  kExtEncryptThenMac = 22,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPSKModes = 45,
  kExtCertificateAuthorities = 47,
  kExtPostHandshakeAuth = 49,
  kExtSignatureAlgorithmsCert = 50,
  kExtKeyShare = 51,
  kExtQUICTransportParameters = 57,
  kExtNextProtoNeg = 13172,
  kExtALPSOld = 17513,
  kExtALPS = 17613,
  kExtChannelID = 30032,
  kExtECHOuterExtensions = 0xfd00,
  kExtEncryptedClientHello = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

// Named groups.
enum Group : uint16_t {
  kSecp256r1 = 23,
  kSecp384r1 = 24,
  kSecp521r1 = 25,
  kX25519 = 29,
  kX448 = 30,
  kFFDHE2048 = 256,
  kFFDHE3072 = 257,
  kX25519MLKEM768 = 4588,
  // KeyShareKey::Generate makes only an unusable share for this group, so it can be offered but
  // yields no secret.
  kX25519Kyber768Draft00 = 0x6399,
};

// Cipher suites the engine implements.
enum CipherSuite : uint16_t {
  // A new suite also needs a case in SuiteHash, Aead::Init and SuiteName. IsTLS13Suite tests the
  // range 0x1301 to 0x1303, so a TLS 1.3 suite beyond it would be taken for a TLS 1.2 one.
  kTLS_AES_128_GCM_SHA256 = 0x1301,
  kTLS_AES_256_GCM_SHA384 = 0x1302,
  kTLS_CHACHA20_POLY1305_SHA256 = 0x1303,
  kECDHE_ECDSA_AES_128_GCM_SHA256 = 0xc02b,
  kECDHE_RSA_AES_128_GCM_SHA256 = 0xc02f,
  kECDHE_ECDSA_AES_256_GCM_SHA384 = 0xc02c,
  kECDHE_RSA_AES_256_GCM_SHA384 = 0xc030,
  kECDHE_ECDSA_CHACHA20_POLY1305 = 0xcca9,
  kECDHE_RSA_CHACHA20_POLY1305 = 0xcca8,
};

// Signature schemes.
enum SignatureScheme : uint16_t {
  // The two SHA-1 schemes are absent from schemeInfo, so both VerifySignature and SignData refuse
  // them.
  kPKCS1WithSHA1 = 0x0201,
  kECDSAWithSHA1 = 0x0203,
  kPKCS1WithSHA256 = 0x0401,
  kPKCS1WithSHA384 = 0x0501,
  kPKCS1WithSHA512 = 0x0601,
  kECDSAWithP256AndSHA256 = 0x0403,
  kECDSAWithP384AndSHA384 = 0x0503,
  kECDSAWithP521AndSHA512 = 0x0603,
  kPSSWithSHA256 = 0x0804,
  kPSSWithSHA384 = 0x0805,
  kPSSWithSHA512 = 0x0806,
  kEd25519 = 0x0807,
  kEd448 = 0x0808,
  // These three differ from the PSS schemes above in the key, not the padding: they need a key of
  // type RSA-PSS, the others a plain RSA key.
  kPSSPSSWithSHA256 = 0x0809,
  kPSSPSSWithSHA384 = 0x080a,
  kPSSPSSWithSHA512 = 0x080b,
};

// Alert descriptions.
enum AlertDesc : uint8_t {
  // AlertText covers more codes than this enum, for instance 43, because a peer may send alerts
  // that have no constant here.
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMac = 20,
  kAlertRecordOverflow = 22,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertIllegalParameter = 47,
  kAlertAccessDenied = 49,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertUserCanceled = 90,
  kAlertMissingExtension = 109,
  kAlertUnsupportedExtension = 110,
  kAlertCertificateRequired = 116,
  kAlertNoApplicationProtocol = 120,
  kAlertECHRequired = 121,
};

// GREASE values (0x?a?a) stand for nothing and must be ignored.
inline bool IsGREASE(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::string SuiteName(uint16_t suite);
std::string GroupName(uint16_t group);
std::string AlertText(uint8_t desc);

}  // namespace vantorel::tls
