// OpenVPN data packets decrypted under a fixed key; the first byte chooses the cipher and digest.
// A second pass seals the input as a packet first, so that its plaintext checks are reached.
#include <cstdint>
#include <memory>

#include "protocol/openvpn/data.h"

using namespace vantorel::openvpn;

namespace {

KeyMaterial keys(bool reverse) {
  KeyMaterial k;
  std::vector<uint8_t> a(64), b(64);
  for (size_t i = 0; i < 64; i++) a[i] = static_cast<uint8_t>(i), b[i] = static_cast<uint8_t>(200 - i);
  k.SendCipherKey = reverse ? b : a;
  k.SendHMACKey = reverse ? a : b;
  k.RecvCipherKey = reverse ? a : b;
  k.RecvHMACKey = reverse ? b : a;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* ciphers[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-POLY1305",
                                  "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
  static const char* auths[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
  const char* cipher = ciphers[(data[0] & 7) % 7];
  const char* auth = auths[(data[0] >> 3) % 5];
  int len = CipherKeyLength(cipher);
  auto cut = [len](KeyMaterial k) {
    k.SendCipherKey.resize(static_cast<size_t>(len));
    k.RecvCipherKey.resize(static_cast<size_t>(len));
    return k;
  };
  auto rx = DataChannel::New(cut(keys(false)), cipher, auth, kNoPeerID);
  auto tx = DataChannel::New(cut(keys(true)), cipher, auth, (data[0] & 0x80) ? 7 : kNoPeerID);
  if (!rx || !tx) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  (void)(*rx)->Decrypt(in);
  if (auto sealed = (*tx)->Encrypt(in)) (void)(*rx)->Decrypt(*sealed);
  return 0;
}
