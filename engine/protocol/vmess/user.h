#pragma once
// A VMess user: its 16-byte id and the keys derived from it.

#include <string_view>

#include "protocol/vmess/crypto.h"

namespace vantorel::vmess {

// The id a configured text names: the UUID it spells, else the version-5 UUID of the text under
// the all-zero namespace.
Bytes16 UserId(std::string_view text);
// MD5(id || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Bytes16 CmdKey(const Bytes16& id);
// The legacy form's key: MD5 over the id and a fixed text, fed more text until it differs from
// the id. Applied to its own result it gives the next alternative id.
Bytes16 AlterKey(const Bytes16& id);

}  // namespace vantorel::vmess
