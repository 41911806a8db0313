#pragma once
// The machine's network interfaces as the operating system lists them, unconverted: the table
// built on top (component/iface) decides what each entry means.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace vantorel::platform {

struct SystemAddress {
  std::vector<uint8_t> addr;  // 4 or 16 bytes; any other length is an entry of another kind
  std::vector<uint8_t> mask;  // empty for a bare address
};

struct SystemInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  uint32_t flags = 0;  // the system's IFF_* bits; IFF_UP is 1 everywhere we run
  std::vector<SystemAddress> addresses;
};

// Every interface, in the system's order, each with its addresses in the system's order.
Result<std::vector<SystemInterface>> ListInterfaces();

}  // namespace vantorel::platform
