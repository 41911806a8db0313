#pragma once
// The parsed configuration: live objects built from a `RawConfig` in a fixed order (general
// settings, controller, small sections, proxies and groups, listeners, rule providers, sub-rules,
// rules, hosts, DNS, TUN, users, tunnels, sniffer). A parse either returns a whole `Config` or
// its first error; nothing is applied by parsing.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/fakeip/fakeip.h"
#include "component/resolver/resolver.h"
#include "component/sniffer/dispatcher.h"
#include "config/raw_config.h"
#include "constant/listener.h"
#include "dns/client.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"
#include "rules/parser.h"
#include "tunnel/tunnel.h"

namespace vantorel::config {

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  bool operator==(const GeoXUrl&) const = default;
};
VANTOREL_RECORD(GeoXUrl,
                (GeoIp, R"(json:"geo-ip")")(Mmdb, R"(json:"mmdb")")(ASN, R"(json:"asn")")(GeoSite,
                                                                                          R"(json:"geo-site")"))

// The inbound part of the general settings.
struct Inbound {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  config::Tun Tun;
  RawTuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;  // filled only when the settings are reported
  std::optional<std::vector<CIDR>> SkipAuthPrefixes;
  std::optional<std::vector<CIDR>> LanAllowedIPs;
  std::optional<std::vector<CIDR>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  bool operator==(const Inbound&) const = default;
};
VANTOREL_RECORD(Inbound,
                (Port, R"(json:"port")")(SocksPort, R"(json:"socks-port")")(RedirPort, R"(json:"redir-port")")(
                    TProxyPort, R"(json:"tproxy-port")")(MixedPort, R"(json:"mixed-port")")(Tun, R"(json:"tun")")(
                    TuicServer, R"(json:"tuic-server")")(ShadowSocksConfig,
                                                         R"(json:"ss-config")")(VmessConfig, R"(json:"vmess-config")")(
                    Authentication, R"(json:"authentication")")(SkipAuthPrefixes, R"(json:"skip-auth-prefixes")")(
                    LanAllowedIPs, R"(json:"lan-allowed-ips")")(LanDisAllowedIPs, R"(json:"lan-disallowed-ips")")(
                    AllowLan, R"(json:"allow-lan")")(BindAddress, R"(json:"bind-address")")(
                    InboundTfo, R"(json:"inbound-tfo")")(InboundMPTCP, R"(json:"inbound-mptcp")"))

// The inbound settings and the engine-wide switches; its JSON form (MarshalJSON) has the inbound
// fields at the top level.
struct General : Inbound {
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = true;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  tunnel::FindProcessMode FindProcessMode = tunnel::FindProcessMode::Strict;
  bool Sniffing = false;  // filled only when the settings are reported
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  bool operator==(const General&) const = default;
};
VANTOREL_RECORD_DERIVED(
    General, (Inbound),
    (Mode, R"(json:"mode")")(UnifiedDelay, R"(json:"unified-delay")")(LogLevel, R"(json:"log-level")")(
        IPv6, R"(json:"ipv6")")(Interface, R"(json:"interface-name")")(RoutingMark, R"(json:"routing-mark")")(
        GeoXUrl, R"(json:"geox-url")")(GeoAutoUpdate, R"(json:"geo-auto-update")")(GeoUpdateInterval,
                                                                                   R"(json:"geo-update-interval")")(
        GeodataMode, R"(json:"geodata-mode")")(GeodataLoader, R"(json:"geodata-loader")")(GeositeMatcher,
                                                                                          R"(json:"geosite-matcher")")(
        TCPConcurrent, R"(json:"tcp-concurrent")")(FindProcessMode, R"(json:"find-process-mode")")(
        Sniffing, R"(json:"sniffing")")(GlobalClientFingerprint, R"(json:"global-client-fingerprint")")(
        GlobalUA, R"(json:"global-ua")")(ETagSupport, R"(json:"etag-support")")(KeepAliveIdle,
                                                                                R"(json:"keep-alive-idle")")(
        KeepAliveInterval, R"(json:"keep-alive-interval")")(DisableKeepAlive, R"(json:"disable-keep-alive")"))

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
  bool operator==(const Cors&) const = default;
};

// Settings of the REST control server.
struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string CoreUpdateURL;
  std::string CoreUpdatePublicKey;
  std::string Secret;
  config::Cors Cors;
  bool operator==(const Controller&) const = default;
};

struct Experimental {
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = false;
  bool IP4PEnable = false;
  bool operator==(const Experimental&) const = default;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
  bool operator==(const IPTables&) const = default;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
  bool operator==(const NTP&) const = default;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
  bool operator==(const Profile&) const = default;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
  bool operator==(const TLS&) const = default;
};

// The parsed dns section: what applying a configuration builds the resolvers, the enhancer and
// the local DNS server from.
struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<constant::IpMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  std::optional<CIDR> FakeIPRange;
  fakeip::PoolPtr FakeIPPool;
  std::optional<CIDR> FakeIPRange6;
  fakeip::PoolPtr FakeIPPool6;
  fakeip::SkipperPtr FakeIPSkipper;
  int64_t FakeIPTTL = 0;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  RawDNS Raw;  // the section as read (after the IPv6 step)
};

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  resolver::HostsPtr Hosts;
  config::Profile Profile;
  tunnel::RuleList Rules;  // top-level rules, each in a rule wrapper
  // Shared with the SUB-RULE rules built from it, which refer to it: keep it alive while they are.
  std::shared_ptr<rules::SubRules> SubRules;
  std::vector<auth::AuthUser> Users;
  tunnel::ProxyTable Proxies;  // built-ins, proxies and groups
  std::map<std::string, constant::InboundListenerPtr> Listeners;
  tunnel::ProxyProviderTable Providers;
  tunnel::RuleProviderTable RuleProviders;
  std::vector<listener::Tunnel> Tunnels;
  sniffer::Config Sniffer;
  config::TLS TLS;
};
using ConfigPtr = std::shared_ptr<Config>;

// The whole parse of a record read from a profile (it empties the IPv6 parts of `raw` when IPv6
// is off or unavailable). Parses run one at a time, process-wide: each applies the document's
// general settings for its duration (see SetGeneralHooks) and restores the previous ones on
// every way out.
Result<ConfigPtr> ParseRawConfig(RawConfig& raw);
// UnmarshalRawConfig, then ParseRawConfig.
Result<ConfigPtr> Parse(std::string_view bytes);

// The general settings part alone, copied from the record (no checks).
General ParseGeneral(const RawConfig& raw);

// How a parse reads the engine's running general settings and applies a document's for its
// duration; the executor installs both. Without them a parse touches no engine setting.
struct GeneralHooks {
  std::function<General()> Get;
  std::function<void(const General&)> Apply;  // without the settings' own log lines
};
void SetGeneralHooks(GeneralHooks hooks);

}  // namespace vantorel::config
