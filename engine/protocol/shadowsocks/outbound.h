#pragma once
// The Shadowsocks outbound: streams run the configured method over TCP to the server (optionally
// through the simple-obfs plug-in); UDP goes as Shadowsocks datagrams to the server's UDP port or,
// with udp-over-tcp, inside a stream.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"
#include "protocol/gost/gost.h"
#include "protocol/shadowsocks/client/method.h"
#include "protocol/shadowsocks/kcptun/client.h"
#include "protocol/shadowsocks/restls/restls.h"
#include "protocol/shadowsocks/shadowtls/shadowtls.h"
#include "transport/v2ray_plugin/v2ray_plugin.h"

namespace vantorel::outbound {

struct ShadowSocksOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  // One of "obfs", "v2ray-plugin", "gost-plugin", "shadow-tls", "restls" or "kcptun"; other names
  // are accepted and mean no plug-in.
  std::string Plugin;
  // Kept raw because its keys depend on Plugin; it is not looked at when Plugin names none of the
  // known ones.
  structure::ValueMap PluginOpts;
  // Switched on by NewShadowSocks when the plug-in is kcptun, whatever was configured.
  bool UDPOverTCP = false;
  // 1 or 2 once the outbound is built; 0 stands for not configured and becomes 1.
  int UDPOverTCPVersion = 0;
  // Read for shadow-tls and restls only, the two plug-ins whose settings take it from here and not
  // from PluginOpts.
  std::string ClientFingerprint;
};
VANTOREL_RECORD_DERIVED(
    ShadowSocksOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(Port,
                                                                                     R"(proxy:"port" json:"port")")(
        Password, R"(proxy:"password,omitempty" json:"password,omitempty")")(Cipher, R"(proxy:"cipher" json:"cipher")")(
        UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(Plugin,
                                                              R"(proxy:"plugin,omitempty" json:"plugin,omitempty")")(
        PluginOpts, R"(proxy:"plugin-opts,omitempty" json:"plugin-opts,omitempty")")(
        UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty" json:"udp-over-tcp,omitempty")")(
        UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty" json:"udp-over-tcp-version,omitempty")")(
        ClientFingerprint, R"(proxy:"client-fingerprint,omitempty" json:"client-fingerprint,omitempty")"))

// The host the obfs, v2ray-plugin and gost-plugin imitations name when none is configured.
inline constexpr const char* kDefaultObfsHost = "bing.com";

struct SimpleObfsOption {
  std::string Mode;
  std::string Host = kDefaultObfsHost;
};
VANTOREL_RECORD(SimpleObfsOption, (Mode, R"(obfs:"mode,omitempty")")(Host, R"(obfs:"host,omitempty")"))

struct V2rayObfsOption {
  // This record serves both v2ray-plugin and gost-plugin, and "websocket" is the one mode accepted
  // for either.
  std::string Mode;
  std::string Host = kDefaultObfsHost;
  std::string Path;
  // Gates the ECH options, the fingerprint, the certificate and key, and SkipCertVerify: with it
  // off they are decoded but not passed on, and a malformed ECH config goes unreported.
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  // On unless configured otherwise, unlike the other flags here.
  bool Mux = true;
  // This and the fast-open flag reach the v2ray-plugin options only; gost-plugin does not receive
  // them.
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
VANTOREL_RECORD(V2rayObfsOption,
                (Mode, R"(obfs:"mode,omitempty")")(Host, R"(obfs:"host,omitempty")")(Path, R"(obfs:"path,omitempty")")(
                    TLS, R"(obfs:"tls,omitempty")")(ECHOpts, R"(obfs:"ech-opts,omitempty")")(
                    Fingerprint, R"(obfs:"fingerprint,omitempty")")(Certificate, R"(obfs:"certificate,omitempty")")(
                    PrivateKey, R"(obfs:"private-key,omitempty")")(Headers, R"(obfs:"headers,omitempty")")(
                    SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")")(Mux, R"(obfs:"mux,omitempty")")(
                    V2rayHttpUpgrade,
                    R"(obfs:"v2ray-http-upgrade,omitempty")")(V2rayHttpUpgradeFastOpen,
                                                              R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"))

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  // Taken as 2 when the key is absent. The range is not checked at construction.
  int Version = 2;
  // The protocols offered when the key is absent: HTTP/2 first, then HTTP/1.1.
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
};
VANTOREL_RECORD(ShadowTLSOption,
                (Password, R"(obfs:"password,omitempty")")(Host, R"(obfs:"host,omitempty")")(
                    Fingerprint, R"(obfs:"fingerprint,omitempty")")(Certificate, R"(obfs:"certificate,omitempty")")(
                    PrivateKey, R"(obfs:"private-key,omitempty")")(SkipCertVerify,
                                                                   R"(obfs:"skip-cert-verify,omitempty")")(
                    Version, R"(obfs:"version,omitempty")")(ALPN, R"(obfs:"alpn,omitempty")"))

struct RestlsOption {
  std::string Password;
  std::string Host;
  // Has no usable default: an empty hint fails construction just as "tls14" does, while "TLS13" is
  // accepted, so case does not matter there.
  std::string VersionHint;
  std::string RestlsScript;
};
VANTOREL_RECORD(RestlsOption,
                (Password, R"(obfs:"password,omitempty")")(Host, R"(obfs:"host,omitempty")")(
                    VersionHint, R"(obfs:"version-hint,omitempty")")(RestlsScript, R"(obfs:"restls-script,omitempty")"))

struct KcpTunOption {
  std::string Key, Crypt, Mode;
  int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0, DataShard = 0,
      ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0, FrameSize = 0,
      StreamBuf = 0, KeepAlive = 0;
};
VANTOREL_RECORD(KcpTunOption,
                (Key, R"(obfs:"key,omitempty")")(Crypt, R"(obfs:"crypt,omitempty")")(Mode, R"(obfs:"mode,omitempty")")(
                    Conn, R"(obfs:"conn,omitempty")")(AutoExpire, R"(obfs:"autoexpire,omitempty")")(
                    ScavengeTTL, R"(obfs:"scavengettl,omitempty")")(MTU, R"(obfs:"mtu,omitempty")")(
                    RateLimit, R"(obfs:"ratelimit,omitempty")")(SndWnd, R"(obfs:"sndwnd,omitempty")")(
                    RcvWnd, R"(obfs:"rcvwnd,omitempty")")(DataShard, R"(obfs:"datashard,omitempty")")(
                    ParityShard, R"(obfs:"parityshard,omitempty")")(DSCP, R"(obfs:"dscp,omitempty")")(
                    NoComp, R"(obfs:"nocomp,omitempty")")(AckNodelay, R"(obfs:"acknodelay,omitempty")")(
                    NoDelay, R"(obfs:"nodelay,omitempty")")(Interval, R"(obfs:"interval,omitempty")")(
                    Resend, R"(obfs:"resend,omitempty")")(NoCongestion, R"(obfs:"nc,omitempty")")(
                    SockBuf, R"(obfs:"sockbuf,omitempty")")(SmuxVer, R"(obfs:"smuxver,omitempty")")(
                    SmuxBuf, R"(obfs:"smuxbuf,omitempty")")(FrameSize, R"(obfs:"framesize,omitempty")")(
                    StreamBuf, R"(obfs:"streambuf,omitempty")")(KeepAlive, R"(obfs:"keepalive,omitempty")"))

// The decoder of plug-in option maps: tag "obfs", weakly typed.
const structure::Decoder& ObfsDecoder();

// What the outbound keeps of its plug-in for every connection.
struct ShadowSocksPlugin {
  // Decides which of the members below StreamConnContext reads, so each must be filled whenever
  // its mode is set.
  std::string obfsMode;  // "tls", "http", "websocket", ... ; empty: none
  SimpleObfsOption obfs;
  // For "websocket" exactly one of v2ray and gost is set; StreamConnContext looks at v2ray first.
  std::optional<v2rayplugin::Option> v2ray;
  std::optional<gost::WebsocketOption> gost;
  restls::ConfigPtr restls;
  std::optional<shadowtls::Option> shadowTLS;
  kcptun::ClientPtr kcptun;  // the tunnel's client; it replaces the TCP connection
};

// The three members are set at construction and not reassigned, so concurrent flows read the same
// configuration. Each flow gets its own connection object; only the tunnel client, when present,
// is shared between them.
class ShadowSocks final : public Base {
 public:
  // Takes over parts that are already checked: the option with its version settled and a plug-in
  // whose mode matches its filled members.
  ShadowSocks(BaseOption base, ShadowSocksOption option, shadowsocks::client::MethodPtr method,
              ShadowSocksPlugin plugin);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  // Treats the metadata as UDP whatever its network says, and returns a packet connection that was
  // given a shared pointer to this outbound.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  // Independent of the UDP flag, which goes to the base: with udp off and udp-over-tcp on,
  // SupportUDP is false while this is true.
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // Closes the KCP tunnel's sessions, when there are any.
  Result<void> Close() override;

  // The method over an open connection to the server (plug-in applied here).
  Task<Result<net::ConnPtr>> StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                               const constant::Metadata& metadata);

 private:
  // The raw connection of a new stream: TCP to the server, or a stream of the KCP tunnel.
  Task<Result<net::ConnPtr>> dialRaw(const Context& ctx);

  // The adjusted copy made by NewShadowSocks, not the configuration as written.
  ShadowSocksOption option_;
  shadowsocks::client::MethodPtr method_;
  ShadowSocksPlugin plugin_;
};

// Fails with a message that starts with "ss" and the server address. A method without tamper
// protection only logs a warning.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace vantorel::outbound
