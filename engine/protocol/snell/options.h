#pragma once
// The Snell server's records: the `snell` listener entry and the settings the server runs with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::snell::server {

struct SnellObfsOption {
  std::string Mode, Host;
};
VANTOREL_RECORD(SnellObfsOption, (Mode, R"(inbound:"mode")")(Host, R"(inbound:"host")"))

struct SnellOption : frame::BaseOption, frame::InboundOption<SnellOption> {
  std::string Psk;
  int64_t Version = 0;
  bool UDP = true;
  std::optional<SnellObfsOption> ObfsOpts;
};
VANTOREL_RECORD_DERIVED(SnellOption, (frame::BaseOption),
                        (Psk, R"(inbound:"psk")")(Version, R"(inbound:"version,omitempty")")(
                            UDP, R"(inbound:"udp,omitempty")")(ObfsOpts, R"(inbound:"obfs-opts,omitempty")"))

// The Snell server's settings (no Enable: the kind has none); its JSON keys are the field names.
struct SnellServer {
  std::string Listen;
  std::string Psk;
  int64_t Version = 0;
  bool UDP = false;
  std::string ObfsMode;
  std::string ObfsHost;  // kept for Config; the server does not use it
};
VANTOREL_RECORD(SnellServer, (Listen, R"(json:"Listen")")(Psk, R"(json:"Psk")")(Version, R"(json:"Version")")(
                                 UDP, R"(json:"UDP")")(ObfsMode, R"(json:"ObfsMode")")(ObfsHost, R"(json:"ObfsHost")"))

// The settings of a named `snell` listener; the version as given (the constructor has turned 0
// into 4).
SnellServer SnellServerOf(const SnellOption& o, const std::string& listen);

}  // namespace vantorel::snell::server
