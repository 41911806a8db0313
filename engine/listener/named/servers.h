/*
 * Turns protocol-server entries into listeners in stages. The record tables tie option members to
 * configuration keys, a constructor then checks and normalises the decoded option, and the
 * settings functions combine that option with the listen address text. The starter runs from
 * Listen, so some bad values pass construction and are reported only when the listener starts. A
 * key whose tag lacks omitempty must be present in the entry, though its value may still be empty.
 * A member whose key is absent keeps its initialiser, which is how the non-zero defaults below
 * take effect.
 */
#pragma once
// Named protocol-server listeners (`listeners` entries of kind vmess, vless, trojan, anytls,
// tuic, hysteria2, hysteria2-realm, trusttunnel, shadowsocks, snell, mieru and sudoku): their
// option records with defaults, the constructors (which open nothing) and the wrapper that starts
// the kind's server on Listen with the listener's three additions. A kind whose server is not
// part of this build fails Listen with "<kind> server: not built yet".

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/registry.h"
#include "constant/listener.h"
#include "listener/config/servers.h"
#include "listener/named/inbound.h"
#include "listener/named/options.h"

namespace vantorel::listener::inbound {

// Nested under the `brutal` key of a mux record. Up and Down are held as text, so their type alone
// does not catch a malformed amount; whoever uses them has to parse them.
struct BrutalOptionRecord {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
// The quoted keys are the configuration format: changing one breaks entries that use it. A new
// member needs its own pair here as well as its declaration, or decoding has no key to fill it
// from.
VANTOREL_RECORD(BrutalOptionRecord, (Enabled, R"(inbound:"enabled,omitempty")")(Up, R"(inbound:"up,omitempty")")(
                                        Down, R"(inbound:"down,omitempty")"))

struct MuxOptionRecord {
  bool Padding = false;
  // Held by value rather than as an optional, so an entry without `brutal` looks the same as one
  // that gives an empty record: both leave Enabled false.
  BrutalOptionRecord Brutal;
};
VANTOREL_RECORD(MuxOptionRecord, (Padding, R"(inbound:"padding,omitempty")")(Brutal, R"(inbound:"brutal,omitempty")"))

struct VmessUserOption {
  std::string Username;
  // Required for each user, unlike the name and alterId, which fall back to an empty string and 0.
  // The type is plain text, so the form of the identifier is not checked by decoding into this
  // member.
  std::string UUID;
  int64_t AlterID = 0;
};
VANTOREL_RECORD(VmessUserOption, (Username, R"(inbound:"username,omitempty")")(UUID, R"(inbound:"uuid")")(
                                     AlterID, R"(inbound:"alterId,omitempty")"))

struct VlessUserOption {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
VANTOREL_RECORD(VlessUserOption, (Username, R"(inbound:"username,omitempty")")(UUID, R"(inbound:"uuid")")(
                                     Flow, R"(inbound:"flow,omitempty")"))

struct TrojanUserOption {
  std::string Username;
  // The one required key of a user: `{password: p}` is a complete entry and leaves Username empty.
  std::string Password;
};
VANTOREL_RECORD(TrojanUserOption, (Username, R"(inbound:"username,omitempty")")(Password, R"(inbound:"password")"))

struct TrojanSSOptionRecord {
  // When true, this layer satisfies the Trojan rule that Listen refuses a server with no
  // certificate, REALITY or ss configuration. A server with only this record enabled and a
  // password does start.
  bool Enabled = false;
  // May stay empty even when the layer is enabled: an entry giving only `enabled` and `password`
  // still starts.
  std::string Method;
  std::string Password;
};
VANTOREL_RECORD(TrojanSSOptionRecord, (Enabled, R"(inbound:"enabled,omitempty")")(Method, R"(inbound:"method,omitempty")")(
                                          Password, R"(inbound:"password,omitempty")"))

// The TLS keys every TLS-capable kind shares.
struct ServerTLSKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
};

// BaseOption brings the members shared by the kinds, while InboundOption takes the option type
// itself as its argument. A new kind modelled on this struct must therefore name its own type
// there, not VmessOption.
struct VmessOption : BaseOption, InboundOption<VmessOption> {
  // The key must be written, but an empty list passes decoding and construction. `users: []` is
  // accepted where leaving out `users` is an error.
  std::vector<VmessUserOption> Users;
  // The constructor lets a malformed WsPath through. With `ws-path: nope` the entry is built, and
  // Listen then fails because the path does not begin with "/".
  std::string WsPath, GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  // Empty when the key is absent, so code can tell "no REALITY" from a record whose members happen
  // to hold defaults. Test it before dereferencing.
  std::optional<RealityConfig> RealityCfg;
  MuxOptionRecord MuxOption;
};
// The parenthesised base list joins the BaseOption keys to those of this struct, so one entry
// fills both. Without it the table would cover just the members named here.
VANTOREL_RECORD_DERIVED(VmessOption, (BaseOption),
                        (Users, R"(inbound:"users")")(WsPath, R"(inbound:"ws-path,omitempty")")(
                            GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")")(
                            Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")")(
                            MuxOption, R"(inbound:"mux-option,omitempty")"))

// The `xhttp-config` record of a VLESS entry, copied field by field into XHTTPConfig.
struct XHTTPConfigOption {
  // Mode is free text at this point. An unknown value such as "packet-down" survives construction
  // and makes Listen fail with "unsupported xhttp mode".
  std::string Path, Host, Mode, XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod, SessionPlacement,
      SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  // These limits are strings although their names suggest numbers, so this record neither parses
  // nor bounds them. An empty string means that the key was not given or was given empty.
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes;
};
VANTOREL_RECORD(XHTTPConfigOption,
                (Path, R"(inbound:"path,omitempty")")(Host, R"(inbound:"host,omitempty")")(
                    Mode, R"(inbound:"mode,omitempty")")(XPaddingBytes, R"(inbound:"x-padding-bytes,omitempty")")(
                    XPaddingObfsMode, R"(inbound:"x-padding-obfs-mode,omitempty")")(
                    XPaddingKey, R"(inbound:"x-padding-key,omitempty")")(
                    XPaddingHeader, R"(inbound:"x-padding-header,omitempty")")(
                    XPaddingPlacement, R"(inbound:"x-padding-placement,omitempty")")(
                    XPaddingMethod, R"(inbound:"x-padding-method,omitempty")")(
                    UplinkHTTPMethod, R"(inbound:"uplink-http-method,omitempty")")(
                    SessionPlacement, R"(inbound:"session-placement,omitempty")")(
                    SessionKey, R"(inbound:"session-key,omitempty")")(SeqPlacement, R"(inbound:"seq-placement,omitempty")")(
                    SeqKey, R"(inbound:"seq-key,omitempty")")(
                    UplinkDataPlacement, R"(inbound:"uplink-data-placement,omitempty")")(
                    UplinkDataKey, R"(inbound:"uplink-data-key,omitempty")")(
                    UplinkChunkSize, R"(inbound:"uplink-chunk-size,omitempty")")(
                    NoSSEHeader, R"(inbound:"no-sse-header,omitempty")")(
                    ScStreamUpServerSecs, R"(inbound:"sc-stream-up-server-secs,omitempty")")(
                    ScMaxBufferedPosts, R"(inbound:"sc-max-buffered-posts,omitempty")")(
                    ScMaxEachPostBytes, R"(inbound:"sc-max-each-post-bytes,omitempty")"))

struct VlessOption : BaseOption, InboundOption<VlessOption> {
  std::vector<VlessUserOption> Users;
  // The value "none" does not count as a decryption setting: an entry with `decryption: none` and
  // neither certificate nor REALITY is built, but Listen refuses it.
  std::string Decryption, WsPath;
  // A plain member, so it exists even when `xhttp-config` is absent. Presence cannot be tested as
  // with RealityCfg; only the values inside can show that something was configured.
  XHTTPConfigOption XHTTPConfig;
  std::string GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::optional<RealityConfig> RealityCfg;
  MuxOptionRecord MuxOption;
};
VANTOREL_RECORD_DERIVED(VlessOption, (BaseOption),
                        (Users, R"(inbound:"users")")(Decryption, R"(inbound:"decryption,omitempty")")(
                            WsPath, R"(inbound:"ws-path,omitempty")")(XHTTPConfig,
                                                                     R"(inbound:"xhttp-config,omitempty")")(
                            GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")")(
                            Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")")(
                            MuxOption, R"(inbound:"mux-option,omitempty")"))

struct TrojanOption : BaseOption, InboundOption<TrojanOption> {
  std::vector<TrojanUserOption> Users;
  // Certificate and PrivateKey are optional keys here, unlike those of AnyTLS or TUIC, because
  // REALITY or the ss layer can take their place. That at least one of the three is set is checked
  // by Listen, not by decoding.
  std::string WsPath, GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::optional<RealityConfig> RealityCfg;
  MuxOptionRecord MuxOption;
  // Off unless `ss-option` enables it. Changing that default would let entries with no certificate
  // and no REALITY past the check in Listen.
  TrojanSSOptionRecord SSOption;
};
VANTOREL_RECORD_DERIVED(TrojanOption, (BaseOption),
                        (Users, R"(inbound:"users")")(WsPath, R"(inbound:"ws-path,omitempty")")(
                            GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")")(
                            Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg,
                                                                     R"(inbound:"reality-config,omitempty")")(
                            MuxOption, R"(inbound:"mux-option,omitempty")")(SSOption,
                                                                           R"(inbound:"ss-option,omitempty")"))

struct AnyTLSOption : BaseOption, InboundOption<AnyTLSOption> {
  // Maps a name to its value, so a name can occur once, and iteration follows sorted name order
  // rather than the order in the configuration. The key is optional; without it the map is empty.
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, PaddingScheme;
};
// `certificate` and `private-key` have no omitempty, so leaving out either one fails while
// decoding, before the constructor's own checks. An entry with just `private-key: k` is rejected
// this way.
VANTOREL_RECORD_DERIVED(AnyTLSOption, (BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(Certificate, R"(inbound:"certificate")")(
                            PrivateKey, R"(inbound:"private-key")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(PaddingScheme,
                                                                     R"(inbound:"padding-scheme,omitempty")"))

struct TuicOption : BaseOption, InboundOption<TuicOption> {
  // Token and Users are separate, individually optional ways to list credentials. Decoding does
  // not demand either one, and an entry with neither is still constructed.
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::string CongestionController = "bbr";
  // The initialisers of this struct are the defaults seen by the server: an entry that gives just
  // name, port, certificate and key ends up with 15000 here. Editing one changes the behaviour of
  // entries that omit the key.
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  // Starts as a list with one element, not empty, so an entry without `alpn` offers "h3". The
  // Hysteria2 option has no such default and starts with an empty list.
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  std::string BBRProfile;
  MuxOptionRecord MuxOption;
};
VANTOREL_RECORD_DERIVED(TuicOption, (BaseOption),
                        (Token, R"(inbound:"token,omitempty")")(Users, R"(inbound:"users,omitempty")")(
                            Certificate, R"(inbound:"certificate")")(PrivateKey, R"(inbound:"private-key")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(
                            CongestionController, R"(inbound:"congestion-controller,omitempty")")(
                            MaxIdleTime, R"(inbound:"max-idle-time,omitempty")")(
                            AuthenticationTimeout, R"(inbound:"authentication-timeout,omitempty")")(
                            ALPN, R"(inbound:"alpn,omitempty")")(
                            MaxUdpRelayPacketSize, R"(inbound:"max-udp-relay-packet-size,omitempty")")(
                            CWND, R"(inbound:"cwnd,omitempty")")(BBRProfile, R"(inbound:"bbr-profile,omitempty")")(
                            MuxOption, R"(inbound:"mux-option,omitempty")"))

struct Hysteria2RealmOptionRecord {
  // False unless set, so the rest of the record can be filled in while the feature stays disabled.
  // The members are all optional keys; a missing ServerURL or Token is not caught by decoding.
  bool Enable = false;
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  // Separate from the certificate pair of the enclosing Hysteria2Option: these are read from
  // inside `realm-opts` and may be absent, while the outer pair is required.
  std::string Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;
};
VANTOREL_RECORD(Hysteria2RealmOptionRecord,
                (Enable, R"(inbound:"enable,omitempty")")(ServerURL, R"(inbound:"server-url,omitempty")")(
                    Token, R"(inbound:"token,omitempty")")(RealmID, R"(inbound:"realm-id,omitempty")")(
                    STUNServers, R"(inbound:"stun-servers,omitempty")")(SNI, R"(inbound:"sni,omitempty")")(
                    SkipCertVerify, R"(inbound:"skip-cert-verify,omitempty")")(
                    Fingerprint, R"(inbound:"fingerprint,omitempty")")(Certificate, R"(inbound:"certificate,omitempty")")(
                    PrivateKey, R"(inbound:"private-key,omitempty")")(ALPN, R"(inbound:"alpn,omitempty")")(
                    Proxy, R"(inbound:"proxy,omitempty")"))

struct Hysteria2Option : BaseOption, InboundOption<Hysteria2Option> {
  std::map<std::string, std::string> Users;
  std::string Obfs, ObfsPassword;
  // Zero is what an absent key leaves, so an explicit 0 and a missing key cannot be told apart
  // from these members. The order of minimum and maximum is not enforced by the record.
  int64_t ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  // Starts at 0 where TuicOption uses 15000 for the member of the same name, so the two defaults
  // must not be assumed equal when code is shared between the kinds.
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  MuxOptionRecord MuxOption;
  // Held by value, so the record is present in every option; its Enable flag, not its existence,
  // tells whether it was asked for.
  Hysteria2RealmOptionRecord RealmOpts;
  // The four window sizes are unsigned, unlike the other numeric members of this struct. Take care
  // when mixing them with int64_t values: a negative number converted to uint64_t becomes a very
  // large one.
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;
};
VANTOREL_RECORD_DERIVED(
    Hysteria2Option, (BaseOption),
    (Users, R"(inbound:"users,omitempty")")(Obfs, R"(inbound:"obfs,omitempty")")(
        ObfsPassword, R"(inbound:"obfs-password,omitempty")")(ObfsMinPacketSize,
                                                             R"(inbound:"obfs-min-packet-size,omitempty")")(
        ObfsMaxPacketSize, R"(inbound:"obfs-max-packet-size,omitempty")")(Certificate, R"(inbound:"certificate")")(
        PrivateKey, R"(inbound:"private-key")")(ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
        ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
        MaxIdleTime, R"(inbound:"max-idle-time,omitempty")")(ALPN, R"(inbound:"alpn,omitempty")")(
        Up, R"(inbound:"up,omitempty")")(Down, R"(inbound:"down,omitempty")")(
        IgnoreClientBandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")")(
        Masquerade, R"(inbound:"masquerade,omitempty")")(CWND, R"(inbound:"cwnd,omitempty")")(
        BBRProfile, R"(inbound:"bbr-profile,omitempty")")(UdpMTU, R"(inbound:"udp-mtu,omitempty")")(
        MuxOption, R"(inbound:"mux-option,omitempty")")(RealmOpts, R"(inbound:"realm-opts,omitempty")")(
        InitialStreamReceiveWindow, R"(inbound:"initial-stream-receive-window,omitempty")")(
        MaxStreamReceiveWindow, R"(inbound:"max-stream-receive-window,omitempty")")(
        InitialConnectionReceiveWindow, R"(inbound:"initial-connection-receive-window,omitempty")")(
        MaxConnectionReceiveWindow, R"(inbound:"max-connection-receive-window,omitempty")"))

struct Hysteria2RealmServerOption : BaseOption, InboundOption<Hysteria2RealmServerOption> {
  // The required key of this kind besides the shared ones. Its certificate keys are optional, so
  // `{name: r, port: 1, token: t}` is a full entry.
  std::string Token;
  int64_t MaxRealms = 65536;
  int64_t MaxRealmsPerIP = 4;
  std::string TrustedProxyHeader;
  // A regular expression that allows 1 to 64 characters: one letter or digit, then up to 63
  // letters, digits, underscores or hyphens. "room_1" matches, while "-a" and the empty string do
  // not. The anchors make it cover the whole name instead of some part of it.
  std::string RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  // Two protocols by default, with "h2" first. Order matters in an ALPN list, as it states
  // preference.
  std::vector<std::string> ALPN{"h2", "http/1.1"};
};
VANTOREL_RECORD_DERIVED(Hysteria2RealmServerOption, (BaseOption),
                        (Token, R"(inbound:"token")")(MaxRealms, R"(inbound:"max-realms,omitempty")")(
                            MaxRealmsPerIP, R"(inbound:"max-realms-per-ip,omitempty")")(
                            TrustedProxyHeader, R"(inbound:"trusted-proxy-header,omitempty")")(
                            RealmNamePattern, R"(inbound:"realm-name-pattern,omitempty")")(
                            Certificate, R"(inbound:"certificate,omitempty")")(
                            PrivateKey, R"(inbound:"private-key,omitempty")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(ALPN, R"(inbound:"alpn,omitempty")"))

struct TrustTunnelOption : BaseOption, InboundOption<TrustTunnelOption> {
  // A list of AuthUser records, not the name-to-value map that AnyTLS, TUIC and Hysteria2 use, so
  // the type itself does not rule out a name given twice.
  std::vector<AuthUser> Users;
  // Both certificate keys must be present, yet empty strings get past decoding and construction.
  // Listen is what refuses them, with "disallow using TrustTunnel without certificates config".
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
};
VANTOREL_RECORD_DERIVED(TrustTunnelOption, (BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(Certificate, R"(inbound:"certificate")")(
                            PrivateKey, R"(inbound:"private-key")")(
                            ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(
                            EchKey, R"(inbound:"ech-key,omitempty")")(Network, R"(inbound:"network,omitempty")")(
                            CongestionController, R"(inbound:"congestion-controller,omitempty")")(
                            CWND, R"(inbound:"cwnd,omitempty")")(BBRProfile, R"(inbound:"bbr-profile,omitempty")"))

struct ShadowTLSUserOption {
  std::string Name, Password;
};
VANTOREL_RECORD(ShadowTLSUserOption, (Name, R"(inbound:"name,omitempty")")(Password, R"(inbound:"password,omitempty")"))

struct ShadowTLSHandshakeOption {
  // Dest is required wherever a handshake record is written, but the `handshake` key itself is
  // optional. Leaving the whole record out therefore yields an empty Dest without a decoding
  // error.
  std::string Dest, Proxy;
};
VANTOREL_RECORD(ShadowTLSHandshakeOption, (Dest, R"(inbound:"dest")")(Proxy, R"(inbound:"proxy,omitempty")"))

struct ShadowTLSOption {
  // Required, unlike the `enable` of simple-obfs: once `shadow-tls` is written it must say whether
  // it is on. `shadow-tls: {version: 3}` fails to decode.
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  // An optional around a vector keeps three cases apart: key absent, empty list, and list with
  // users. Check for a value before reading the list.
  std::optional<std::vector<ShadowTLSUserOption>> Users;
  ShadowTLSHandshakeOption Handshake;
  // Keyed by server name, with a full handshake record as the value, so each entry must give its
  // own `dest`.
  std::map<std::string, ShadowTLSHandshakeOption> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};
VANTOREL_RECORD(ShadowTLSOption,
                (Enable, R"(inbound:"enable")")(Version, R"(inbound:"version,omitempty")")(
                    Password, R"(inbound:"password,omitempty")")(Users, R"(inbound:"users,omitempty")")(
                    Handshake, R"(inbound:"handshake,omitempty")")(
                    HandshakeForServerName, R"(inbound:"handshake-for-server-name,omitempty")")(
                    StrictMode, R"(inbound:"strict-mode,omitempty")")(WildcardSNI, R"(inbound:"wildcard-sni,omitempty")"))

struct SimpleObfsOption {
  bool Enable = false;
  // Compared with regard to case: "TLS" is refused as an unsupported mode. The refusal comes from
  // Listen, so construction succeeds with any text here.
  std::string Mode;
};
VANTOREL_RECORD(SimpleObfsOption, (Enable, R"(inbound:"enable,omitempty")")(Mode, R"(inbound:"mode,omitempty")"))

struct ShadowSocksOption : BaseOption, InboundOption<ShadowSocksOption> {
  // Required whatever the cipher is: `cipher: none` without a password still fails to decode. Give
  // an empty string if there is nothing to put in it.
  std::string Password;
  std::string Cipher;
  // On by default, so datagram service has to be switched off with `udp: false`. The value reaches
  // the server through ShadowsocksServerOf.
  bool UDP = true;
  MuxOptionRecord MuxOption;
  // This and KcpTunOpt are optionals, whereas SimpleObfsOpt below is a plain member. The first two
  // need a presence test before use; the last needs only its Enable flag read.
  std::optional<ShadowTLSOption> ShadowTLSOpt;
  std::optional<KcpTun> KcpTunOpt;
  SimpleObfsOption SimpleObfsOpt;
};
VANTOREL_RECORD_DERIVED(ShadowSocksOption, (BaseOption),
                        (Password, R"(inbound:"password")")(Cipher, R"(inbound:"cipher")")(
                            UDP, R"(inbound:"udp,omitempty")")(MuxOption, R"(inbound:"mux-option,omitempty")")(
                            ShadowTLSOpt, R"(inbound:"shadow-tls,omitempty")")(KcpTunOpt,
                                                                               R"(inbound:"kcp-tun,omitempty")")(
                            SimpleObfsOpt, R"(inbound:"simple-obfs,omitempty")"))

struct SnellObfsOption {
  // Both keys are required once `obfs-opts` is given, so `{mode: tls}` alone fails to decode. An
  // unknown mode is found later, by Listen.
  std::string Mode, Host;
};
VANTOREL_RECORD(SnellObfsOption, (Mode, R"(inbound:"mode")")(Host, R"(inbound:"host")"))

struct SnellOption : BaseOption, InboundOption<SnellOption> {
  std::string Psk;
  // Zero stands for "not given" and lasts only until construction, which replaces it with 4. Code
  // that receives a constructed option therefore sees the effective version; an unsupported one
  // such as 3 makes the constructor fail.
  int64_t Version = 0;
  bool UDP = true;
  std::optional<SnellObfsOption> ObfsOpts;
};
VANTOREL_RECORD_DERIVED(SnellOption, (BaseOption),
                        (Psk, R"(inbound:"psk")")(Version, R"(inbound:"version,omitempty")")(
                            UDP, R"(inbound:"udp,omitempty")")(ObfsOpts, R"(inbound:"obfs-opts,omitempty")"))

struct MieruOption : BaseOption, InboundOption<MieruOption> {
  // Must be exactly "TCP" or "UDP"; lower-case "tcp" is rejected. The check runs while the
  // listener is constructed, so this error does not wait for Listen.
  std::string Transport;
  // Maps user name to password. Decoding accepts an empty password, but validation then fails with
  // "password is empty", so `{u: ''}` never becomes a listener.
  std::map<std::string, std::string> Users;
  // Left empty, it needs no pattern check. Once it is set, the caller must supply a
  // MieruPatternCheck or validation fails.
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
};
VANTOREL_RECORD_DERIVED(MieruOption, (BaseOption),
                        (Transport, R"(inbound:"transport")")(Users, R"(inbound:"users")")(
                            TrafficPattern, R"(inbound:"traffic-pattern,omitempty")")(
                            UserHintIsMandatory, R"(inbound:"user-hint-is-mandatory,omitempty")"))

struct SudokuHTTPMaskOption {
  bool Disable = false;
  std::string Mode, PathRoot;
};
VANTOREL_RECORD(SudokuHTTPMaskOption, (Disable, R"(inbound:"disable,omitempty")")(Mode, R"(inbound:"mode,omitempty")")(
                                          PathRoot, R"(inbound:"path-root,omitempty")"))

struct SudokuOption : BaseOption, InboundOption<SudokuOption> {
  // Key must be present and also non-empty: decoding enforces the first, the constructor the
  // second, with "sudoku inbound requires key".
  std::string Key, AEADMethod;
  // Optionals rather than zeros, so a padding of 0 set on purpose stays distinct from one that was
  // not configured.
  std::optional<int64_t> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<int64_t> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  // Overridden by HTTPMask when that record is given: `disable-http-mask: true` together with
  // `httpmask: {disable: false}` ends up false after construction.
  bool DisableHTTPMask = false;
  // The constructor trims PathRoot, so " /a " is stored as "/a". A blank `path-root` inside
  // `httpmask` does not replace it.
  std::string HTTPMaskMode, PathRoot, Fallback;
  // The nested form of the flat mask members above. It is an optional because its Disable of false
  // must override the flat flag when the record is written, yet leave that flag alone when it is
  // not.
  std::optional<SudokuHTTPMaskOption> HTTPMask;
  MuxOptionRecord MuxOption;
};
VANTOREL_RECORD_DERIVED(SudokuOption, (BaseOption),
                        (Key, R"(inbound:"key")")(AEADMethod, R"(inbound:"aead-method,omitempty")")(
                            PaddingMin, R"(inbound:"padding-min,omitempty")")(PaddingMax,
                                                                              R"(inbound:"padding-max,omitempty")")(
                            TableType, R"(inbound:"table-type,omitempty")")(
                            HandshakeTimeoutSecond, R"(inbound:"handshake-timeout,omitempty")")(
                            EnablePureDownlink, R"(inbound:"enable-pure-downlink,omitempty")")(
                            CustomTable, R"(inbound:"custom-table,omitempty")")(
                            CustomTables, R"(inbound:"custom-tables,omitempty")")(
                            DisableHTTPMask, R"(inbound:"disable-http-mask,omitempty")")(
                            HTTPMaskMode, R"(inbound:"http-mask-mode,omitempty")")(
                            PathRoot, R"(inbound:"path-root,omitempty")")(Fallback, R"(inbound:"fallback,omitempty")")(
                            HTTPMask, R"(inbound:"httpmask,omitempty")")(MuxOption, R"(inbound:"mux-option,omitempty")"))

// The settings of the kinds this build serves, made by their constructors.
ShadowsocksServer ShadowsocksServerOf(const ShadowSocksOption& o, const std::string& listen);
TrojanServer TrojanServerOf(const TrojanOption& o, const std::string& listen);
AnyTLSServer AnyTLSServerOf(const AnyTLSOption& o, const std::string& listen);
// The version as given (the constructor has turned 0 into 4).
SnellServer SnellServerOf(const SnellOption& o, const std::string& listen);
// Returns plain settings, not a Result, so it has no way to refuse a bad value. A wrong ws-path
// travels on in the settings and is reported when the server starts.
VmessServer VmessServerOf(const VmessOption& o, const std::string& listen);
// Like the VMess one, it cannot report an error, so the certificate, REALITY and decryption rule
// and the xhttp mode are left for Listen to check.
VlessServer VlessServerOf(const VlessOption& o, const std::string& listen);

// What a kind's server gives the wrapper.
using ServerStarter =
    std::function<Result<constant::MultiAddrListenerPtr>(constant::TunnelPtr, vantorel::inbound::Additions)>;

// The wrapper of a protocol-server kind: Listen runs `start` (none: "<kind> server: not built
// yet"), keeps the server, and logs "<label>[<name>] <role> listening at: <addresses>".
Result<constant::InboundListenerPtr> NewServerKind(std::shared_ptr<const constant::InboundConfig> option, Base base,
                                                   std::string label, std::string kind, ServerStarter start,
                                                   std::string role = "proxy");

// The mieru port bindings of the base's port ranges: one port, or "start-end" for a range.
struct MieruPortBinding {
  // Used for a single port; a range is carried by PortRange instead, and Port stays 0. Readers
  // must look at which of the two is set.
  int Port = 0;
  std::string PortRange;
  std::string Protocol;  // "TCP" or "UDP"
};
// The mieru service's traffic-pattern check (decode, then validate), with its error texts.
using MieruPatternCheck = std::function<Result<void>(const std::string&)>;
// A pattern given without a check fails: "mieru traffic patterns: no decoder".
Result<void> ValidateMieruOption(const MieruOption& o, const MieruPatternCheck& checkPattern = {});
// Validates the option first and passes on its error, then makes one binding per range, not per
// port. "8000-8002,9000" covers four ports but gives two bindings: PortRange "8000-8002", then
// Port 9000. With no ports it fails with "port is not set".
Result<std::vector<MieruPortBinding>> BuildMieruPortBindings(const MieruOption& o,
                                                             const utils::IntRanges<uint16_t>& ports,
                                                             const MieruPatternCheck& checkPattern = {});

// The kinds whose servers are not part of this build; null for any other kind.
const adapter::InboundConstructor* NotBuiltServerKind(std::string_view kind);

// The constructors of the kinds not built yet (exposed for tests; the registry maps the types to them).
Result<constant::InboundListenerPtr> NewSudoku(std::shared_ptr<SudokuOption> o);

}  // namespace vantorel::listener::inbound
