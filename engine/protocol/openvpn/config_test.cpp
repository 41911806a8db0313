// The client configuration's normalisation and checks, and the static key file.
#include "protocol/openvpn/config.h"

#include <gtest/gtest.h>

namespace vantorel::openvpn {
namespace {

// The body is not a real certificate, yet base() passes Prepare with it, so these tests rely only
// on the block having PEM form.
constexpr const char* kPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// A record that Prepare accepts as it stands: the CA is PEM, the user name serves as the login,
// and Proto, Cipher, Auth and Dev stay empty to take their defaults. The spaces around the host
// are there for the trimming check.
ClientConfig base() {
  ClientConfig c;
  c.RemoteHost = " vpn.example ";
  c.RemotePort = 1194;
  c.CA = kPEM;
  c.Username = "alice";
  return c;
}

// Builds a static key file whose byte i has the value i & 0xFF, so a decoded key shows by its
// values whether a byte was lost or moved. The comment lines and the blank line after every 16
// bytes must be skipped by the decoder.
std::string staticKey(size_t bytes) {
  std::string s = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < bytes; i++) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", static_cast<unsigned>(i & 0xFF));
    s += h;
    if (i % 16 == 15) s += "\n\n";
  }
  return s + "\n-----END OpenVPN Static key V1-----\n";
}

// Empty fields yield the defaults, and aliases collapse: "aes-cbc" becomes AES-128-CBC and "sha-1"
// becomes SHA1.
TEST(OpenVPNConfig, Normalisation) {
  struct Case {
    std::string proto, cipher, auth, dev;
    std::string wantProto, wantCipher, wantAuth;
  } cases[] = {
      {" TCP4-Client ", " aes-256-gcm ", "sha-1", "TUN", "tcp", "AES-256-GCM", "SHA1"},
      {"", "", "", "", "udp", "AES-128-GCM", "SHA256"},
      {"udp4", "aes-cbc", "sha512", "tun", "udp", "AES-128-CBC", "SHA512"},
      {"tcp-client", "chacha20-poly1305", "md5", "", "tcp", "CHACHA20-POLY1305", "MD5"},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    cfg.Proto = c.proto;
    cfg.Cipher = c.cipher;
    cfg.Auth = c.auth;
    cfg.Dev = c.dev;
    auto r = cfg.Prepare();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(cfg.RemoteHost, "vpn.example");
    EXPECT_EQ(cfg.Proto, c.wantProto);
    EXPECT_EQ(cfg.Cipher, c.wantCipher);
    EXPECT_EQ(cfg.Auth, c.wantAuth);
    EXPECT_EQ(cfg.Dev, "tun");
    EXPECT_TRUE(cfg.TLSCryptKey.empty());
  }
}

// Each case spoils one copy of base() and compares the whole message, so rewording an error breaks
// this test. An empty Dev means tun, but one of three spaces is refused and reported as "".
TEST(OpenVPNConfig, RefusedRecords) {
  struct Case {
    std::function<void(ClientConfig&)> edit;
    std::string err;
  } cases[] = {
      {[](ClientConfig& c) {
         // Both fields are wrong here and the port message is expected, which pins the host and
         // port check ahead of the device check.
         c.RemotePort = 0;
         c.Dev = "tap";
       },
       "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.RemoteHost = "  "; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.Dev = "tap"; }, "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {[](ClientConfig& c) { c.Dev = "   "; }, "unsupported openvpn dev \"\": only dev tun is supported"},
      {[](ClientConfig& c) { c.Proto = "udp6"; }, "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {[](ClientConfig& c) { c.Cipher = "bf-cbc"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, AES-192-CBC, "
       "AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {[](ClientConfig& c) { c.Auth = "SHA-256"; },
       "unsupported openvpn auth \"SHA-256\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported"},
      {[](ClientConfig& c) { c.CA = " \n "; }, "openvpn config requires inline <ca> block"},
      {[](ClientConfig& c) { c.CA = "MIIB"; }, "inline <ca> block is not PEM"},
      {[](ClientConfig& c) { c.Cert = kPEM; },
       "openvpn cert and key must both be set when using client certificate auth"},
      {[](ClientConfig& c) {
         // Cert and Key are both filled so that the pairing check passes and the PEM check is
         // reached.
         c.Cert = "x";
         c.Key = kPEM;
       },
       "inline <cert> block is not PEM"},
      {[](ClientConfig& c) {
         c.Cert = kPEM;
         c.Key = "x";
       },
       "inline <key> block is not PEM"},
      {[](ClientConfig& c) { c.Username = "  "; }, "openvpn requires either cert+key or username (auth-user-pass)"},
      {[](ClientConfig& c) { c.TLSCrypt = staticKey(255); },
       "parse tls-crypt key: invalid static key length 255, expected 256 bytes"},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    c.edit(cfg);
    auto r = cfg.Prepare();
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // Certificate login needs no user name.
  auto cfg = base();
  cfg.Username.clear();
  cfg.Cert = cfg.Key = kPEM;
  EXPECT_TRUE(cfg.Prepare());
}

TEST(OpenVPNConfig, StaticKeyAndAddress) {
  auto cfg = base();
  cfg.TLSCrypt = staticKey(256);
  ASSERT_TRUE(cfg.Prepare());
  ASSERT_EQ(cfg.TLSCryptKey.size(), 256u);
  EXPECT_EQ(cfg.TLSCryptKey[0], 0);
  EXPECT_EQ(cfg.TLSCryptKey[255], 255);
  EXPECT_FALSE(DecodeStaticKey("zz"));

  // RemoteAddress works from the current fields, so the host can be changed without calling
  // Prepare again.
  cfg.RemoteHost = "2001:db8::1";
  EXPECT_EQ(cfg.RemoteAddress(), "[2001:db8::1]:1194");
  cfg.RemoteHost = "192.0.2.1";
  EXPECT_EQ(cfg.RemoteAddress(), "192.0.2.1:1194");
}

}  // namespace
}  // namespace vantorel::openvpn
