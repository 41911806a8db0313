#pragma once
// The `tun` settings record that the configuration reads and the listener manager compares,
// with the text-form value types its keys use. It sits below both, so the manager can keep and
// compare the record without depending on the configuration.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "common/structure/structure.h"
#include "component/iface/iface.h"
#include "constant/tun.h"

namespace vantorel::config {

// An IP prefix in CIDR text ("10.0.0.0/8"); a bare address is one host.
struct CIDR : iface::Prefix {
  Result<void> UnmarshalText(std::string_view text);
  std::string MarshalText() const { return String(); }
  // For defaults that are known to be valid.
  static CIDR Must(std::string_view text);
  bool operator==(const CIDR&) const = default;
};

// One IP address in its text form.
struct IPText {
  IPAddr Addr;
  Result<void> UnmarshalText(std::string_view text);
  std::string MarshalText() const { return Addr.String(); }
  bool operator==(const IPText&) const = default;
};

// The TUN stack name, letter case ignored.
struct TunStackText {
  constant::TUNStack Value = constant::TUNStack::Gvisor;
  Result<void> UnmarshalText(std::string_view text);
  std::string MarshalText() const;
  bool operator==(const TunStackText&) const = default;
};

// The TUN device; handed to the TUN inbound as read, except the IPv4 address.
struct RawTun {
  bool Enable = false;
  std::string Device;
  TunStackText Stack;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<CIDR> Inet6Address{CIDR::Must("fdfe:dcba:9876::1/126")};
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IPText> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<CIDR> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<CIDR> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<CIDR> Inet4RouteAddress;
  std::vector<CIDR> Inet6RouteAddress;
  std::vector<CIDR> Inet4RouteExcludeAddress;
  std::vector<CIDR> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  bool operator==(const RawTun&) const = default;
};
VANTOREL_RECORD(
    RawTun,
    (Enable, R"(yaml:"enable,omitempty" json:"enable")")(Device, R"(yaml:"device,omitempty" json:"device")")(
        Stack, R"(yaml:"stack,omitempty" json:"stack")")(DNSHijack, R"(yaml:"dns-hijack,omitempty" json:"dns-hijack")")(
        AutoRoute, R"(yaml:"auto-route,omitempty" json:"auto-route")")(
        AutoDetectInterface,
        R"(yaml:"auto-detect-interface,omitempty" json:"AutoDetectInterface")")(MTU,
                                                                                R"(yaml:"mtu,omitempty" json:"mtu")")(
        GSO, R"(yaml:"gso,omitempty" json:"gso")")(GSOMaxSize, R"(yaml:"gso-max-size,omitempty" json:"gso-max-size")")(
        Inet6Address, R"(yaml:"inet6-address,omitempty" json:"inet6-address")")(
        IPRoute2TableIndex, R"(yaml:"iproute2-table-index,omitempty" json:"iproute2-table-index")")(
        IPRoute2RuleIndex, R"(yaml:"iproute2-rule-index,omitempty" json:"iproute2-rule-index")")(
        AutoRedirect, R"(yaml:"auto-redirect,omitempty" json:"auto-redirect")")(
        AutoRedirectInputMark, R"(yaml:"auto-redirect-input-mark,omitempty" json:"auto-redirect-input-mark")")(
        AutoRedirectOutputMark, R"(yaml:"auto-redirect-output-mark,omitempty" json:"auto-redirect-output-mark")")(
        AutoRedirectIPRoute2FallbackRuleIndex,
        R"(yaml:"auto-redirect-iproute2-fallback-rule-index,omitempty" json:"auto-redirect-iproute2-fallback-rule-index")")(
        LoopbackAddress, R"(yaml:"loopback-address,omitempty" json:"loopback-address")")(
        StrictRoute, R"(yaml:"strict-route,omitempty" json:"strict-route")")(
        RouteAddress, R"(yaml:"route-address,omitempty" json:"route-address")")(
        RouteAddressSet, R"(yaml:"route-address-set,omitempty" json:"route-address-set")")(
        RouteExcludeAddress, R"(yaml:"route-exclude-address,omitempty" json:"route-exclude-address")")(
        RouteExcludeAddressSet, R"(yaml:"route-exclude-address-set,omitempty" json:"route-exclude-address-set")")(
        IncludeInterface, R"(yaml:"include-interface,omitempty" json:"include-interface")")(
        ExcludeInterface, R"(yaml:"exclude-interface,omitempty" json:"exclude-interface")")(
        IncludeUID, R"(yaml:"include-uid,omitempty" json:"include-uid")")(
        IncludeUIDRange, R"(yaml:"include-uid-range,omitempty" json:"include-uid-range")")(
        ExcludeUID, R"(yaml:"exclude-uid,omitempty" json:"exclude-uid")")(
        ExcludeUIDRange, R"(yaml:"exclude-uid-range,omitempty" json:"exclude-uid-range")")(
        ExcludeSrcPort, R"(yaml:"exclude-src-port,omitempty" json:"exclude-src-port")")(
        ExcludeSrcPortRange, R"(yaml:"exclude-src-port-range,omitempty" json:"exclude-src-port-range")")(
        ExcludeDstPort, R"(yaml:"exclude-dst-port,omitempty" json:"exclude-dst-port")")(
        ExcludeDstPortRange, R"(yaml:"exclude-dst-port-range,omitempty" json:"exclude-dst-port-range")")(
        IncludeAndroidUser, R"(yaml:"include-android-user,omitempty" json:"include-android-user")")(
        IncludePackage, R"(yaml:"include-package,omitempty" json:"include-package")")(
        ExcludePackage, R"(yaml:"exclude-package,omitempty" json:"exclude-package")")(
        IncludeMACAddress, R"(yaml:"include-mac-address,omitempty" json:"include-mac-address")")(
        ExcludeMACAddress, R"(yaml:"exclude-mac-address,omitempty" json:"exclude-mac-address")")(
        EndpointIndependentNat, R"(yaml:"endpoint-independent-nat,omitempty" json:"endpoint-independent-nat")")(
        UDPTimeout, R"(yaml:"udp-timeout,omitempty" json:"udp-timeout")")(
        DisableICMPForwarding, R"(yaml:"disable-icmp-forwarding,omitempty" json:"disable-icmp-forwarding")")(
        FileDescriptor, R"(yaml:"file-descriptor,omitempty" json:"file-descriptor")")(
        Inet4RouteAddress, R"(yaml:"inet4-route-address,omitempty" json:"inet4-route-address")")(
        Inet6RouteAddress, R"(yaml:"inet6-route-address,omitempty" json:"inet6-route-address")")(
        Inet4RouteExcludeAddress, R"(yaml:"inet4-route-exclude-address,omitempty" json:"inet4-route-exclude-address")")(
        Inet6RouteExcludeAddress, R"(yaml:"inet6-route-exclude-address,omitempty" json:"inet6-route-exclude-address")")(
        RecvMsgX, R"(yaml:"recvmsgx,omitempty" json:"recvmsgx")")(SendMsgX,
                                                                  R"(yaml:"sendmsgx,omitempty" json:"sendmsgx")"))

// The TUN settings as the TUN inbound takes them: the section's keys, and the device's IPv4
// address taken from the DNS fake-IP range.
struct Tun : RawTun {
  std::vector<CIDR> Inet4Address;
  bool operator==(const Tun&) const = default;

  // Puts the order-free lists in a fixed order, so that two records listing the same entries
  // differently compare equal; the loopback and port-exclusion lists keep their order.
  void Sort();
  // Whether the settings that decide a restart of the TUN inbound are the same; the loopback
  // and port-exclusion lists take no part (they only change a running inbound's filtering).
  bool Equal(const Tun& other) const;
};
VANTOREL_RECORD_DERIVED(Tun, (RawTun), (Inet4Address, R"(json:"inet4-address")"))

}  // namespace vantorel::config

namespace vantorel::listener {
using Tun = config::Tun;
}  // namespace vantorel::listener
