#pragma once
// Datagram obfuscation of Hysteria: the pass-through obfuscator and XPlus (a random 16-byte salt,
// then the payload XORed with SHA-256(key || salt)). Both are safe to use from several tasks.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantorel::hysteria::obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // The bytes written to out; 0: the input is not a valid packet. `out` may be `in` itself or
  // start before it (decoding moves bytes forward only).
  virtual size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
  // The bytes written to out (the input's length plus the obfuscator's overhead at most).
  virtual size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
  // Bytes the obfuscated form adds to a payload.
  virtual size_t Overhead() const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Overhead() const override { return 0; }
};

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  explicit XPlusObfuscator(std::vector<std::byte> key);
  explicit XPlusObfuscator(std::string_view key);
  ~XPlusObfuscator() override;
  XPlusObfuscator(const XPlusObfuscator&) = delete;
  XPlusObfuscator& operator=(const XPlusObfuscator&) = delete;

  size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Overhead() const override { return kSaltLen; }

  const std::vector<std::byte> Key;
};

}  // namespace vantorel::hysteria::obfs
