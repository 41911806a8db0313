#pragma once
// Server name of a TLS ClientHello.

#include <cstddef>
#include <span>
#include <string>

#include "common/error.h"

namespace vantorel::sniffer {

// The server name of the first TLS record. A record longer than the data fails with
// NeedAtLeastData (record length + 5).
Result<std::string> SniffTLS(std::span<const std::byte> data);
// The server name of a handshake message (type, 3-byte length, body). The QUIC sniffer uses it
// on the reassembled CRYPTO stream.
Result<std::string> ReadClientHello(std::span<const std::byte> m);

}  // namespace vantorel::sniffer
