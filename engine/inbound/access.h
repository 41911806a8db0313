#pragma once
// Which clients the local proxy listeners serve, and which of them may skip authentication.
// The three prefix lists are replaced whole by configuration application while accept tasks read
// them, so each is an immutable list behind an atomically swapped reference. All are empty at
// start: until the first configuration, no client passes the allow check.

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/iface/iface.h"

namespace vantorel::inbound {

using Prefix = iface::Prefix;
using PrefixList = std::vector<Prefix>;

// "10.0.0.0/8", "::/0"; an address without a length is a single host.
Result<Prefix> ParsePrefix(std::string_view text);

// `skip-auth-prefixes`, `lan-allowed-ips`, `lan-disallowed-ips`.
void SetSkipAuthPrefixes(PrefixList prefixes);
void SetAllowedIPs(PrefixList prefixes);
void SetDisAllowedIPs(PrefixList prefixes);
std::shared_ptr<const PrefixList> SkipAuthPrefixes();
std::shared_ptr<const PrefixList> AllowedIPs();
std::shared_ptr<const PrefixList> DisAllowedIPs();

// True when the client's IP lies in a skip-auth prefix. False for an address without an IP.
bool SkipAuthRemoteAddr(const NetAddr& addr);
// True when the client may connect: its IP lies in an allowed prefix and in no disallowed one.
// False for an address without an IP (a unix-domain peer, for instance).
bool IsRemoteAddrAllowed(const NetAddr& addr);

// Whether any prefix of the list holds the IP (unmapped, zone dropped; a prefix in the IPv4-mapped
// form holds the IPv4 addresses it maps); false for an empty list or an invalid IP.
bool PrefixesContain(const PrefixList& prefixes, const IPAddr& ip);

}  // namespace vantorel::inbound
