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
#include "frame/options.h"

namespace vantorel::listener::named {

struct HTTPOption : frame::BaseOption, frame::InboundOption<HTTPOption> {
  frame::AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<frame::RealityConfig> RealityCfg;
};
VANTOREL_RECORD_DERIVED(
    HTTPOption, (frame::BaseOption),
    (Users, R"(inbound:"users,omitempty")")(Certificate, R"(inbound:"certificate,omitempty")")(
        PrivateKey, R"(inbound:"private-key,omitempty")")(ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
        ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
        RealityCfg, R"(inbound:"reality-config,omitempty")"))

// socks and mixed share their keys.
struct SocksOption : frame::BaseOption, frame::InboundOption<SocksOption> {
  frame::AuthUsers Users;
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<frame::RealityConfig> RealityCfg;
};
VANTOREL_RECORD_DERIVED(
    SocksOption, (frame::BaseOption),
    (Users, R"(inbound:"users,omitempty")")(UDP, R"(inbound:"udp,omitempty")")(Certificate,
                                                                               R"(inbound:"certificate,omitempty")")(
        PrivateKey, R"(inbound:"private-key,omitempty")")(ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
        ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
        RealityCfg, R"(inbound:"reality-config,omitempty")"))

struct MixedOption : frame::BaseOption, frame::InboundOption<MixedOption> {
  frame::AuthUsers Users;
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<frame::RealityConfig> RealityCfg;
};
VANTOREL_RECORD_DERIVED(
    MixedOption, (frame::BaseOption),
    (Users, R"(inbound:"users,omitempty")")(UDP, R"(inbound:"udp,omitempty")")(Certificate,
                                                                               R"(inbound:"certificate,omitempty")")(
        PrivateKey, R"(inbound:"private-key,omitempty")")(ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
        ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
        RealityCfg, R"(inbound:"reality-config,omitempty")"))

struct RedirOption : frame::BaseOption, frame::InboundOption<RedirOption> {
  // The "-" in both tags is the usual mark for a member to skip, so it is not a key users can set
  // and does not influence Equal.
  bool unused_ = false;  // the kind has no keys of its own
};
VANTOREL_RECORD_DERIVED(RedirOption, (frame::BaseOption), (unused_, R"(inbound:"-" json:"-")"))

struct TProxyOption : frame::BaseOption, frame::InboundOption<TProxyOption> {
  // On unless the entry turns it off, as for socks and mixed.
  bool UDP = true;
};
VANTOREL_RECORD_DERIVED(TProxyOption, (frame::BaseOption), (UDP, R"(inbound:"udp,omitempty")"))

struct TunnelOption : frame::BaseOption, frame::InboundOption<TunnelOption> {
  // A list, so one tunnel can name more than one network for the same target. Neither key of this
  // kind carries omitempty.
  std::vector<std::string> Network;
  std::string Target;
};
VANTOREL_RECORD_DERIVED(TunnelOption, (frame::BaseOption),
                        (Network, R"(inbound:"network")")(Target, R"(inbound:"target")"))

// The `tun` kind: the TUN settings, each key optional (prefixes and addresses as texts, read
// when the inbound starts).
struct TunOption : frame::BaseOption, frame::InboundOption<TunOption> {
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
VANTOREL_RECORD_DERIVED(
    TunOption, (frame::BaseOption),
    (Device, R"(inbound:"device,omitempty")")(Stack, R"(inbound:"stack,omitempty")")(
        DNSHijack, R"(inbound:"dns-hijack,omitempty")")(AutoRoute, R"(inbound:"auto-route,omitempty")")(
        AutoDetectInterface, R"(inbound:"auto-detect-interface,omitempty")")(MTU, R"(inbound:"mtu,omitempty")")(
        GSO, R"(inbound:"gso,omitempty")")(GSOMaxSize, R"(inbound:"gso-max-size,omitempty")")(
        Inet4Address, R"(inbound:"inet4-address,omitempty")")(Inet6Address, R"(inbound:"inet6-address,omitempty")")(
        IPRoute2TableIndex,
        R"(inbound:"iproute2-table-index,omitempty")")(IPRoute2RuleIndex, R"(inbound:"iproute2-rule-index,omitempty")")(
        AutoRedirect, R"(inbound:"auto-redirect,omitempty")")(AutoRedirectInputMark,
                                                              R"(inbound:"auto-redirect-input-mark,omitempty")")(
        AutoRedirectOutputMark, R"(inbound:"auto-redirect-output-mark,omitempty")")(
        AutoRedirectIPRoute2FallbackRuleIndex, R"(inbound:"auto-redirect-iproute2-fallback-rule-index,omitempty")")(
        LoopbackAddress, R"(inbound:"loopback-address,omitempty")")(StrictRoute, R"(inbound:"strict-route,omitempty")")(
        RouteAddress, R"(inbound:"route-address,omitempty")")(RouteAddressSet,
                                                              R"(inbound:"route-address-set,omitempty")")(
        RouteExcludeAddress,
        R"(inbound:"route-exclude-address,omitempty")")(RouteExcludeAddressSet,
                                                        R"(inbound:"route-exclude-address-set,omitempty")")(
        IncludeInterface, R"(inbound:"include-interface,omitempty")")(ExcludeInterface,
                                                                      R"(inbound:"exclude-interface,omitempty")")(
        IncludeUID, R"(inbound:"include-uid,omitempty")")(IncludeUIDRange, R"(inbound:"include-uid-range,omitempty")")(
        ExcludeUID, R"(inbound:"exclude-uid,omitempty")")(ExcludeUIDRange, R"(inbound:"exclude-uid-range,omitempty")")(
        ExcludeSrcPort, R"(inbound:"exclude-src-port,omitempty")")(ExcludeSrcPortRange,
                                                                   R"(inbound:"exclude-src-port-range,omitempty")")(
        ExcludeDstPort, R"(inbound:"exclude-dst-port,omitempty")")(ExcludeDstPortRange,
                                                                   R"(inbound:"exclude-dst-port-range,omitempty")")(
        IncludeAndroidUser, R"(inbound:"include-android-user,omitempty")")(
        IncludePackage, R"(inbound:"include-package,omitempty")")(ExcludePackage,
                                                                  R"(inbound:"exclude-package,omitempty")")(
        IncludeMACAddress, R"(inbound:"include-mac-address,omitempty")")(ExcludeMACAddress,
                                                                         R"(inbound:"exclude-mac-address,omitempty")")(
        EndpointIndependentNat,
        R"(inbound:"endpoint-independent-nat,omitempty")")(UDPTimeout, R"(inbound:"udp-timeout,omitempty")")(
        DisableICMPForwarding,
        R"(inbound:"disable-icmp-forwarding,omitempty")")(FileDescriptor, R"(inbound:"file-descriptor,omitempty")")(
        Inet4RouteAddress, R"(inbound:"inet4-route-address,omitempty")")(Inet6RouteAddress,
                                                                         R"(inbound:"inet6-route-address,omitempty")")(
        Inet4RouteExcludeAddress,
        R"(inbound:"inet4-route-exclude-address,omitempty")")(Inet6RouteExcludeAddress,
                                                              R"(inbound:"inet6-route-exclude-address,omitempty")")(
        RecvMsgX, R"(inbound:"recvmsgx,omitempty")")(SendMsgX, R"(inbound:"sendmsgx,omitempty")"))

}  // namespace vantorel::listener::named
