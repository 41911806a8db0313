#pragma once
// Key derivation of the classic Shadowsocks methods: the password-to-key MD5 chain, and the
// per-direction subkey of the AEAD framing (HKDF-SHA1 with info "ss-subkey").

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace vantorel::shadowsocks::crypto {

// OpenSSL's EVP_BytesToKey with MD5, no salt, one round: D1 = MD5(p), Dn = MD5(Dn-1 || p), the
// blocks concatenated and cut to `size` bytes. An empty password is allowed.
std::vector<std::byte> Kdf(std::string_view password, size_t size);

// HKDF-SHA1 (RFC 5869) of psk with salt and info "ss-subkey", out.size() bytes.
void HkdfSHA1(std::span<const std::byte> psk, std::span<const std::byte> salt, std::span<std::byte> out);
// The same with any info; out.size() at most 255 * 20 bytes.
void HkdfSHA1(std::span<const std::byte> psk, std::span<const std::byte> salt, std::span<const std::byte> info,
              std::span<std::byte> out);

// `n` bytes from the system's secure random source.
void RandomBytes(std::span<std::byte> out);

}  // namespace vantorel::shadowsocks::crypto
