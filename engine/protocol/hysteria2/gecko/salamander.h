#pragma once
// Salamander: every datagram on the wire is an 8-byte random salt followed by the packet combined
// by exclusive-or with BLAKE2b-256(password || salt), the 32-byte mask repeated. A datagram too
// short to hold a salt is dropped on reading.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/net/conn.h"

namespace vantorel::hysteria2 {

inline constexpr size_t kSalamanderSaltLen = 8;

// The keyed mask of one password; masks of one salt at a time. Immutable after construction, so
// one instance serves reads and writes from any thread.
class SalamanderObfuscator {
 public:
  explicit SalamanderObfuscator(std::span<const std::byte> password);
  ~SalamanderObfuscator();
  SalamanderObfuscator(const SalamanderObfuscator&) = delete;
  SalamanderObfuscator& operator=(const SalamanderObfuscator&) = delete;

  // out = salt || in ^ mask with a fresh random salt; out must hold in.size() + 8 bytes. Returns
  // the count written.
  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const;
  // Removes the salt and mask from a datagram in place: the packet is data[8..] afterwards. False
  // when the datagram is shorter than the salt.
  bool Deobfuscate(std::span<std::byte> datagram) const;
  // The 32-byte mask of a salt.
  void Mask(std::span<const std::byte, kSalamanderSaltLen> salt, std::span<std::byte, 32> mask) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Wraps pc in Salamander keyed with password.
net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr pc, std::span<const std::byte> password);

}  // namespace vantorel::hysteria2
