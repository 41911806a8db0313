#pragma once
// BLAKE3 (hash and key derivation), which no Debian crypto library offers: a portable,
// single-threaded implementation of the published specification. Shadowsocks 2022 derives its
// session keys and hashes identity keys with it; other protocols derive keys and hash tokens.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel::crypto {

class Blake3 {
 public:
  Blake3();  // plain hash
  // Key derivation: the context string, then Update with the key material.
  static Blake3 DeriveKey(std::string_view context);
  void Update(std::span<const std::byte> in);
  // Any output length (extendable output).
  void Finalize(std::span<std::byte> out) const;

 private:
  Blake3(const uint32_t key[8], uint32_t flags);
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64] = {};
    uint32_t blockLen = 0;
    uint32_t blocksCompressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return size_t(blocksCompressed) * 64 + blockLen; }
  };
  void resetChunk(uint64_t counter);
  void chunkUpdate(const uint8_t* p, size_t n);
  void pushChunkCV(const uint32_t cv[8], uint64_t totalChunks);

  uint32_t key_[8];
  uint32_t flags_;
  Chunk chunk_;
  uint32_t stack_[54][8];
  size_t stackLen_ = 0;
};

// BLAKE3 derive_key(context, material) into out.
void Blake3DeriveKey(std::string_view context, std::span<const std::byte> material, std::span<std::byte> out);

}  // namespace vantorel::crypto
