#pragma once
// Small callables through which a listener fills the fields of a new connection's metadata that
// only it knows: its name, the authenticated user, its sub-rules and its fixed proxy.

#include <functional>
#include <string>
#include <vector>

#include "common/netip.h"
#include "constant/metadata.h"

namespace vantorel::inbound {

// Changes one new metadata record in place.
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

// Calls each addition in order; a later one overwrites what an earlier one set.
void ApplyAdditions(constant::Metadata& metadata, const Additions& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// Sets the destination from the address; a failure is ignored.
Addition WithDstAddr(NetAddr addr);
// Sets SrcIP and SrcPort from the address; nothing changes when it cannot be read.
Addition WithSrcAddr(NetAddr addr);
// Sets InIP and InPort from the address; nothing changes when it cannot be read.
Addition WithInAddr(NetAddr addr);
// Does nothing (a slot a listener fills later).
Addition Placeholder();

// The same steps, applied at once (the constructors use these to avoid building callables).
void SetSrcAddr(constant::Metadata& metadata, const NetAddr& addr);
void SetInAddr(constant::Metadata& metadata, const NetAddr& addr);

}  // namespace vantorel::inbound
