#pragma once
// The server-side REALITY settings (`reality-config`) that protocol servers and the local
// listeners' TLS front share.

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::listener {

// Byte limits on a REALITY fallback connection.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  bool operator==(const RealityLimitFallback&) const = default;
};

// Server-side REALITY settings; enabled when PrivateKey is not empty.
struct RealityServerConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};

}  // namespace vantorel::listener
