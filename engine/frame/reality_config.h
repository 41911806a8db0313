#pragma once
// The server-side REALITY settings (`reality-config`) that protocol servers and the local
// listeners' TLS front share.

#include <cstdint>
#include <string>
#include <vector>

#include "common/structure/record.h"

namespace vantorel::frame {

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

// The written form of the REALITY settings a server record carries.
VANTOREL_RECORD(RealityLimitFallback, (AfterBytes, R"(json:"after-bytes")")(BytesPerSec, R"(json:"bytes-per-sec")")(
                                          BurstBytesPerSec, R"(json:"burst-bytes-per-sec")"))
VANTOREL_RECORD(RealityServerConfig,
                (Dest, R"(json:"dest")")(PrivateKey, R"(json:"private-key")")(ShortID, R"(json:"short-id")")(
                    ServerNames, R"(json:"server-names")")(MaxTimeDifference, R"(json:"max-time-difference")")(
                    Proxy, R"(json:"proxy")")(LimitFallbackUpload,
                                              R"(json:"limit-fallback-upload")")(LimitFallbackDownload,
                                                                                 R"(json:"limit-fallback-download")"))

}  // namespace vantorel::frame
