#pragma once
// ECH server keys: the "ECH KEYS" PEM format (entries of a private key and its ECHConfig), and
// installing them into a TLS server configuration from PEM text or from a watched file.

#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/tls/server.h"

namespace vantorel::ech {

// The body of an "ECH KEYS" block: entries of a 16-bit length and a private key, then a 16-bit
// length and an ECHConfig, up to the end.
Result<std::vector<tls::ECHServerKey>> UnmarshalECHKeys(std::span<const uint8_t> raw);
// Exactly one "ECH KEYS" PEM block and nothing after it.
Result<std::vector<tls::ECHServerKey>> ReadECHKeysPEM(std::string_view text);
// The key file format: one "ECH KEYS" block of these keys.
std::string MarshalECHKeysPEM(const std::vector<tls::ECHServerKey>& keys);

// Installs the keys of text into config: PEM text, or else a file path (resolved against the home
// directory and allowed only in the safe directories), which is then watched and reloaded; a
// reload that fails keeps the keys in use. Empty text: nothing changes.
Result<void> LoadECHKey(std::string_view text, tls::ServerConfig& config);

}  // namespace vantorel::ech
