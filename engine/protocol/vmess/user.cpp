/*
 * Turns a configured user text into a 16-byte id and derives MD5 keys from it. UserId comes first;
 * CmdKey and AlterKey both take its result, and AlterKey also accepts its own.
 */
#include "protocol/vmess/user.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/utils/uuid.h"

namespace vantorel::vmess {

Bytes16 UserId(std::string_view text) {
  auto u = utils::UUIDMap(text);
  Bytes16 out;
  std::memcpy(out.data(), u.data, out.size());
  return out;
}

Bytes16 CmdKey(const Bytes16& id) { return Md5({id, AsBytes("c48619fe-8f02-49e0-b9e9-edf763e17e21")}); }

Bytes16 AlterKey(const Bytes16& id) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  EVP_DigestUpdate(c, id.data(), id.size());
  // 36 is the length of the text without its terminating null, which must stay out of the digest.
  EVP_DigestUpdate(c, "16167dc8-16b6-4e6d-b8bb-65dd68113a81", 36);
  Bytes16 out;
  // The running state goes on after each digest, so each round digests a copy.
  for (;;) {
    EVP_MD_CTX* snap = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(snap, c);
    unsigned n = 0;
    EVP_DigestFinal_ex(snap, reinterpret_cast<unsigned char*>(out.data()), &n);
    EVP_MD_CTX_free(snap);
    if (out != id) break;
    EVP_DigestUpdate(c, "533eff8a-4113-4b10-b5ce-0f5d76b98cd2", 36);
  }
  EVP_MD_CTX_free(c);
  return out;
}

}  // namespace vantorel::vmess
