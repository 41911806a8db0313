/*
 * Normalizes and checks an OpenVPN client configuration before a connection is tried, and decodes
 * its tls-crypt key. Prepare is the entry point: it rewrites the text fields to one canonical
 * spelling, checks them against the supported set, and only then fills TLSCryptKey. The checks
 * compare exact strings, so they rely on the normalizing step having run. Values that are not
 * recognized pass through normalizing unchanged in meaning, so that the error can name them.
 */
#include "protocol/openvpn/config.h"

#include <algorithm>
#include <array>

namespace vantorel::openvpn {

namespace {

// The error message in ValidateInstallScriptSubset lists these entries by index, so a change to
// the list has to be made there too. The same holds for kAuths.
constexpr std::array<std::string_view, 7> kCiphers = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",      "AES-128-CBC",
                                                      "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
constexpr std::array<std::string_view, 5> kAuths = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

std::string lower(std::string_view s) {
  std::string o(s);
  // The cast matters: tolower on a negative char is undefined, and bytes above 127 may be
  // negative.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}
std::string upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

// Looks only for the BEGIN and END markers in the right order; the content between them is not
// decoded. The 11 is the length of "-----BEGIN ", so the search for the closing dashes starts at
// the label.
bool hasPEMBlock(std::string_view s) {
  auto b = s.find("-----BEGIN ");
  if (b == std::string_view::npos) return false;
  auto e = s.find("-----", b + 11);
  if (e == std::string_view::npos) return false;
  return s.find("-----END ", e + 5) != std::string_view::npos;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Empty means udp, and the IPv4 and client spellings fold together: " TCP4-Client " becomes "tcp".
std::string normalizeProto(std::string_view s) {
  std::string p = lower(TrimSpace(s));
  if (p.empty() || p == "udp" || p == "udp4") return "udp";
  if (p == "tcp" || p == "tcp4" || p == "tcp-client" || p == "tcp4-client") return "tcp";
  return p;
}

std::string normalizeCipher(std::string_view s) {
  std::string c = upper(TrimSpace(s));
  if (c.empty()) return "AES-128-GCM";
  if (c == "AES-CBC") return "AES-128-CBC";
  return c;
}

std::string normalizeAuth(std::string_view s) {
  std::string a = upper(TrimSpace(s));
  if (a.empty()) return "SHA256";
  if (a == "SHA-1") return "SHA1";
  return a;
}

// Length in bytes. An unknown name also gets 16, so the cipher should have been validated first.
int CipherKeyLength(std::string_view c) {
  if (c == "AES-256-GCM" || c == "AES-256-CBC" || c == "CHACHA20-POLY1305") return 32;
  if (c == "AES-192-GCM" || c == "AES-192-CBC") return 24;
  return 16;
}

bool IsAEADCipher(std::string_view c) { return c.ends_with("-GCM") || c == "CHACHA20-POLY1305"; }

// Changes the config in place and stops at the first error, leaving the fields already normalized
// as they are.
Result<void> ClientConfig::Prepare() {
  RemoteHost = std::string(TrimSpace(RemoteHost));
  Proto = normalizeProto(Proto);
  if (Dev.empty()) Dev = "tun";
  Dev = lower(TrimSpace(Dev));
  Cipher = normalizeCipher(Cipher);
  Auth = normalizeAuth(Auth);
  if (auto r = ValidateInstallScriptSubset(); !r) return r;
  // Cleared first, so a second Prepare without tls-crypt text does not keep the old key. An empty
  // key means that tls-crypt is off.
  TLSCryptKey.clear();
  if (!TrimSpace(TLSCrypt).empty()) {
    auto k = DecodeStaticKey(TLSCrypt);
    if (!k) return Fail(Errorf("parse tls-crypt key: %w", k.error()));
    TLSCryptKey = std::move(*k);
  }
  return {};
}

// Expects normalized fields: "TUN" or "aes-128-gcm" would be refused here, although Prepare
// accepts them.
Result<void> ClientConfig::ValidateInstallScriptSubset() const {
  if (RemoteHost.empty() || RemotePort == 0) return Fail(Error::New("openvpn config requires remote host and port"));
  if (Dev != "tun") return Fail(Errorf("unsupported openvpn dev %q: only dev tun is supported", Dev));
  if (Proto != "udp" && Proto != "tcp")
    return Fail(Errorf("unsupported openvpn proto %q: only udp and tcp are supported", Proto));
  if (std::find(kCiphers.begin(), kCiphers.end(), Cipher) == kCiphers.end())
    return Fail(Errorf("unsupported openvpn cipher %q: only %s, %s, %s, %s, %s, %s and %s are supported", Cipher,
                       kCiphers[0], kCiphers[1], kCiphers[2], kCiphers[3], kCiphers[4], kCiphers[5], kCiphers[6]));
  if (std::find(kAuths.begin(), kAuths.end(), Auth) == kAuths.end())
    return Fail(Errorf("unsupported openvpn auth %q: only %s, %s, %s, %s and %s are supported", Auth, kAuths[0],
                       kAuths[1], kAuths[2], kAuths[3], kAuths[4]));
  struct Block {
    const char* name;
    const std::string* text;
  };
  for (const Block& b : {Block{"ca", &CA}}) {
    if (TrimSpace(*b.text).empty()) return Fail(Errorf("openvpn config requires inline <%s> block", b.name));
  }
  if (!hasPEMBlock(CA)) return Fail(Error::New("inline <ca> block is not PEM"));
  // A certificate and key must come as a pair, and with both present no username is required. With
  // neither, a username is.
  auto cert = TrimSpace(Cert), key = TrimSpace(Key);
  if (!cert.empty() || !key.empty()) {
    if (cert.empty() || key.empty())
      return Fail(Error::New("openvpn cert and key must both be set when using client certificate auth"));
    if (!hasPEMBlock(cert)) return Fail(Error::New("inline <cert> block is not PEM"));
    if (!hasPEMBlock(key)) return Fail(Error::New("inline <key> block is not PEM"));
    return {};
  }
  if (TrimSpace(Username).empty())
    return Fail(Error::New("openvpn requires either cert+key or username (auth-user-pass)"));
  return {};
}

std::string ClientConfig::RemoteAddress() const {
  // A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
  // from the port's.
  if (RemoteHost.find(':') != std::string::npos) return "[" + RemoteHost + "]:" + std::to_string(RemotePort);
  return RemoteHost + ":" + std::to_string(RemotePort);
}

// Joins the hex digits of all lines, skipping blanks, comments and the BEGIN and END lines, and
// requires exactly 256 bytes, that is 512 digits.
Result<Bytes> DecodeStaticKey(std::string_view text) {
  std::string hex;
  size_t pos = 0;
  // A last line without a newline is read too: nl becomes the text size, and pos then passes it
  // and ends the loop.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.starts_with("#") || line.starts_with("-----BEGIN OpenVPN Static key") ||
        line.starts_with("-----END OpenVPN Static key"))
      continue;
    hex.append(line);
  }
  if (hex.size() % 2 != 0) return Fail(Error::New("encoding/hex: odd length hex string"));
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    // Two digits make one byte, the high half first: "7f" gives 7 and 15, so 7 * 16 + 15 = 127.
    // The error names the first bad digit of the pair.
    int hi = hexVal(hex[2 * i]), lo = hexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return Fail(Errorf("encoding/hex: invalid byte: %q", std::string(1, hex[hi < 0 ? 2 * i : 2 * i + 1])));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (out.size() != 256)
    return Fail(Errorf("invalid static key length %d, expected 256 bytes", static_cast<int>(out.size())));
  return out;
}

}  // namespace vantorel::openvpn
