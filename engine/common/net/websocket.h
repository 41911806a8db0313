#pragma once
// WebSocket payload masking and the handshake's accept value (RFC 6455).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantorel::net {

// XORs data[i] with byte (i mod 4) of key, byte 0 being the key's least significant byte (read
// the frame's 4 masking-key bytes as a little-endian number). Masking twice restores the data.
void MaskWebSocket(uint32_t key, std::span<std::byte> data);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: base64 of SHA-1 over the key's first
// 24 bytes (zero-padded when shorter) followed by the protocol GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace vantorel::net
