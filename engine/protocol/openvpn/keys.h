#pragma once
// Key method 2: the client's and the server's key exchange messages inside the TLS session, the
// options string and peer information the client announces, and OpenVPN's key expansion over
// the TLS 1.0 pseudo-random function.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/openvpn/config.h"
#include "protocol/openvpn/packet.h"

namespace vantorel::openvpn {

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{};
  std::array<uint8_t, 32> Random2{};
};
struct KeySource2 {
  KeySource Client, Server;
};

struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options, Username, Password, PeerInfo;
  ~KeyMethod2Record();

  // The client message (never log it: it holds the password and the key material).
  std::vector<uint8_t> MarshalClient() const;
};

struct KeyMaterial {
  std::vector<uint8_t> SendCipherKey, SendHMACKey, RecvCipherKey, RecvHMACKey;
  ~KeyMaterial();
};

// The client record with fresh random key material.
Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password);
// "key method 2 packet too short", "invalid key method 2 prefix", "unsupported key method %d",
// "read options: %w" (wrapping ErrStringTruncated while more bytes are needed).
Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b);
const Error& ErrStringTruncated();  // "openvpn string truncated"
Result<std::pair<std::string, size_t>> readOpenVPNString(std::span<const uint8_t> b, size_t off);
void appendOpenVPNString(std::vector<uint8_t>& out, std::string_view s);

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth);
std::string PeerInfo(std::string_view cipher);

// "unsupported data cipher key length %d".
Result<KeyMaterial> DeriveClientKeyMaterial(int keyLen, const KeySource2& src, const SessionID& client,
                                            const SessionID& server);

// The TLS 1.0 PRF: P_MD5 over the first half of the secret XOR P_SHA1 over the second.
std::vector<uint8_t> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                                std::span<const std::span<const uint8_t>> seeds, size_t outLen);
std::vector<uint8_t> pHash(const char* digest, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                           size_t outLen);

}  // namespace vantorel::openvpn
