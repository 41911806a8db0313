/*
 * Builds and reads the key method 2 records that the two sides exchange, and turns their random
 * values into the data channel keys. NewClientKeyMethod2Record draws the client's secrets and
 * MarshalClient writes them out; ParseServerKeyMethod2Record reads the server's answer. Once a
 * KeySource2 holds both halves, DeriveClientKeyMaterial runs openvpnPRF twice, first for a master
 * secret and then for the key block. Buffers holding secrets are wiped at several points along the
 * way.
 */
#include "protocol/openvpn/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace vantorel::openvpn {

KeyMethod2Record::~KeyMethod2Record() {
  OPENSSL_cleanse(&Sources, sizeof Sources);
  if (!Password.empty()) OPENSSL_cleanse(Password.data(), Password.size());
}

KeyMaterial::~KeyMaterial() {
  for (auto* v : {&SendCipherKey, &SendHMACKey, &RecvCipherKey, &RecvHMACKey})
    if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
}

const Error& ErrStringTruncated() {
  static const Error& e = *new Error(Error::New("openvpn string truncated"));
  return e;
}

// The 16-bit length counts the closing zero byte: "abc" becomes 00 04 61 62 63 00. An empty string
// is a bare 00 00 without a terminator. Longer text is cut to 65534 bytes so that the length still
// fits.
void appendOpenVPNString(std::vector<uint8_t>& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  if (s.size() > 65534) s = s.substr(0, 65534);
  size_t n = s.size() + 1;
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// Returns the text and the offset just behind it, ready for the next read. Length 0 gives an empty
// string; a closing zero byte is dropped if there is one but is not required.
Result<std::pair<std::string, size_t>> readOpenVPNString(std::span<const uint8_t> b, size_t o) {
  if (b.size() < o + 2) return Fail(ErrStringTruncated());
  size_t n = size_t(b[o]) << 8 | b[o + 1];
  if (n == 0) return std::pair<std::string, size_t>{"", o + 2};
  if (b.size() < o + 2 + n) return Fail(ErrStringTruncated());
  size_t len = b[o + 2 + n - 1] == 0 ? n - 1 : n;
  return std::pair<std::string, size_t>{std::string(reinterpret_cast<const char*>(b.data() + o + 2), len), o + 2 + n};
}

// Four zero bytes and the method number 2, then 48 + 32 + 32 bytes of key source, then the
// strings. The order is fixed, because the strings carry no names.
std::vector<uint8_t> KeyMethod2Record::MarshalClient() const {
  std::vector<uint8_t> out(5, 0);
  out[4] = 2;
  auto& c = Sources.Client;
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  appendOpenVPNString(out, Options);
  appendOpenVPNString(out, Username);
  appendOpenVPNString(out, Password);
  appendOpenVPNString(out, PeerInfo);
  return out;
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password) {
  KeyMethod2Record r;
  auto& c = r.Sources.Client;
  if (RAND_bytes(c.PreMaster.data(), 48) != 1 || RAND_bytes(c.Random1.data(), 32) != 1 ||
      RAND_bytes(c.Random2.data(), 32) != 1)
    return Fail(Error::New("crypto/rand: random source failed"));
  r.Options = std::move(options);
  r.PeerInfo = std::move(peerInfo);
  r.Username = std::move(username);
  r.Password = std::move(password);
  return r;
}

// The server sends no pre-master secret, so its fixed part is 5 + 32 + 32 = 69 bytes and the
// strings start there.
Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b) {
  if (b.size() < 69) return Fail(Error::New("key method 2 packet too short"));
  if (b[0] || b[1] || b[2] || b[3]) return Fail(Error::New("invalid key method 2 prefix"));
  // Only the low four bits name the method, so 0x12 passes as well.
  if ((b[4] & 0x0F) != 2) return Fail(Errorf("unsupported key method %d", static_cast<int>(b[4])));
  KeyMethod2Record r;
  std::copy_n(b.begin() + 5, 32, r.Sources.Server.Random1.begin());
  std::copy_n(b.begin() + 37, 32, r.Sources.Server.Random2.begin());
  auto opt = readOpenVPNString(b, 69);
  if (!opt) return Fail(Errorf("read options: %w", opt.error()));
  r.Options = std::move(opt->first);
  size_t off = opt->second;
  std::string* rest[] = {&r.Username, &r.Password, &r.PeerInfo};
  // Unlike the options, these fields may be missing: the first one that cannot be read ends the
  // loop, and it and the later ones stay empty.
  for (auto* s : rest) {
    auto v = readOpenVPNString(b, off);
    if (!v) break;
    *s = std::move(v->first);
    off = v->second;
  }
  return r;
}

// The key size is given in bits, so AES-256-GCM yields "keysize 256". A proto other than "tcp" is
// written as UDPv4.
std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth) {
  std::string keysize = std::to_string(CipherKeyLengthBits(cipher));
  return "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto " + std::string(proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4") +
         ",cipher " + std::string(cipher) + ",auth " + std::string(auth) + ",keysize " + keysize +
         ",key-method 2,tls-client";
}

std::string PeerInfo(std::string_view cipher) {
  return "IV_VER=kestrovan-openvpn\nIV_PROTO=6\nIV_CIPHERS=" + std::string(cipher) + "\n";
}

// The P_hash expansion of TLS 1.0: a is chained by hashing itself, and each output block is the
// HMAC of a followed by the seed. For 48 bytes MD5 needs three blocks of 16; SHA1 makes three of
// 20 and the surplus is cut off.
std::vector<uint8_t> pHash(const char* digest, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                           size_t outLen) {
  const EVP_MD* md = std::string_view(digest) == "MD5" ? EVP_md5() : EVP_sha1();
  auto hmac = [&](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    std::vector<uint8_t> in(a.begin(), a.end());
    in.insert(in.end(), b.begin(), b.end());
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), in.data(), in.size(), out.data(), &n);
    out.resize(n);
    return out;
  };
  std::vector<uint8_t> out;
  auto a = hmac(seed, {});
  while (out.size() < outLen) {
    auto block = hmac(a, seed);
    out.insert(out.end(), block.begin(), block.end());
    a = hmac(a, {});
  }
  out.resize(outLen);
  return out;
}

// The TLS 1.0 PRF: the MD5 and SHA1 streams, each keyed with one half of the secret, are XORed
// together. A 48-byte secret splits into 24 and 24; with an odd length the halves share the middle
// byte.
std::vector<uint8_t> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                                std::span<const std::span<const uint8_t>> seeds, size_t outLen) {
  std::vector<uint8_t> seed(label.begin(), label.end());
  for (auto s : seeds) seed.insert(seed.end(), s.begin(), s.end());
  size_t half = (secret.size() + 1) / 2;
  auto s1 = secret.first(half);
  auto s2 = secret.last(half);
  auto md5 = pHash("MD5", s1, seed, outLen);
  auto sha = pHash("SHA1", s2, seed, outLen);
  for (size_t i = 0; i < outLen; i++) md5[i] ^= sha[i];
  OPENSSL_cleanse(sha.data(), sha.size());
  return md5;
}

// The order of the seeds matters, since both sides must hash the same bytes: client before server,
// with the session ids entering only the second step.
Result<KeyMaterial> DeriveClientKeyMaterial(int keyLen, const KeySource2& src, const SessionID& client,
                                            const SessionID& server) {
  if (keyLen != 16 && keyLen != 24 && keyLen != 32)
    return Fail(Errorf("unsupported data cipher key length %d", keyLen));
  const std::span<const uint8_t> ms[] = {src.Client.Random1, src.Server.Random1};
  auto master = openvpnPRF(src.Client.PreMaster, "OpenVPN master secret", ms, 48);
  const std::span<const uint8_t> ks[] = {src.Client.Random2, src.Server.Random2, client, server};
  auto block = openvpnPRF(master, "OpenVPN key expansion", ks, 256);
  KeyMaterial k;
  size_t n = static_cast<size_t>(keyLen);
  // The block holds four slots of 64 bytes: send cipher, send HMAC, receive cipher, receive HMAC.
  // A 16-byte cipher key takes bytes 0 to 15 and 128 to 143, and the rest of those slots is
  // unused. The HMAC slots are kept whole; DataChannel::New takes the part it needs.
  k.SendCipherKey.assign(block.begin(), block.begin() + n);
  k.SendHMACKey.assign(block.begin() + 64, block.begin() + 128);
  k.RecvCipherKey.assign(block.begin() + 128, block.begin() + 128 + n);
  k.RecvHMACKey.assign(block.begin() + 192, block.begin() + 256);
  OPENSSL_cleanse(master.data(), master.size());
  OPENSSL_cleanse(block.data(), block.size());
  return k;
}

}  // namespace vantorel::openvpn
