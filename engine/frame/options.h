#pragma once
// The option records every named listener and protocol server shares: the base keys of a
// `listeners:` entry (name, listen, port, rule, proxy), users, the REALITY and multiplexer keys,
// and the settings records they become. Two option records are equal when they are of one kind
// and every field is equal, so changing an entry's type re-creates its listener.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/marshal.h"
#include "common/structure/record.h"
#include "constant/listener.h"
#include "frame/reality_config.h"

namespace vantorel::frame {

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
};
VANTOREL_RECORD(BaseOption,
                (NameStr, R"(inbound:"name")")(Listen, R"(inbound:"listen,omitempty")")(Port,
                                                                                        R"(inbound:"port,omitempty")")(
                    SpecialRules, R"(inbound:"rule,omitempty")")(SpecialProxy, R"(inbound:"proxy,omitempty")"))

struct AuthUser {
  std::string Username;
  std::string Password;
};
VANTOREL_RECORD(AuthUser, (Username, R"(inbound:"username")")(Password, R"(inbound:"password")"))

// Absent, empty and filled differ (the local listeners' user stores tell them apart).
using AuthUsers = std::optional<std::vector<AuthUser>>;

struct RealityLimitFallbackOption {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};
VANTOREL_RECORD(RealityLimitFallbackOption,
                (AfterBytes, R"(inbound:"after-bytes,omitempty")")(BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")")(
                    BurstBytesPerSec, R"(inbound:"burst-bytes-per-sec,omitempty")"))

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  std::optional<RealityLimitFallbackOption> LimitFallbackUpload;
  std::optional<RealityLimitFallbackOption> LimitFallbackDownload;
};
VANTOREL_RECORD(RealityConfig,
                (Dest, R"(inbound:"dest")")(PrivateKey, R"(inbound:"private-key")")(ShortID, R"(inbound:"short-id")")(
                    ServerNames, R"(inbound:"server-names")")(MaxTimeDifference,
                                                              R"(inbound:"max-time-difference,omitempty")")(
                    Proxy, R"(inbound:"proxy,omitempty")")(LimitFallbackUpload,
                                                           R"(inbound:"limit-fallback-upload,omitempty")")(
                    LimitFallbackDownload, R"(inbound:"limit-fallback-download,omitempty")"))

// Equal and Name for every kind's record.
template <class Self>
struct InboundOption : constant::InboundConfig {
  bool Equal(const constant::InboundConfig& other) const override {
    auto* o = dynamic_cast<const Self*>(&other);
    if (o == nullptr) return false;
    return structure::JSONString(static_cast<const Self&>(*this)) == structure::JSONString(*o);
  }
  std::string Name() const override { return static_cast<const Self&>(*this).NameStr; }
};

struct BrutalOptionRecord {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
VANTOREL_RECORD(BrutalOptionRecord, (Enabled, R"(inbound:"enabled,omitempty")")(Up, R"(inbound:"up,omitempty")")(
                                        Down, R"(inbound:"down,omitempty")"))

struct MuxOptionRecord {
  bool Padding = false;
  BrutalOptionRecord Brutal;
};
VANTOREL_RECORD(MuxOptionRecord, (Padding, R"(inbound:"padding,omitempty")")(Brutal, R"(inbound:"brutal,omitempty")"))

// The addresses of a Listen text, split at every ",".
inline std::vector<std::string> SplitListen(const std::string& listen) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto p = listen.find(',', start);
    out.push_back(listen.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// The settings records a server runs with. Their JSON form is what a server's Config gives:
// passwords and keys are written there, so that text is only compared, never logged or served.
struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
VANTOREL_RECORD(BrutalOption, (Enabled, R"(json:"enabled")")(Up, R"(json:"up")")(Down, R"(json:"down")"))

struct MuxServerOption {
  bool Padding = false;
  BrutalOption Brutal;
};
VANTOREL_RECORD(MuxServerOption, (Padding, R"(json:"padding")")(Brutal, R"(json:"brutal")"))

// The server-side REALITY settings of a `reality-config` entry (all empty when absent).
RealityServerConfig RealityServerConfigOf(const std::optional<RealityConfig>& r);
// The multiplexer settings of a `mux-option` entry.
MuxServerOption MuxServerOptionOf(const MuxOptionRecord& m);

}  // namespace vantorel::frame
