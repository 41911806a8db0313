#pragma once
// Pieces of the Sudoku handshake that the early handshake (early.cpp) builds on as well: the
// X25519 pair, the obfuscation layers of each role, the clock check and the table hint.

#include <openssl/evp.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "protocol/sudoku/handshake.h"

namespace vantorel::sudoku::internal {

// An X25519 key pair of OpenSSL.
struct X25519Key {
  EVP_PKEY* key = nullptr;
  X25519Key() = default;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  ~X25519Key() { EVP_PKEY_free(key); }
  Result<std::array<std::byte, 32>> Generate() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    bool ok = c && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_keygen(c, &key) == 1;
    EVP_PKEY_CTX_free(c);
    if (!ok) return Fail(Error::New("x25519 key generation failed"));
    std::array<std::byte, 32> pub{};
    size_t n = 32;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32) {
      return Fail(Error::New("x25519 public key export failed"));
    }
    return pub;
  }
  // The shared secret with peer; "ecdh" failures for a refused result (all zero).
  Result<std::array<std::byte, 32>> Derive(std::span<const std::byte> peer) {
    if (peer.size() != 32) return Fail(Errorf("parse peer pub: %w", Error::New("invalid public key length")));
    EVP_PKEY* p =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(peer.data()), 32);
    if (!p) return Fail(Errorf("parse peer pub: %w", Error::New("invalid public key")));
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    std::array<std::byte, 32> s{};
    size_t n = 32;
    bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, p) == 1 &&
              EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(s.data()), &n) == 1 && n == 32;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(p);
    if (!ok) return Fail(Errorf("ecdh: %w", Error::New("bad X25519 remote ECDH key")));
    return s;
  }
};

struct ObfsLayer {
  net::ConnPtr conn;                 // what the record layer runs over
  std::shared_ptr<ObfsConn> uplink;  // the server's recording reader
  std::shared_ptr<DirectionalConn> directional;
};

net::ConnPtr downlinkStream(net::ConnPtr over, const TablePtr& owner, const Table* table, const ProtocolConfig& cfg);
// Only PaddingMin, PaddingMax and EnablePureDownlink of the configuration are read.
ObfsLayer buildClientObfs(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table);
ObfsLayer buildServerObfs(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table, bool record);
// "time skew/replay" beyond 60 s either way.
Result<void> checkSkew(int64_t ts);
Result<TablePtr> resolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& tables,
                                         const KIPClientHello& hello);
std::string hexOf(std::span<const std::byte> b);
int64_t nowUnix();

}  // namespace vantorel::sudoku::internal
