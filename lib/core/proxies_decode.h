#pragma once
// The getProxies reply (an object from every proxy and group name to its record) turned into the
// group list: "GLOBAL" first, then the groups in the order of GLOBAL's members, each group's
// member names replaced by the members' own records. Runs on a worker: touches nothing shared.
#include <string_view>

#include <vector>

#include "model/exchange_records.h"

namespace vantorel::app::core {

// The groups in order; an empty text, null or {} give none. Fails (TypeError, FormatError,
// ArgumentError) when the text is not such an object, "GLOBAL" is missing, or a group or member
// record is not well formed.
std::vector<Group> decodeProxies(std::string_view text);

}  // namespace vantorel::app::core
