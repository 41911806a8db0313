#pragma once
// The profile as read: `RawConfig` holds every top-level key and section of the YAML document
// (or its JSON form) with its default, before anything is built from it. Lists given in the
// document replace the default list, maps add their entries, and a section keeps the defaults of
// the keys it leaves out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log/log.h"
#include "common/netip.h"
#include "common/structure/structure.h"
#include "component/iface/iface.h"
#include "constant/dns.h"
#include "listener/config/tun.h"
#include "tunnel/mode.h"

namespace vantorel::config {

// Enumerations read from their text, letter case ignored; another text fails the document with
// the enumeration's own error.
#define VANTOREL_CONFIG_ENUM_TEXT(Name, Type, Default) \
  struct Name {                                        \
    Type Value = Default;                              \
    Result<void> UnmarshalText(std::string_view text); \
    std::string MarshalText() const;                   \
    bool operator==(const Name&) const = default;      \
  };
VANTOREL_CONFIG_ENUM_TEXT(ModeText, tunnel::TunnelMode, tunnel::TunnelMode::Rule)
VANTOREL_CONFIG_ENUM_TEXT(LogLevelText, log::LogLevel, log::LogLevel::Info)
VANTOREL_CONFIG_ENUM_TEXT(FindProcessModeText, tunnel::FindProcessMode, tunnel::FindProcessMode::Strict)
VANTOREL_CONFIG_ENUM_TEXT(DNSModeText, constant::DNSMode, constant::DNSMode::Mapping)
VANTOREL_CONFIG_ENUM_TEXT(FilterModeText, constant::FilterMode, constant::FilterMode::BlackList)
#undef VANTOREL_CONFIG_ENUM_TEXT

// Where the dashboard updater and the geo updater download from unless a profile says otherwise.
#define VANTOREL_GEO_BASE "https://github.com/vantorel/geodata/releases/latest/download/"
inline constexpr const char* kDefaultExternalUIURL =
    "https://github.com/vantorel/dashboard/archive/refs/heads/gh-pages.zip";

// Cross-origin settings of the REST control server.
struct RawCors {
  // The asterisk is the CORS wildcard for any origin. A list in the document replaces it, so
  // naming a single origin also removes the wildcard.
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
  bool operator==(const RawCors&) const = default;
};
VANTOREL_RECORD(RawCors,
                (AllowOrigins, R"(yaml:"allow-origins,omitempty" json:"allow-origins")")(
                    AllowPrivateNetwork, R"(yaml:"allow-private-network,omitempty" json:"allow-private-network")"))

// The top-level TUIC server inbound.
struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  // Being a std::map, it holds a key once and is walked in key order, not in document order.
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  // The protocol identifier of HTTP/3 in TLS negotiation. A list in the document replaces it, so a
  // profile that adds another identifier has to repeat h3 to keep it.
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  bool operator==(const RawTuicServer&) const = default;
};
VANTOREL_RECORD(
    RawTuicServer,
    (Enable, R"(yaml:"enable,omitempty" json:"enable")")(Listen, R"(yaml:"listen,omitempty" json:"listen")")(
        Token, R"(yaml:"token,omitempty" json:"token")")(Users, R"(yaml:"users,omitempty" json:"users")")(
        Certificate,
        R"(yaml:"certificate,omitempty" json:"certificate")")(PrivateKey,
                                                              R"(yaml:"private-key,omitempty" json:"private-key")")(
        CongestionController, R"(yaml:"congestion-controller,omitempty" json:"congestion-controller")")(
        MaxIdleTime, R"(yaml:"max-idle-time,omitempty" json:"max-idle-time")")(
        AuthenticationTimeout, R"(yaml:"authentication-timeout,omitempty" json:"authentication-timeout")")(
        ALPN, R"(yaml:"alpn,omitempty" json:"alpn")")(
        MaxUdpRelayPacketSize, R"(yaml:"max-udp-relay-packet-size,omitempty" json:"max-udp-relay-packet-size")")(
        CWND, R"(yaml:"cwnd,omitempty" json:"cwnd")"))

// One protocol of the sniffer's `sniff` map.
struct RawSniffingConfig {
  // Texts rather than numbers: the decoder is weakly typed, so an unquoted 443 in the list arrives
  // as "443".
  std::vector<std::string> Ports;
  // Optional so that a missing key differs from an explicit false; a plain bool would lose that
  // difference.
  std::optional<bool> OverrideDest;
  bool operator==(const RawSniffingConfig&) const = default;
};
VANTOREL_RECORD(RawSniffingConfig,
                (Ports, R"(yaml:"ports,omitempty" json:"ports")")(
                    OverrideDest, R"(yaml:"override-destination,omitempty" json:"override-destination")"))

// Sniffing of host names from the first bytes of connections.
struct RawSniffer {
  bool Enable = false;
  // On unless the profile turns it off, although sniffing as a whole starts disabled.
  bool OverrideDest = true;
  // A plain list, apart from the map in `Sniff`. A profile may fill both, and decoding keeps the
  // two as read without merging them.
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  // An entry's presence in the map carries meaning by itself, since its ports and its override may
  // both be left out.
  std::map<std::string, RawSniffingConfig> Sniff;
  bool operator==(const RawSniffer&) const = default;
};
VANTOREL_RECORD(RawSniffer, (Enable, R"(yaml:"enable,omitempty" json:"enable")")(
                                OverrideDest, R"(yaml:"override-destination,omitempty" json:"override-destination")")(
                                Sniffing, R"(yaml:"sniffing,omitempty" json:"sniffing")")(
                                ForceDomain, R"(yaml:"force-domain,omitempty" json:"force-domain")")(
                                SkipSrcAddress, R"(yaml:"skip-src-address,omitempty" json:"skip-src-address")")(
                                SkipDstAddress, R"(yaml:"skip-dst-address,omitempty" json:"skip-dst-address")")(
                                SkipDomain, R"(yaml:"skip-domain,omitempty" json:"skip-domain")")(
                                Ports, R"(yaml:"port-whitelist,omitempty" json:"port-whitelist")")(
                                ForceDnsMapping, R"(yaml:"force-dns-mapping,omitempty" json:"force-dns-mapping")")(
                                ParsePureIp, R"(yaml:"parse-pure-ip,omitempty" json:"parse-pure-ip")")(
                                Sniff, R"(yaml:"sniff,omitempty" json:"sniff")"))

// The NTP time service.
struct RawNTP {
  bool Enable = false;
  std::string Server = "time.apple.com";
  // The standard NTP port.
  int64_t Port = 123;
  int64_t Interval = 30;
  // Kept as a bare name; ValidateDialerProxies walks the proxy table and does not look at this
  // one.
  std::string DialerProxy;
  bool WriteToSystem = false;
  bool operator==(const RawNTP&) const = default;
};
VANTOREL_RECORD(
    RawNTP, (Enable, R"(yaml:"enable,omitempty" json:"enable")")(Server, R"(yaml:"server,omitempty" json:"server")")(
                Port, R"(yaml:"port,omitempty" json:"port")")(Interval, R"(yaml:"interval,omitempty" json:"interval")")(
                DialerProxy, R"(yaml:"dialer-proxy,omitempty" json:"dialer-proxy")")(
                WriteToSystem, R"(yaml:"write-to-system,omitempty" json:"write-to-system")"))

// Experimental switches.
struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICGoDisableGSO = false;
  // Unlike the switch above it, this one starts on, so a profile without the section has ECN
  // disabled for QUIC.
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;
  bool operator==(const RawExperimental&) const = default;
};
VANTOREL_RECORD(RawExperimental,
                (Fingerprints, R"(yaml:"fingerprints,omitempty" json:"Fingerprints")")(
                    QUICGoDisableGSO, R"(yaml:"quic-go-disable-gso,omitempty" json:"QUICGoDisableGSO")")(
                    QUICGoDisableECN, R"(yaml:"quic-go-disable-ecn,omitempty" json:"QUICGoDisableECN")")(
                    IP4PEnable, R"(yaml:"dialer-ip4p-convert,omitempty" json:"IP4PEnable")"))

// What the cache file keeps.
struct RawProfile {
  // The two defaults differ: without a profile section, selections are stored and fake IPs are
  // not.
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  bool operator==(const RawProfile&) const = default;
};
VANTOREL_RECORD(RawProfile, (StoreSelected, R"(yaml:"store-selected,omitempty" json:"store-selected")")(
                                StoreFakeIP, R"(yaml:"store-fake-ip,omitempty" json:"store-fake-ip")"))

// TLS of the REST control server and the extra trusted certificates.
struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // Starts empty, and a list in the document is taken whole.
  std::vector<std::string> CustomTrustCert;
  bool operator==(const RawTLS&) const = default;
};
VANTOREL_RECORD(RawTLS, (Certificate, R"(yaml:"certificate,omitempty" json:"certificate")")(
                            PrivateKey, R"(yaml:"private-key,omitempty" json:"private-key")")(
                            ClientAuthType, R"(yaml:"client-auth-type,omitempty" json:"client-auth-type")")(
                            ClientAuthCert, R"(yaml:"client-auth-cert,omitempty" json:"client-auth-cert")")(
                            EchKey, R"(yaml:"ech-key,omitempty" json:"ech-key")")(
                            CustomTrustCert, R"(yaml:"custom-certifactes,omitempty" json:"custom-certifactes")"))

// Download addresses of the geo databases.
struct RawGeoXUrl {
  // The base is a macro ending in a slash because the compiler joins adjacent literals into one
  // address; a constexpr pointer could not be joined like this. It is undefined again at the end
  // of the header.
  std::string GeoIp = VANTOREL_GEO_BASE "geoip.dat";
  std::string Mmdb = VANTOREL_GEO_BASE "geoip.kelmdb";
  std::string ASN = VANTOREL_GEO_BASE "GeoLite2-ASN.mmdb";
  std::string GeoSite = VANTOREL_GEO_BASE "geosite.dat";
  bool operator==(const RawGeoXUrl&) const = default;
};
VANTOREL_RECORD(RawGeoXUrl,
                (GeoIp, R"(yaml:"geoip,omitempty" json:"geoip")")(Mmdb, R"(yaml:"mmdb,omitempty" json:"mmdb")")(
                    ASN, R"(yaml:"asn,omitempty" json:"asn")")(GeoSite, R"(yaml:"geosite,omitempty" json:"geosite")"))

// Firewall redirection; parsed and kept, applied by nothing.
struct RawIPTables {
  bool Enable = false;
  // The loopback interface under its Linux name.
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
  // These members still count in the comparison, so two configurations that differ only here are
  // unequal.
  bool operator==(const RawIPTables&) const = default;
};
VANTOREL_RECORD(RawIPTables, (Enable, R"(yaml:"enable,omitempty" json:"enable")")(
                                 InboundInterface, R"(yaml:"inbound-interface,omitempty" json:"inbound-interface")")(
                                 Bypass, R"(yaml:"bypass,omitempty" json:"bypass")")(
                                 DnsRedirect, R"(yaml:"dns-redirect,omitempty" json:"dns-redirect")"))

// Settings of a mobile client; read and kept, used by nothing.
struct RawZelvoForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  bool operator==(const RawZelvoForAndroid&) const = default;
};
VANTOREL_RECORD(RawZelvoForAndroid,
                (AppendSystemDNS, R"(yaml:"append-system-dns,omitempty" json:"append-system-dns")")(
                    UiSubtitlePattern, R"(yaml:"ui-subtitle-pattern,omitempty" json:"ui-subtitle-pattern")"))

// When an answer of the main resolver falls back.
struct RawFallbackFilter {
  // On by default together with the code below, so an empty `fallback-filter` section still
  // carries a GeoIP condition. The three lists start empty.
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
  bool operator==(const RawFallbackFilter&) const = default;
};
VANTOREL_RECORD(RawFallbackFilter,
                (GeoIP, R"(yaml:"geoip,omitempty" json:"geoip")")(GeoIPCode,
                                                                  R"(yaml:"geoip-code,omitempty" json:"geoip-code")")(
                    IPCIDR, R"(yaml:"ipcidr,omitempty" json:"ipcidr")")(
                    Domain, R"(yaml:"domain,omitempty" json:"domain")")(GeoSite,
                                                                        R"(yaml:"geosite,omitempty" json:"geosite")"))

// The dns section as read.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer{"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  DNSModeText EnhancedMode;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter{"captive.apple.com", "connectivitycheck.gstatic.com",
                                        "www.msftconnecttest.com"};
  FilterModeText FakeIPFilterMode;
  int64_t FakeIPTTL = 1;
  // These defaults are plain IP addresses and need no lookup to be reached, while one of the
  // `NameServer` defaults is a URL with a host name in it.
  std::vector<std::string> DefaultNameserver{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  // Held as undecoded values: decoding requires a map here but does not judge the servers inside
  // it.
  structure::ValueMap NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  structure::ValueMap ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  bool operator==(const RawDNS&) const = default;
};
VANTOREL_RECORD(
    RawDNS,
    (Enable, R"(yaml:"enable,omitempty" json:"enable")")(PreferH3, R"(yaml:"prefer-h3,omitempty" json:"prefer-h3")")(
        IPv6, R"(yaml:"ipv6,omitempty" json:"ipv6")")(IPv6Timeout,
                                                      R"(yaml:"ipv6-timeout,omitempty" json:"ipv6-timeout")")(
        UseHosts, R"(yaml:"use-hosts,omitempty" json:"use-hosts")")(
        UseSystemHosts, R"(yaml:"use-system-hosts,omitempty" json:"use-system-hosts")")(
        RespectRules, R"(yaml:"respect-rules,omitempty" json:"respect-rules")")(
        NameServer, R"(yaml:"nameserver,omitempty" json:"nameserver")")(Fallback,
                                                                        R"(yaml:"fallback,omitempty" json:"fallback")")(
        FallbackFilter, R"(yaml:"fallback-filter,omitempty" json:"fallback-filter")")(
        Listen, R"(yaml:"listen,omitempty" json:"listen")")(EnhancedMode,
                                                            R"(yaml:"enhanced-mode,omitempty" json:"enhanced-mode")")(
        FakeIPRange, R"(yaml:"fake-ip-range,omitempty" json:"fake-ip-range")")(
        FakeIPRange6, R"(yaml:"fake-ip-range6,omitempty" json:"fake-ip-range6")")(
        FakeIPFilter, R"(yaml:"fake-ip-filter,omitempty" json:"fake-ip-filter")")(
        FakeIPFilterMode, R"(yaml:"fake-ip-filter-mode,omitempty" json:"fake-ip-filter-mode")")(
        FakeIPTTL, R"(yaml:"fake-ip-ttl,omitempty" json:"fake-ip-ttl")")(
        DefaultNameserver, R"(yaml:"default-nameserver,omitempty" json:"default-nameserver")")(
        CacheAlgorithm, R"(yaml:"cache-algorithm,omitempty" json:"cache-algorithm")")(
        CacheMaxSize, R"(yaml:"cache-max-size,omitempty" json:"cache-max-size")")(
        NameServerPolicy, R"(yaml:"nameserver-policy,omitempty" json:"nameserver-policy")")(
        ProxyServerNameserver, R"(yaml:"proxy-server-nameserver,omitempty" json:"proxy-server-nameserver")")(
        ProxyServerNameserverPolicy,
        R"(yaml:"proxy-server-nameserver-policy,omitempty" json:"proxy-server-nameserver-policy")")(
        DirectNameServer, R"(yaml:"direct-nameserver,omitempty" json:"direct-nameserver")")(
        DirectNameServerFollowPolicy,
        R"(yaml:"direct-nameserver-follow-policy,omitempty" json:"direct-nameserver-follow-policy")"))

// The profile as read: every top-level key, each with its default.
struct RawConfig {
  // The type is wider than a port number: 70000 fits it as well as 7000 does, so code that narrows
  // the value has to mind the range. The same holds for the four ports below.
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  // Optional, so a missing key can be told from an empty list. The elements are typed prefixes,
  // and a malformed one fails the whole document.
  std::optional<std::vector<CIDR>> SkipAuthPrefixes;
  // A prefix of length 0 matches every address of its family, so these two cover all of IPv4 and
  // IPv6. A list in the document replaces both: giving only IPv4 prefixes drops the IPv6 one too.
  std::optional<std::vector<CIDR>> LanAllowedIPs = std::vector<CIDR>{CIDR::Must("0.0.0.0/0"), CIDR::Must("::/0")};
  std::optional<std::vector<CIDR>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  ModeText Mode;
  bool UnifiedDelay = false;
  LogLevelText LogLevel;
  // Independent of `RawDNS::IPv6`, which has the same key inside the dns section but starts as
  // false.
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL = kDefaultExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  // Where core updates come from, and the Ed25519 key their packages must be signed with.
  std::string CoreUpdateURL;
  std::string CoreUpdatePublicKey;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  // Kept as raw values, yet DecodeRawConfig runs each through listener::ParseTunnel and discards
  // the result, so a bad entry is reported while the profile is read.
  std::vector<structure::Value> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  // Only a placeholder: DefaultRawConfig overwrites it with the engine's current mode. A RawConfig
  // constructed directly does not get that value.
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  FindProcessModeText FindProcessMode;
  std::string GlobalClientFingerprint;
  // DefaultRawConfig fills this in from the engine version, which is another reason to start from
  // that function rather than from a bare RawConfig.
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  // ParseProxies walks this map in name order, refuses the name "default", and parses each value
  // only then.
  std::map<std::string, structure::Value> ProxyProvider;
  std::map<std::string, structure::Value> RuleProvider;
  // UnmarshalRawConfig moves this list out of the tree before decoding and puts it in place
  // afterwards, which spares a copy of each entry. The JSON path decodes it in the ordinary way.
  std::vector<structure::Value> Proxy;
  // ProxyGroupsDagOrder returns positions in this vector, so it must not be reordered or resized
  // between sorting the groups and building them.
  std::vector<structure::Value> ProxyGroup;
  // Moved past the decoder only if all items are texts. A list with a number in it stays in the
  // tree, where weak typing turns the number into its digits.
  std::vector<std::string> Rule;
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<structure::Value> Listeners;
  std::map<std::string, structure::Value> Hosts;
  RawDNS DNS;
  RawNTP NTP;
  // Declared in the listener's header. In the JSON form its AutoDetectInterface key is renamed
  // before decoding, like those of the experimental section.
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawZelvoForAndroid ZelvoForAndroid;
  // Compares member by member, so each member's type needs its own equality; a member without one
  // would make this operator deleted.
  bool operator==(const RawConfig&) const = default;
};
VANTOREL_RECORD(
    RawConfig,
    (Port, R"(yaml:"port,omitempty" json:"port")")(SocksPort, R"(yaml:"socks-port,omitempty" json:"socks-port")")(
        RedirPort, R"(yaml:"redir-port,omitempty" json:"redir-port")")(
        TProxyPort,
        R"(yaml:"tproxy-port,omitempty" json:"tproxy-port")")(MixedPort,
                                                              R"(yaml:"mixed-port,omitempty" json:"mixed-port")")(
        ShadowSocksConfig,
        R"(yaml:"ss-config,omitempty" json:"ss-config")")(VmessConfig,
                                                          R"(yaml:"vmess-config,omitempty" json:"vmess-config")")(
        InboundTfo,
        R"(yaml:"inbound-tfo,omitempty" json:"inbound-tfo")")(InboundMPTCP,
                                                              R"(yaml:"inbound-mptcp,omitempty" json:"inbound-mptcp")")(
        Authentication, R"(yaml:"authentication,omitempty" json:"authentication")")(
        SkipAuthPrefixes, R"(yaml:"skip-auth-prefixes,omitempty" json:"skip-auth-prefixes")")(
        LanAllowedIPs, R"(yaml:"lan-allowed-ips,omitempty" json:"lan-allowed-ips")")(
        LanDisAllowedIPs, R"(yaml:"lan-disallowed-ips,omitempty" json:"lan-disallowed-ips")")(
        AllowLan,
        R"(yaml:"allow-lan,omitempty" json:"allow-lan")")(BindAddress,
                                                          R"(yaml:"bind-address,omitempty" json:"bind-address")")(
        Mode, R"(yaml:"mode,omitempty" json:"mode")")(UnifiedDelay,
                                                      R"(yaml:"unified-delay,omitempty" json:"unified-delay")")(
        LogLevel, R"(yaml:"log-level,omitempty" json:"log-level")")(IPv6, R"(yaml:"ipv6,omitempty" json:"ipv6")")(
        ExternalController, R"(yaml:"external-controller,omitempty" json:"external-controller")")(
        ExternalControllerPipe, R"(yaml:"external-controller-pipe,omitempty" json:"external-controller-pipe")")(
        ExternalControllerUnix, R"(yaml:"external-controller-unix,omitempty" json:"external-controller-unix")")(
        ExternalControllerTLS, R"(yaml:"external-controller-tls,omitempty" json:"external-controller-tls")")(
        ExternalControllerCors, R"(yaml:"external-controller-cors,omitempty" json:"external-controller-cors")")(
        ExternalUI, R"(yaml:"external-ui,omitempty" json:"external-ui")")(
        ExternalUIURL, R"(yaml:"external-ui-url,omitempty" json:"external-ui-url")")(
        ExternalUIName, R"(yaml:"external-ui-name,omitempty" json:"external-ui-name")")(
        ExternalDohServer, R"(yaml:"external-doh-server,omitempty" json:"external-doh-server")")(
        CoreUpdateURL, R"(yaml:"core-update-url,omitempty" json:"core-update-url")")(
        CoreUpdatePublicKey, R"(yaml:"core-update-public-key,omitempty" json:"core-update-public-key")")(
        Secret, R"(yaml:"secret,omitempty" json:"secret")")(Interface,
                                                            R"(yaml:"interface-name,omitempty" json:"interface-name")")(
        RoutingMark,
        R"(yaml:"routing-mark,omitempty" json:"routing-mark")")(Tunnels, R"(yaml:"tunnels,omitempty" json:"tunnels")")(
        GeoAutoUpdate, R"(yaml:"geo-auto-update,omitempty" json:"geo-auto-update")")(
        GeoUpdateInterval, R"(yaml:"geo-update-interval,omitempty" json:"geo-update-interval")")(
        GeodataMode, R"(yaml:"geodata-mode,omitempty" json:"geodata-mode")")(
        GeodataLoader, R"(yaml:"geodata-loader,omitempty" json:"geodata-loader")")(
        GeositeMatcher, R"(yaml:"geosite-matcher,omitempty" json:"geosite-matcher")")(
        TCPConcurrent, R"(yaml:"tcp-concurrent,omitempty" json:"tcp-concurrent")")(
        FindProcessMode, R"(yaml:"find-process-mode,omitempty" json:"find-process-mode")")(
        GlobalClientFingerprint, R"(yaml:"global-client-fingerprint,omitempty" json:"global-client-fingerprint")")(
        GlobalUA,
        R"(yaml:"global-ua,omitempty" json:"global-ua")")(ETagSupport,
                                                          R"(yaml:"etag-support,omitempty" json:"etag-support")")(
        KeepAliveIdle, R"(yaml:"keep-alive-idle,omitempty" json:"keep-alive-idle")")(
        KeepAliveInterval, R"(yaml:"keep-alive-interval,omitempty" json:"keep-alive-interval")")(
        DisableKeepAlive, R"(yaml:"disable-keep-alive,omitempty" json:"disable-keep-alive")")(
        ProxyProvider, R"(yaml:"proxy-providers,omitempty" json:"proxy-providers")")(
        RuleProvider, R"(yaml:"rule-providers,omitempty" json:"rule-providers")")(
        Proxy, R"(yaml:"proxies,omitempty" json:"proxies")")(ProxyGroup,
                                                             R"(yaml:"proxy-groups,omitempty" json:"proxy-groups")")(
        Rule, R"(yaml:"rules,omitempty" json:"rule")")(SubRules, R"(yaml:"sub-rules,omitempty" json:"sub-rules")")(
        Listeners, R"(yaml:"listeners,omitempty" json:"listeners")")(Hosts, R"(yaml:"hosts,omitempty" json:"hosts")")(
        DNS, R"(yaml:"dns,omitempty" json:"dns")")(NTP, R"(yaml:"ntp,omitempty" json:"ntp")")(
        Tun, R"(yaml:"tun,omitempty" json:"tun")")(TuicServer, R"(yaml:"tuic-server,omitempty" json:"tuic-server")")(
        IPTables, R"(yaml:"iptables,omitempty" json:"iptables")")(
        Experimental,
        R"(yaml:"experimental,omitempty" json:"experimental")")(Profile, R"(yaml:"profile,omitempty" json:"profile")")(
        GeoXUrl, R"(yaml:"geox-url,omitempty" json:"geox-url")")(Sniffer, R"(yaml:"sniffer,omitempty" json:"sniffer")")(
        TLS, R"(yaml:"tls,omitempty" json:"tls")")(ZelvoForAndroid,
                                                   R"(yaml:"zelvo-for-android,omitempty" json:"zelvo-for-android")"))

#undef VANTOREL_GEO_BASE

// A new record with every default; lists and maps are fresh. `geodata-mode` starts from the
// engine's current geodata mode.
RawConfig DefaultRawConfig();

// The engine's current geodata mode, the default of `geodata-mode`; applying a configuration
// sets it.
bool GeodataModeDefault();
// Affects records made by later calls of DefaultRawConfig; a RawConfig that already exists keeps
// the mode it was given.
void SetGeodataModeDefault(bool on);

// YAML (or JSON, which YAML reads too) over the defaults. The document is untrusted: its size,
// nesting, scalars and alias expansion are bounded. A syntax error, a value of the wrong kind,
// an enumeration outside its list or a bad prefix fails the whole document; unknown keys are
// ignored. The empty document gives the defaults.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);
// The JSON form (the rule list under "rule"), over the defaults.
Result<RawConfig> UnmarshalRawConfigJSON(std::string_view json);
// A tree already read, decoded over `raw` by its YAML keys (json: by its JSON keys).
Result<void> DecodeRawConfig(const structure::Value& tree, RawConfig& raw, bool json = false);

}  // namespace vantorel::config
