#pragma once
// The table of ShadowsocksR protocol plug-ins by name (the plug-ins themselves: plugin.h).

#include <string_view>

#include "common/error.h"
#include "protocol/shadowsocksr/protocol/plugin.h"

namespace vantorel::ssr::protocol {

// "protocol %s not supported"; adds the plug-in's overhead to base.Overhead.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

}  // namespace vantorel::ssr::protocol
