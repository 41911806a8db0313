/*
 * Holds the plain data that an inbound entry is read into, with tables that tie members to keys. A
 * kind's record joins two bases: BaseOption for the shared keys, and InboundOption for the
 * comparison and name that constant::InboundConfig asks for. The constructors declared in
 * inbound.h take these records by shared pointer, and Base::New may fill in the listen address in
 * place. Values are not checked here; the code that consumes them parses addresses, ports and user
 * lists. A new setting needs both a member and a table entry, since C++ cannot list members by
 * itself.
 */
#pragma once
// Option records of the named local listeners (`listeners` entries of kind http, socks, mixed,
// redir, tproxy, tunnel and tun). Two records are equal when they are of the same kind and every field
// is equal, so changing an entry's type re-creates its listener.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/marshal.h"
#include "common/structure/record.h"
#include "constant/listener.h"

namespace vantorel::listener::inbound {

// The kinds inherit this beside InboundOption, so a constructor can hand just this part of its
// record to Base::New, which takes it by non-const reference because it may write to it.
struct BaseOption {
  // The suffix matters: the kinds also inherit a method called Name from InboundOption, and a
  // member called Name here would make that lookup ambiguous in them.
  std::string NameStr;
  // Host names do not fit here, because Base::New reads the text as an IP literal.
  std::string Listen;
  // Kept as text because ParsePorts accepts a list with ranges and not just one number. Since
  // Equal compares the stored text, a different spelling of the same ports counts as a change.
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
};
// The key in the tag is what a configuration entry uses, so renaming a member is harmless to users
// while changing a tag breaks their files. The mark omitempty stands on keys that an entry may
// leave out; here only the name lacks it.
VANTOREL_RECORD(BaseOption, (NameStr, R"(inbound:"name")")(Listen, R"(inbound:"listen,omitempty")")(
                                Port, R"(inbound:"port,omitempty")")(SpecialRules, R"(inbound:"rule,omitempty")")(
                                SpecialProxy, R"(inbound:"proxy,omitempty")"))

struct AuthUser {
  // Both keys of a user lack omitempty, unlike the list of users itself, which may be left out of
  // an entry.
  std::string Username;
  std::string Password;
};
VANTOREL_RECORD(AuthUser, (Username, R"(inbound:"username")")(Password, R"(inbound:"password")"))

// Absent, empty and filled differ (see GetAuthStore).
using AuthUsers = std::optional<std::vector<AuthUser>>;

// Used twice by RealityConfig, once per direction, so an upload limit and a download limit are set
// independently. The three numbers start at 0, and a key left out of the entry therefore looks the
// same as an explicit 0.
struct RealityLimitFallbackOption {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};
VANTOREL_RECORD(RealityLimitFallbackOption,
                (AfterBytes, R"(inbound:"after-bytes,omitempty")")(BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")")(
                    BurstBytesPerSec, R"(inbound:"burst-bytes-per-sec,omitempty")"))

struct RealityConfig {
  // The four members tagged without omitempty are this one, the private key, the short IDs and the
  // server names. The remaining keys of the block may be left out.
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  // Signed and starting at 0; an entry that omits the key cannot be told apart from one that sets
  // 0.
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  // Optional, so a missing limit block stays distinct from a block whose numbers are all 0. The
  // same holds for the download direction.
  std::optional<RealityLimitFallbackOption> LimitFallbackUpload;
  std::optional<RealityLimitFallbackOption> LimitFallbackDownload;
};
VANTOREL_RECORD(RealityConfig,
                (Dest, R"(inbound:"dest")")(PrivateKey, R"(inbound:"private-key")")(ShortID, R"(inbound:"short-id")")(
                    ServerNames, R"(inbound:"server-names")")(MaxTimeDifference,
                                                              R"(inbound:"max-time-difference,omitempty")")(
                    Proxy, R"(inbound:"proxy,omitempty")")(LimitFallbackUpload,
                                                           R"(inbound:"limit-fallback-upload,omitempty")")(
                    LimitFallbackDownload, R"(inbound:"limit-fallback-download,omitempty")"))

// Equal and Name for every kind's record.
template <class Self>
struct InboundOption : constant::InboundConfig {
  // Compares the serialised text of both records, so a kind needs no comparison of its own and a
  // member missing from its record table would not take part. The order inside lists counts: the
  // same two users listed the other way round make the records unequal.
  bool Equal(const constant::InboundConfig& other) const override {
    // The pointer form of dynamic_cast gives null for another kind instead of throwing. This step
    // is what separates kinds with identical keys: a socks and a mixed record with the same values
    // could serialise to the same text, yet they must not be equal.
    auto* o = dynamic_cast<const Self*>(&other);
    if (o == nullptr) return false;
    // The static_cast down to Self is valid only while a record passes itself as the template
    // argument, as in HTTPOption : InboundOption<HTTPOption>. Naming another kind there would
    // compile in some cases and read the wrong type.
    return structure::JSONString(static_cast<const Self&>(*this)) == structure::JSONString(*o);
  }
  // Reads the member that Self inherits from BaseOption, so a kind using this template must also
  // derive from BaseOption.
  std::string Name() const override { return static_cast<const Self&>(*this).NameStr; }
};

struct HTTPOption : BaseOption, InboundOption<HTTPOption> {
  // Has to stay optional: with a plain vector, an entry without the key and one with an empty list
  // would look alike, and GetAuthStore could no longer choose different stores for them.
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // When the block is absent, RealityServerConfigOf turns it into settings that are all empty, so
  // the consumer needs no separate test for a missing block.
  std::optional<RealityConfig> RealityCfg;
};
// BaseOption is named as the parent table, which brings in the shared keys; only the kind's own
// members are listed here.
VANTOREL_RECORD_DERIVED(HTTPOption, (BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")"))

// socks and mixed share their keys.
struct SocksOption : BaseOption, InboundOption<SocksOption> {
  AuthUsers Users;
  // Starts as true, so an entry that leaves out the key keeps UDP on and has to say false to turn
  // it off.
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<RealityConfig> RealityCfg;
};
VANTOREL_RECORD_DERIVED(SocksOption, (BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(UDP, R"(inbound:"udp,omitempty")")(
                            Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")"))

struct MixedOption : BaseOption, InboundOption<MixedOption> {
  // From here on the members match those of SocksOption one for one. A key added to one of the two
  // records has to be added to the other, in the member list and in the table, to keep them alike.
  AuthUsers Users;
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<RealityConfig> RealityCfg;
};
VANTOREL_RECORD_DERIVED(MixedOption, (BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(UDP, R"(inbound:"udp,omitempty")")(
                            Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")"))

struct RedirOption : BaseOption, InboundOption<RedirOption> {
  // The "-" in both tags is the usual mark for a member to skip, so it is not a key users can set
  // and does not influence Equal.
  bool unused_ = false;  // the kind has no keys of its own
};
VANTOREL_RECORD_DERIVED(RedirOption, (BaseOption), (unused_, R"(inbound:"-" json:"-")"))

struct TProxyOption : BaseOption, InboundOption<TProxyOption> {
  // On unless the entry turns it off, as for socks and mixed.
  bool UDP = true;
};
VANTOREL_RECORD_DERIVED(TProxyOption, (BaseOption), (UDP, R"(inbound:"udp,omitempty")"))

struct TunnelOption : BaseOption, InboundOption<TunnelOption> {
  // A list, so one tunnel can name more than one network for the same target. Neither key of this
  // kind carries omitempty.
  std::vector<std::string> Network;
  std::string Target;
};
VANTOREL_RECORD_DERIVED(TunnelOption, (BaseOption),
                        (Network, R"(inbound:"network")")(Target, R"(inbound:"target")"))

// The `tun` kind: the TUN settings, each key optional (prefixes and addresses as texts, read
// when the inbound starts).
struct TunOption : BaseOption, InboundOption<TunOption> {
  std::string Device{};
  std::string Stack{};
  // The one list in this record that does not start empty: an entry without the dns-hijack key
  // still gets this address with port 53.
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  // Here and in the other plain numbers of this record, 0 is also what an omitted key leaves
  // behind, so the consumer cannot tell the two apart.
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<std::string> Inet4Address{};
  std::vector<std::string> Inet6Address{};
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<std::string> LoopbackAddress{};
  bool StrictRoute = false;
  // The prefixes and the named sets are separate lists, for routes to include and for routes to
  // exclude. The inet4 and inet6 variants further down have keys of their own and are not merged
  // with these here.
  std::vector<std::string> RouteAddress{};
  std::vector<std::string> RouteAddressSet{};
  std::vector<std::string> RouteExcludeAddress{};
  std::vector<std::string> RouteExcludeAddressSet{};
  std::vector<std::string> IncludeInterface{};
  std::vector<std::string> ExcludeInterface{};
  // Single user IDs are numbers, while ranges go in a separate list as text and still have to be
  // parsed. The source and destination port lists follow the same split.
  std::vector<uint32_t> IncludeUID{};
  std::vector<std::string> IncludeUIDRange{};
  std::vector<uint32_t> ExcludeUID{};
  std::vector<std::string> ExcludeUIDRange{};
  // The 16-bit element type covers exactly the port numbers 0 to 65535; the matching range list is
  // text and has no such bound by type.
  std::vector<uint16_t> ExcludeSrcPort{};
  std::vector<std::string> ExcludeSrcPortRange{};
  std::vector<uint16_t> ExcludeDstPort{};
  std::vector<std::string> ExcludeDstPortRange{};
  std::vector<int64_t> IncludeAndroidUser{};
  std::vector<std::string> IncludePackage{};
  std::vector<std::string> ExcludePackage{};
  std::vector<std::string> IncludeMACAddress{};
  std::vector<std::string> ExcludeMACAddress{};
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<std::string> Inet4RouteAddress{};
  std::vector<std::string> Inet6RouteAddress{};
  std::vector<std::string> Inet4RouteExcludeAddress{};
  std::vector<std::string> Inet6RouteExcludeAddress{};
  bool RecvMsgX = false;
  bool SendMsgX = false;
};
// Members and keys are paired by hand, and some keys do not follow the word breaks of the member:
// RecvMsgX is read from recvmsgx, without dashes. A member left out of this table would keep its
// default whatever the entry says.
VANTOREL_RECORD_DERIVED(TunOption, (BaseOption),
                        (Device, R"(inbound:"device,omitempty")")
                        (Stack, R"(inbound:"stack,omitempty")")
                        (DNSHijack, R"(inbound:"dns-hijack,omitempty")")
                        (AutoRoute, R"(inbound:"auto-route,omitempty")")
                        (AutoDetectInterface, R"(inbound:"auto-detect-interface,omitempty")")
                        (MTU, R"(inbound:"mtu,omitempty")")
                        (GSO, R"(inbound:"gso,omitempty")")
                        (GSOMaxSize, R"(inbound:"gso-max-size,omitempty")")
                        (Inet4Address, R"(inbound:"inet4-address,omitempty")")
                        (Inet6Address, R"(inbound:"inet6-address,omitempty")")
                        (IPRoute2TableIndex, R"(inbound:"iproute2-table-index,omitempty")")
                        (IPRoute2RuleIndex, R"(inbound:"iproute2-rule-index,omitempty")")
                        (AutoRedirect, R"(inbound:"auto-redirect,omitempty")")
                        (AutoRedirectInputMark, R"(inbound:"auto-redirect-input-mark,omitempty")")
                        (AutoRedirectOutputMark, R"(inbound:"auto-redirect-output-mark,omitempty")")
                        (AutoRedirectIPRoute2FallbackRuleIndex, R"(inbound:"auto-redirect-iproute2-fallback-rule-index,omitempty")")
                        (LoopbackAddress, R"(inbound:"loopback-address,omitempty")")
                        (StrictRoute, R"(inbound:"strict-route,omitempty")")
                        (RouteAddress, R"(inbound:"route-address,omitempty")")
                        (RouteAddressSet, R"(inbound:"route-address-set,omitempty")")
                        (RouteExcludeAddress, R"(inbound:"route-exclude-address,omitempty")")
                        (RouteExcludeAddressSet, R"(inbound:"route-exclude-address-set,omitempty")")
                        (IncludeInterface, R"(inbound:"include-interface,omitempty")")
                        (ExcludeInterface, R"(inbound:"exclude-interface,omitempty")")
                        (IncludeUID, R"(inbound:"include-uid,omitempty")")
                        (IncludeUIDRange, R"(inbound:"include-uid-range,omitempty")")
                        (ExcludeUID, R"(inbound:"exclude-uid,omitempty")")
                        (ExcludeUIDRange, R"(inbound:"exclude-uid-range,omitempty")")
                        (ExcludeSrcPort, R"(inbound:"exclude-src-port,omitempty")")
                        (ExcludeSrcPortRange, R"(inbound:"exclude-src-port-range,omitempty")")
                        (ExcludeDstPort, R"(inbound:"exclude-dst-port,omitempty")")
                        (ExcludeDstPortRange, R"(inbound:"exclude-dst-port-range,omitempty")")
                        (IncludeAndroidUser, R"(inbound:"include-android-user,omitempty")")
                        (IncludePackage, R"(inbound:"include-package,omitempty")")
                        (ExcludePackage, R"(inbound:"exclude-package,omitempty")")
                        (IncludeMACAddress, R"(inbound:"include-mac-address,omitempty")")
                        (ExcludeMACAddress, R"(inbound:"exclude-mac-address,omitempty")")
                        (EndpointIndependentNat, R"(inbound:"endpoint-independent-nat,omitempty")")
                        (UDPTimeout, R"(inbound:"udp-timeout,omitempty")")
                        (DisableICMPForwarding, R"(inbound:"disable-icmp-forwarding,omitempty")")
                        (FileDescriptor, R"(inbound:"file-descriptor,omitempty")")
                        (Inet4RouteAddress, R"(inbound:"inet4-route-address,omitempty")")
                        (Inet6RouteAddress, R"(inbound:"inet6-route-address,omitempty")")
                        (Inet4RouteExcludeAddress, R"(inbound:"inet4-route-exclude-address,omitempty")")
                        (Inet6RouteExcludeAddress, R"(inbound:"inet6-route-exclude-address,omitempty")")
                        (RecvMsgX, R"(inbound:"recvmsgx,omitempty")")
                        (SendMsgX, R"(inbound:"sendmsgx,omitempty")"))

}  // namespace vantorel::listener::inbound
