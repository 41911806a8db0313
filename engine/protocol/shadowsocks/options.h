/*
 * Declares the plain records that carry a Shadowsocks listener's configuration in two shapes: an
 * option side whose fields are bound to `inbound` keys, and a settings side bound to `json` keys.
 * Each record is followed by a macro that pairs its fields with their tag strings.
 * ShadowsocksServerOf takes the option record plus a listen string and returns the settings
 * record, so a setting present on both sides has to be kept in step in both. The nested fronts are
 * mirrored as pairs of types, except KcpTun, which serves both sides.
 */
#pragma once
// The Shadowsocks server's records: the `shadowsocks` listener entry (with its ShadowTLS, KCP
// tunnel and simple-obfs fronts) and the settings the server runs with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::shadowsocks::server {

struct ShadowTLSUserOption {
  std::string Name, Password;
};
VANTOREL_RECORD(ShadowTLSUserOption, (Name, R"(inbound:"name,omitempty")")(Password, R"(inbound:"password,omitempty")"))

struct ShadowTLSHandshakeOption {
  std::string Dest, Proxy;
};
VANTOREL_RECORD(ShadowTLSHandshakeOption, (Dest, R"(inbound:"dest")")(Proxy, R"(inbound:"proxy,omitempty")"))

struct ShadowTLSOption {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  // Optional, so a missing `users` key can be told apart from a list that is present but empty;
  // the settings-side ShadowTLS holds a plain vector and can't express that difference.
  std::optional<std::vector<ShadowTLSUserOption>> Users;
  ShadowTLSHandshakeOption Handshake;
  // Keyed by string, so a name has at most one handshake entry, and iteration runs in sorted key
  // order rather than in the order of the configuration.
  std::map<std::string, ShadowTLSHandshakeOption> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};
// The key is the text inside the tag, not the field name: HandshakeForServerName is bound to
// `handshake-for-server-name`. Renaming a field therefore leaves existing configurations alone,
// while editing a tag changes the key that users write.
VANTOREL_RECORD(ShadowTLSOption,
                (Enable, R"(inbound:"enable")")(Version, R"(inbound:"version,omitempty")")(
                    Password, R"(inbound:"password,omitempty")")(Users, R"(inbound:"users,omitempty")")(
                    Handshake, R"(inbound:"handshake,omitempty")")(HandshakeForServerName,
                                                                   R"(inbound:"handshake-for-server-name,omitempty")")(
                    StrictMode, R"(inbound:"strict-mode,omitempty")")(WildcardSNI,
                                                                      R"(inbound:"wildcard-sni,omitempty")"))

struct SimpleObfsOption {
  bool Enable = false;
  std::string Mode;
};
VANTOREL_RECORD(SimpleObfsOption, (Enable, R"(inbound:"enable,omitempty")")(Mode, R"(inbound:"mode,omitempty")"))

// The KCP tunnel settings, copied unchanged (zero: the tunnel's own default); also the record
// the `kcp-tun` key decodes into.
struct KcpTun {
  bool Enable = false;
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int64_t Conn = 0;
  int64_t AutoExpire = 0;
  int64_t ScavengeTTL = 0;
  int64_t MTU = 0;
  int64_t RateLimit = 0;
  int64_t SndWnd = 0;
  int64_t RcvWnd = 0;
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int64_t NoDelay = 0;
  int64_t Interval = 0;
  int64_t Resend = 0;
  // Bound to the key `nc` in both tag sets, the one field here whose key isn't simply its own name
  // in lower case.
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t FrameSize = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;
};
// Both tags stand on every field because this one type is used in ShadowSocksOption and in
// ShadowsocksServer. A new field needs both, or one of the two sides has no key for it.
VANTOREL_RECORD(
    KcpTun,
    (Enable, R"(inbound:"enable" json:"enable")")(Key, R"(inbound:"key,omitempty" json:"key")")(
        Crypt, R"(inbound:"crypt,omitempty" json:"crypt")")(Mode, R"(inbound:"mode,omitempty" json:"mode")")(
        Conn, R"(inbound:"conn,omitempty" json:"conn")")(AutoExpire,
                                                         R"(inbound:"autoexpire,omitempty" json:"autoexpire")")(
        ScavengeTTL, R"(inbound:"scavengettl,omitempty" json:"scavengettl")")(
        MTU, R"(inbound:"mtu,omitempty" json:"mtu")")(RateLimit, R"(inbound:"ratelimit,omitempty" json:"ratelimit")")(
        SndWnd, R"(inbound:"sndwnd,omitempty" json:"sndwnd")")(RcvWnd, R"(inbound:"rcvwnd,omitempty" json:"rcvwnd")")(
        DataShard, R"(inbound:"datashard,omitempty" json:"datashard")")(
        ParityShard,
        R"(inbound:"parityshard,omitempty" json:"parityshard")")(DSCP, R"(inbound:"dscp,omitempty" json:"dscp")")(
        NoComp, R"(inbound:"nocomp,omitempty" json:"nocomp")")(AckNodelay,
                                                               R"(inbound:"acknodelay,omitempty" json:"acknodelay")")(
        NoDelay, R"(inbound:"nodelay,omitempty" json:"nodelay")")(Interval,
                                                                  R"(inbound:"interval,omitempty" json:"interval")")(
        Resend, R"(inbound:"resend,omitempty" json:"resend")")(NoCongestion, R"(inbound:"nc,omitempty" json:"nc")")(
        SockBuf, R"(inbound:"sockbuf,omitempty" json:"sockbuf")")(SmuxVer,
                                                                  R"(inbound:"smuxver,omitempty" json:"smuxver")")(
        SmuxBuf, R"(inbound:"smuxbuf,omitempty" json:"smuxbuf")")(FrameSize,
                                                                  R"(inbound:"framesize,omitempty" json:"framesize")")(
        StreamBuf,
        R"(inbound:"streambuf,omitempty" json:"streambuf")")(KeepAlive,
                                                             R"(inbound:"keepalive,omitempty" json:"keepalive")"))

struct ShadowSocksOption : frame::BaseOption, frame::InboundOption<ShadowSocksOption> {
  std::string Password;
  std::string Cipher;
  // On by default here, but the matching Udp in ShadowsocksServer starts as false. A settings
  // record built by hand, without going through a listener entry, thus has UDP off until it is
  // set.
  bool UDP = true;
  frame::MuxOptionRecord MuxOption;
  // Two levels of off exist for this front and for KcpTunOpt: the optional is empty, or it holds a
  // record whose Enable is false. Code that reads them must check for a value before it looks at
  // Enable.
  std::optional<ShadowTLSOption> ShadowTLSOpt;
  std::optional<KcpTun> KcpTunOpt;
  // Not optional, unlike the two fronts above: an entry without this section still has the record,
  // with Enable false and an empty Mode.
  SimpleObfsOption SimpleObfsOpt;
};
// The derived form of the macro also names frame::BaseOption, since the fields listed here are
// just the ones this struct adds itself.
VANTOREL_RECORD_DERIVED(
    ShadowSocksOption, (frame::BaseOption),
    (Password, R"(inbound:"password")")(Cipher, R"(inbound:"cipher")")(UDP, R"(inbound:"udp,omitempty")")(
        MuxOption, R"(inbound:"mux-option,omitempty")")(ShadowTLSOpt, R"(inbound:"shadow-tls,omitempty")")(
        KcpTunOpt, R"(inbound:"kcp-tun,omitempty")")(SimpleObfsOpt, R"(inbound:"simple-obfs,omitempty")"))

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};
VANTOREL_RECORD(ShadowTLSUser, (Name, R"(json:"name")")(Password, R"(json:"password")"))

struct ShadowTLSHandshake {
  std::string Dest;
  std::string Proxy;
};
VANTOREL_RECORD(ShadowTLSHandshake, (Dest, R"(json:"dest")")(Proxy, R"(json:"proxy")"))

struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshake Handshake;
  std::map<std::string, ShadowTLSHandshake> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};
VANTOREL_RECORD(ShadowTLS,
                (Enable, R"(json:"enable")")(Version, R"(json:"version")")(Password, R"(json:"password")")(
                    Users, R"(json:"users")")(Handshake, R"(json:"handshake")")(HandshakeForServerName,
                                                                                R"(json:"handshake-for-server-name")")(
                    StrictMode, R"(json:"strict-mode")")(WildcardSNI, R"(json:"wildcard-sni")"))

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
};
VANTOREL_RECORD(SimpleObfs, (Enable, R"(json:"enable")")(Mode, R"(json:"mode")"))

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  frame::MuxServerOption MuxOption;
  // The `server::` qualifier is needed because the member has the same name as its type. Written
  // unqualified, the name would mean the type first and the member afterwards within one class,
  // which C++ doesn't allow.
  server::ShadowTLS ShadowTLS;
  server::KcpTun KcpTun;
  server::SimpleObfs SimpleObfs;
};
VANTOREL_RECORD(ShadowsocksServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Password, R"(json:"password")")(
                    Cipher, R"(json:"cipher")")(Udp, R"(json:"udp")")(MuxOption, R"(json:"mux-option,omitempty")")(
                    ShadowTLS, R"(json:"shadow-tls,omitempty")")(KcpTun, R"(json:"kcp-tun,omitempty")")(
                    SimpleObfs, R"(json:"simple-obfs,omitempty")"))

// The settings of a named `shadowsocks` listener.
ShadowsocksServer ShadowsocksServerOf(const ShadowSocksOption& o, const std::string& listen);

}  // namespace vantorel::shadowsocks::server
