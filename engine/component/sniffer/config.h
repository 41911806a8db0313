#pragma once
// Per-protocol sniffing settings from the configuration's sniffer section.

#include <cstdint>

#include "common/utils/ranges.h"

namespace vantorel::sniffer {

struct SnifferConfig {
  // Route and dial by the sniffed name instead of the original destination.
  bool OverrideDest = false;
  // Destination ports to sniff; empty means the sniffer's default port.
  utils::IntRanges<uint16_t> Ports;
};

}  // namespace vantorel::sniffer
