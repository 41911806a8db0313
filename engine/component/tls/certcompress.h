#pragma once
// Certificate compression (RFC 8879): the algorithms the hello styles offer, and decompression of
// a server's CompressedCertificate into the Certificate message it stands for.

#include <cstdint>
#include <span>
#include <string>

#include "component/tls/wire.h"

namespace vantorel::tls {

inline constexpr uint16_t kCertCompressionZlib = 1;
inline constexpr uint16_t kCertCompressionBrotli = 2;

// Decompresses exactly `length` bytes; false (with the reason) for an algorithm the engine lacks,
// corrupt data or a length that does not match.
bool DecompressCertificate(uint16_t algorithm, std::span<const uint8_t> data, size_t length, Bytes& out,
                           std::string& why);

}  // namespace vantorel::tls
