#pragma once
// The ECHConfigList wire format: the parser reports which field of an entry is malformed. The DNS
// code uses it to show an HTTPS record's ECH parameter; the TLS client picks its configuration
// from the entries.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::tls {

using Bytes = std::vector<uint8_t>;

// The configuration version this engine speaks.
inline constexpr uint16_t kECHVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  Bytes Data;
};

struct ECHConfig {
  Bytes raw;  // the whole entry: 4-byte header and the declared contents
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  Bytes PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  Bytes PublicName;
  std::vector<ECHExtension> Extensions;
};

// "tls: malformed ECHConfig, invalid <field> field", or "tls: malformed ECHConfig" for no field.
Error EchConfigErr(std::string_view field);

// Entries of versions other than kECHVersion are skipped.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);
// One entry from the start of data; skip is set (and the record empty) for another version.
Result<ECHConfig> ParseECHConfig(std::span<const uint8_t> data, bool& skip);

}  // namespace vantorel::tls
