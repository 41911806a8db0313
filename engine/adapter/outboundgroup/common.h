#pragma once
// The keys every proxy-group entry shares, and the engine-wide default test URL.

#include <string>
#include <vector>

#include "common/structure/structure.h"

namespace vantorel::outboundgroup {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;     // seconds
  int64_t TestTimeout = 0;  // milliseconds; 0 reads as 5000
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
};
VANTOREL_RECORD(
    GroupCommonOption,
    (Name, R"(group:"name,omitempty")")(Type, R"(group:"type,omitempty")")(Proxies, R"(group:"proxies,omitempty")")(
        Use, R"(group:"use,omitempty")")(URL, R"(group:"url,omitempty")")(Interval, R"(group:"interval,omitempty")")(
        TestTimeout, R"(group:"timeout,omitempty")")(MaxFailedTimes, R"(group:"max-failed-times,omitempty")")(
        Lazy, R"(group:"lazy,omitempty")")(DisableUDP, R"(group:"disable-udp,omitempty")")(
        Filter, R"(group:"filter,omitempty")")(ExcludeFilter, R"(group:"exclude-filter,omitempty")")(
        ExcludeType, R"(group:"exclude-type,omitempty")")(ExpectedStatus, R"(group:"expected-status,omitempty")")(
        IncludeAll, R"(group:"include-all,omitempty")")(IncludeAllProxies, R"(group:"include-all-proxies,omitempty")")(
        IncludeAllProviders,
        R"(group:"include-all-providers,omitempty")")(Hidden,
                                                      R"(group:"hidden,omitempty")")(Icon, R"(group:"icon,omitempty")"))

// The option decoder of group entries: tag "group", weakly typed, no key rewriting.
const structure::Decoder& GroupDecoder();

// The engine-wide test URL of groups and providers that name none (the profile's setting, which
// the bridge program may replace).
std::string DefaultTestURL();

}  // namespace vantorel::outboundgroup
