#pragma once
// UUID makers: random (version 4), name-based (version 5), and the mapping of user ids that
// may or may not be written as UUIDs.

#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

namespace vantorel::utils {

// 16 bytes in the byte order of the standard text form.
using UUID = boost::uuids::uuid;

// A random UUID from the system's cryptographic random source.
UUID NewUUIDV4();
// The name-based UUID of the standard (SHA-1 over namespace bytes and name).
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The UUID a text spells (canonical, without hyphens, in braces or with the "urn:uuid:" prefix),
// else the version 5 UUID of the text under the all-zero namespace. Never fails.
UUID UUIDMap(std::string_view text);
// Parses the standard text forms listed for UUIDMap; false when the text is none of them.
bool ParseUUID(std::string_view text, UUID& out);
// Canonical lower-case text with hyphens.
std::string UUIDString(const UUID& u);

}  // namespace vantorel::utils
