#pragma once
// The mieru server's records: the `mieru` listener entry, its port bindings and its checks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <functional>
#include "common/error.h"
#include "common/utils/ranges.h"
#include "frame/options.h"

namespace vantorel::protocol::mieru {

struct MieruOption : frame::BaseOption, frame::InboundOption<MieruOption> {
  std::string Transport;
  std::map<std::string, std::string> Users;
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
};
VANTOREL_RECORD_DERIVED(MieruOption, (frame::BaseOption),
                        (Transport, R"(inbound:"transport")")(Users, R"(inbound:"users")")(
                            TrafficPattern,
                            R"(inbound:"traffic-pattern,omitempty")")(UserHintIsMandatory,
                                                                      R"(inbound:"user-hint-is-mandatory,omitempty")"))

// The mieru port bindings of the base's port ranges: one port, or "start-end" for a range.
struct MieruPortBinding {
  int Port = 0;
  std::string PortRange;
  std::string Protocol;  // "TCP" or "UDP"
};
// The mieru service's traffic-pattern check (decode, then validate), with its error texts.
using MieruPatternCheck = std::function<Result<void>(const std::string&)>;
// A pattern given without a check fails: "mieru traffic patterns: no decoder".
Result<void> ValidateMieruOption(const MieruOption& o, const MieruPatternCheck& checkPattern = {});
Result<std::vector<MieruPortBinding>> BuildMieruPortBindings(const MieruOption& o,
                                                             const utils::IntRanges<uint16_t>& ports,
                                                             const MieruPatternCheck& checkPattern = {});

}  // namespace vantorel::protocol::mieru
