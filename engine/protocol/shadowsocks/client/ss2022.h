#pragma once
// The 2022 edition of the method set (BLAKE3-derived session keys, timestamped headers,
// replay-checked salts, UDP sessions).

#include <string_view>

#include "protocol/shadowsocks/client/method.h"

namespace vantorel::shadowsocks::client {

bool Is2022Method(std::string_view name);
Result<MethodPtr> New2022Method(std::string_view name, std::string_view password, TimeFunc now);

}  // namespace vantorel::shadowsocks::client
