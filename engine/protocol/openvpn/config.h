#pragma once
// The OpenVPN client's server description: a routed tun device over UDP or TCP, a CA, either a
// client certificate or a user name, optional tls-crypt, key method 2 and one of seven data
// ciphers. The outbound fills it from its options and calls Prepare once, before any traffic.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::openvpn {

using Bytes = std::vector<uint8_t>;

struct ClientConfig {
  std::string RemoteHost;
  uint16_t RemotePort = 0;
  std::string Proto;     // "udp" or "tcp" once prepared
  std::string Dev;       // "tun"
  std::string Cipher;    // upper case once prepared
  std::string Auth;      // upper case once prepared
  std::string CA;        // PEM
  std::string Cert;      // PEM, optional
  std::string Key;       // PEM, optional
  std::string TLSCrypt;  // static key file text, optional
  std::string Username;
  std::string Password;
  Bytes TLSCryptKey;  // 256 bytes after Prepare when tls-crypt is configured

  // Normalises in place, validates, decodes the tls-crypt key.
  Result<void> Prepare();
  // "openvpn config requires remote host and port", "unsupported openvpn dev %q: ...", ...
  Result<void> ValidateInstallScriptSubset() const;
  // host:port, an IPv6 literal in brackets.
  std::string RemoteAddress() const;
};

// The key bytes of an OpenVPN static key file ("invalid static key length %d, expected 256 bytes").
Result<Bytes> DecodeStaticKey(std::string_view text);

// Cipher key length in bytes: 32, 24 or 16.
int CipherKeyLength(std::string_view cipher);
inline int CipherKeyLengthBits(std::string_view cipher) { return CipherKeyLength(cipher) * 8; }
bool IsAEADCipher(std::string_view cipher);

std::string normalizeProto(std::string_view s);
std::string normalizeCipher(std::string_view s);
std::string normalizeAuth(std::string_view s);

// ASCII white space trimming as the configuration texts need it.
std::string_view TrimSpace(std::string_view s);

}  // namespace vantorel::openvpn
