#pragma once
// Record data in zone-file presentation form.

#include <cstdint>
#include <span>
#include <string>

namespace vantorel::dns {

// A record's data (wire form, names uncompressed) as the text after owner, TTL, class and type:
// "10 mail.example." for MX. Every type the codec has a mnemonic for has its own form; other
// types and malformed data get the generic form "\# <length> <HEX>".
std::string RDataText(uint16_t type, std::span<const uint8_t> data);

}  // namespace vantorel::dns
