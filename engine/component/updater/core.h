#pragma once
// Replacing the running engine program with the newest published build. Nothing is installed
// unless the package carries a valid detached Ed25519 signature by the configured key.

#include <string>

#include "common/asio.h"
#include "common/error.h"

namespace vantorel::updater {

struct CoreUpdateSettings {
  // Where the release channels live ("https://host"); the channel paths are appended.
  std::string BaseURL;
  // The Ed25519 public key that signs packages: 32 bytes as hexadecimal or standard Base64.
  std::string PublicKey;
};
// Process-wide, set when a configuration is applied.
void SetCoreUpdateSettings(CoreUpdateSettings s);
CoreUpdateSettings GetCoreUpdateSettings();

// Downloads, checks and installs the newest build of the channel over exePath (a backup of the
// old program is kept in "kelm-backup" beside it). One update at a time.
Task<Result<void>> UpdateCore(std::string exePath, std::string channel, bool force);

// The decompressed package, when its detached signature verifies with the key (exposed for tests).
Result<std::string> VerifyAndUnpack(std::string_view package, std::string_view signature, std::string_view publicKey);

// Writes data as the file at path through a temporary file beside it and a rename, with the
// permission bits of `mode` less set-user-ID, set-group-ID and sticky bits.
Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace vantorel::updater
