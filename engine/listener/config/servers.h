/*
 * Defines plain value records for the protocol servers and ties each field to its JSON key. Small
 * records such as MuxServerOption and ShadowTLSHandshake are nested by value in the larger ones,
 * so copying a server record copies its whole configuration. The records do no checking: texts,
 * sizes and versions stay as they were given. Because the JSON text is used for comparison, a
 * change to a key, a tag or a nested record alters the text of each server that contains it.
 */
#pragma once
// Settings records of the protocol servers the engine runs for its clients (Shadowsocks, Trojan,
// VMess, VLESS, AnyTLS, Snell, TUIC and Hysteria2 here; the other kinds' records sit beside their named listeners).
// Each begins with Enable (Snell's has none) and Listen ("host:port", or several joined by ",").
// Their JSON form is what a server's Config gives: passwords and keys are written there, so that
// text is only compared, never logged or served.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/structure/record.h"
#include "listener/config/config.h"

namespace vantorel::listener {

// The addresses of a Listen text, split at every ",".
inline std::vector<std::string> SplitListen(const std::string& listen) {
  // Pieces are copied exactly, with no trimming and no dropping of empty ones. An empty text
  // therefore yields one empty address, and a space after a comma stays in front of the next
  // address.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto p = listen.find(',', start);
    // For "a:1,b:2" the first comma is at 3, so the piece is the 3 characters from 0. The search
    // resumes at 4, finds no comma, and the rest "b:2" ends the loop.
    out.push_back(listen.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    // After a trailing comma this equals the length of the text, which substr still accepts;
    // "a:1," gives "a:1" and an empty piece.
    start = p + 1;
  }
}

// The two rates stay as text, so a malformed one is not noticed when the record is filled.
struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
// Fields and keys are paired by hand. A member added to the struct also needs an entry here, or a
// change to it would not show in the compared text.
VANTOREL_RECORD(BrutalOption, (Enabled, R"(json:"enabled")")(Up, R"(json:"up")")(Down, R"(json:"down")"))

struct MuxServerOption {
  // This record is nested in the Shadowsocks, Trojan, VMess, VLESS, TUIC and Hysteria2 records, so
  // a field added here reaches the text of all six. AnyTLS and Snell do not carry it.
  bool Padding = false;
  BrutalOption Brutal;
};
VANTOREL_RECORD(MuxServerOption, (Padding, R"(json:"padding")")(Brutal, R"(json:"brutal")"))

struct ShadowTLSUser {
  // Users of this kind are held in a vector, which keeps their order and repeated names; swapping
  // two users makes a different record.
  std::string Name;
  std::string Password;
};
VANTOREL_RECORD(ShadowTLSUser, (Name, R"(json:"name")")(Password, R"(json:"password")"))

struct ShadowTLSHandshake {
  // Serves twice in ShadowTLS: once as the general handshake target and once as the value type of
  // the per-name map.
  std::string Dest;
  std::string Proxy;
};
VANTOREL_RECORD(ShadowTLSHandshake, (Dest, R"(json:"dest")")(Proxy, R"(json:"proxy")"))

struct ShadowTLS {
  bool Enable = false;
  // The ShadowTLS protocol ties the credentials to this number: version 2 has one shared password,
  // version 3 a list of named users. The record can hold both at once and does not check that they
  // fit the version; 0 means that none was set.
  int64_t Version = 0;
  std::string Password;
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshake Handshake;
  // Keyed by server name. The map keeps its keys sorted and unique, so the order in which entries
  // were added leaves no trace, and one name cannot have two targets.
  std::map<std::string, ShadowTLSHandshake> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};
VANTOREL_RECORD(ShadowTLS, (Enable, R"(json:"enable")")(Version, R"(json:"version")")(Password, R"(json:"password")")(
                               Users, R"(json:"users")")(Handshake, R"(json:"handshake")")(
                               HandshakeForServerName, R"(json:"handshake-for-server-name")")(
                               StrictMode, R"(json:"strict-mode")")(WildcardSNI, R"(json:"wildcard-sni")"))

// The KCP tunnel settings, copied unchanged (zero: the tunnel's own default); also the record
// the `kcp-tun` key decodes into.
struct KcpTun {
  // The numbers are plain integers with zero as the default, so a setting written as 0 cannot be
  // told from one left out.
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
  // The two shard counts set the forward error correction. With 10 data and 3 parity shards, any
  // 10 packets of a group of 13 are enough to rebuild it.
  int64_t DataShard = 0;
  int64_t ParityShard = 0;
  int64_t DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  // This and the next three fields match the arguments of KCP's own nodelay call, in the same
  // order. That is why NoDelay and NoCongestion are numbers, while NoComp and AckNodelay are
  // booleans.
  int64_t NoDelay = 0;
  int64_t Interval = 0;
  int64_t Resend = 0;
  int64_t NoCongestion = 0;
  int64_t SockBuf = 0;
  int64_t SmuxVer = 0;
  int64_t SmuxBuf = 0;
  int64_t FrameSize = 0;
  int64_t StreamBuf = 0;
  int64_t KeepAlive = 0;
};
// Each field has two tags, one for reading the configuration and one for the written JSON, and the
// key name is the same in both. A renamed key has to be changed in both tags. NoCongestion is the
// field whose key is shortened, to "nc".
VANTOREL_RECORD(KcpTun, (Enable, R"(inbound:"enable" json:"enable")")(Key, R"(inbound:"key,omitempty" json:"key")")(Crypt, R"(inbound:"crypt,omitempty" json:"crypt")")(
                            Mode, R"(inbound:"mode,omitempty" json:"mode")")(Conn, R"(inbound:"conn,omitempty" json:"conn")")(AutoExpire, R"(inbound:"autoexpire,omitempty" json:"autoexpire")")(
                            ScavengeTTL, R"(inbound:"scavengettl,omitempty" json:"scavengettl")")(MTU, R"(inbound:"mtu,omitempty" json:"mtu")")(
                            RateLimit, R"(inbound:"ratelimit,omitempty" json:"ratelimit")")(SndWnd, R"(inbound:"sndwnd,omitempty" json:"sndwnd")")(
                            RcvWnd, R"(inbound:"rcvwnd,omitempty" json:"rcvwnd")")(DataShard, R"(inbound:"datashard,omitempty" json:"datashard")")(
                            ParityShard, R"(inbound:"parityshard,omitempty" json:"parityshard")")(DSCP, R"(inbound:"dscp,omitempty" json:"dscp")")(
                            NoComp, R"(inbound:"nocomp,omitempty" json:"nocomp")")(AckNodelay, R"(inbound:"acknodelay,omitempty" json:"acknodelay")")(
                            NoDelay, R"(inbound:"nodelay,omitempty" json:"nodelay")")(Interval, R"(inbound:"interval,omitempty" json:"interval")")(
                            Resend, R"(inbound:"resend,omitempty" json:"resend")")(NoCongestion, R"(inbound:"nc,omitempty" json:"nc")")(
                            SockBuf, R"(inbound:"sockbuf,omitempty" json:"sockbuf")")(SmuxVer, R"(inbound:"smuxver,omitempty" json:"smuxver")")(
                            SmuxBuf, R"(inbound:"smuxbuf,omitempty" json:"smuxbuf")")(FrameSize, R"(inbound:"framesize,omitempty" json:"framesize")")(
                            StreamBuf, R"(inbound:"streambuf,omitempty" json:"streambuf")")(KeepAlive, R"(inbound:"keepalive,omitempty" json:"keepalive")"))

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
};
VANTOREL_RECORD(SimpleObfs, (Enable, R"(json:"enable")")(Mode, R"(json:"mode")"))

struct ShadowsocksServer {
  // This kind has a single password and cipher for the whole server, where the Trojan, VMess and
  // VLESS records hold a list of users.
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  MuxServerOption MuxOption;
  // The namespace prefix is required. The member has the name of its type, and within the struct
  // the bare name would then stand for two things. The same applies to the two members below, and
  // to TrojanSSOption and XHTTPConfig in later records.
  listener::ShadowTLS ShadowTLS;
  listener::KcpTun KcpTun;
  listener::SimpleObfs SimpleObfs;
};
VANTOREL_RECORD(ShadowsocksServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Password, R"(json:"password")")(
                    Cipher, R"(json:"cipher")")(Udp, R"(json:"udp")")(MuxOption, R"(json:"mux-option,omitempty")")(
                    ShadowTLS, R"(json:"shadow-tls,omitempty")")(KcpTun, R"(json:"kcp-tun,omitempty")")(
                    SimpleObfs, R"(json:"simple-obfs,omitempty")"))

// The written form of the REALITY settings a server record carries.
VANTOREL_RECORD(RealityLimitFallback, (AfterBytes, R"(json:"after-bytes")")(BytesPerSec, R"(json:"bytes-per-sec")")(
                                          BurstBytesPerSec, R"(json:"burst-bytes-per-sec")"))
VANTOREL_RECORD(RealityServerConfig,
                (Dest, R"(json:"dest")")(PrivateKey, R"(json:"private-key")")(ShortID, R"(json:"short-id")")(
                    ServerNames, R"(json:"server-names")")(MaxTimeDifference, R"(json:"max-time-difference")")(
                    Proxy, R"(json:"proxy")")(LimitFallbackUpload, R"(json:"limit-fallback-upload")")(
                    LimitFallbackDownload, R"(json:"limit-fallback-download")"))

struct TrojanUser {
  // The name and the password are separate fields in a list, so the record itself does not prevent
  // two users from sharing either one.
  std::string Username;
  std::string Password;
};
VANTOREL_RECORD(TrojanUser, (Username, R"(json:"username")")(Password, R"(json:"password")"))

struct TrojanSSOption {
  // Has its own password, separate from those of the Trojan users, and stays off by default.
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
VANTOREL_RECORD(TrojanSSOption, (Enabled, R"(json:"enabled")")(Method, R"(json:"method")")(
                                    Password, R"(json:"password")"))

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  // These five texts, from Certificate to EchKey, recur with the same names in the VMess, VLESS,
  // AnyTLS, TUIC and Hysteria2 records and in AuthServer. RealityConfig follows them only in the
  // Trojan, VMess and VLESS records. A new field for the shared set has to be added to each struct
  // and to its tag list.
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityServerConfig RealityConfig;
  MuxServerOption MuxOption;
  listener::TrojanSSOption TrojanSSOption;
};
// The last key is "ss-option", shorter than the field name, so it cannot be derived from the
// member.
VANTOREL_RECORD(TrojanServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users")")(
                    WsPath, R"(json:"ws-path")")(GrpcServiceName, R"(json:"grpc-service-name")")(
                    Certificate, R"(json:"certificate")")(PrivateKey, R"(json:"private-key")")(
                    ClientAuthType, R"(json:"client-auth-type")")(ClientAuthCert, R"(json:"client-auth-cert")")(
                    EchKey, R"(json:"ech-key")")(RealityConfig, R"(json:"reality-config")")(
                    MuxOption, R"(json:"mux-option")")(TrojanSSOption, R"(json:"ss-option")"))

struct VmessUser {
  std::string Username;
  std::string UUID;
  // In VMess, 0 selects the AEAD form of the request header, and a positive number the legacy
  // form. The JSON key "alterId" is in camel case, unlike the hyphenated keys around it.
  int AlterID = 0;
};
VANTOREL_RECORD(VmessUser, (Username, R"(json:"username")")(UUID, R"(json:"uuid")")(AlterID, R"(json:"alterId")"))

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  // Each user carries its own UUID and AlterID, so users of both header forms can stand in one
  // list.
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityServerConfig RealityConfig;
  MuxServerOption MuxOption;
};
VANTOREL_RECORD(VmessServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users")")(
                    WsPath, R"(json:"ws-path")")(GrpcServiceName, R"(json:"grpc-service-name")")(
                    Certificate, R"(json:"certificate")")(PrivateKey, R"(json:"private-key")")(
                    ClientAuthType, R"(json:"client-auth-type")")(ClientAuthCert, R"(json:"client-auth-cert")")(
                    EchKey, R"(json:"ech-key")")(RealityConfig, R"(json:"reality-config")")(
                    MuxOption, R"(json:"mux-option")"))

struct VlessUser {
  std::string Username;
  std::string UUID;
  // Set per user, so two users of one server may have different flows, whereas Decryption below
  // applies to the whole server.
  std::string Flow;
};
VANTOREL_RECORD(VlessUser, (Username, R"(json:"username")")(UUID, R"(json:"uuid")")(Flow, R"(json:"flow")"))

// The XHTTP transport of a VLESS server (the server's half of the XHTTP settings).
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  // Held as text because XHTTP allows a range here, such as "100-1000", which an integer field
  // could not carry.
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  // The session, sequence and uplink data settings come in pairs: a placement says in which part
  // of the request the value travels, and the key gives its name there. Changing one of a pair
  // without the other can leave the two sides looking in different places.
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
};
VANTOREL_RECORD(XHTTPConfig,
                (Path, R"(json:"path")")(Host, R"(json:"host")")(Mode, R"(json:"mode")")(
                    XPaddingBytes, R"(json:"x-padding-bytes")")(XPaddingObfsMode, R"(json:"x-padding-obfs-mode")")(
                    XPaddingKey, R"(json:"x-padding-key")")(XPaddingHeader, R"(json:"x-padding-header")")(
                    XPaddingPlacement, R"(json:"x-padding-placement")")(XPaddingMethod, R"(json:"x-padding-method")")(
                    UplinkHTTPMethod, R"(json:"uplink-http-method")")(SessionPlacement, R"(json:"session-placement")")(
                    SessionKey, R"(json:"session-key")")(SeqPlacement, R"(json:"seq-placement")")(
                    SeqKey, R"(json:"seq-key")")(UplinkDataPlacement, R"(json:"uplink-data-placement")")(
                    UplinkDataKey, R"(json:"uplink-data-key")")(UplinkChunkSize, R"(json:"uplink-chunk-size")")(
                    NoSSEHeader, R"(json:"no-sse-header")")(ScStreamUpServerSecs, R"(json:"sc-stream-up-server-secs")")(
                    ScMaxBufferedPosts, R"(json:"sc-max-buffered-posts")")(
                    ScMaxEachPostBytes, R"(json:"sc-max-each-post-bytes")"))

struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;
  // The record can hold a WebSocket path, XHTTP settings and a gRPC service name together; nothing
  // here makes them exclude each other.
  std::string WsPath;
  listener::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityServerConfig RealityConfig;
  MuxServerOption MuxOption;
};
VANTOREL_RECORD(VlessServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users")")(
                    Decryption, R"(json:"decryption")")(WsPath, R"(json:"ws-path")")(
                    XHTTPConfig, R"(json:"xhttp-config")")(GrpcServiceName, R"(json:"grpc-service-name")")(
                    Certificate, R"(json:"certificate")")(PrivateKey, R"(json:"private-key")")(
                    ClientAuthType, R"(json:"client-auth-type")")(ClientAuthCert, R"(json:"client-auth-cert")")(
                    EchKey, R"(json:"ech-key")")(RealityConfig, R"(json:"reality-config")")(
                    MuxOption, R"(json:"mux-option")"))

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  // Being a map, it holds one password per name and sorts the names, so reordering the users does
  // not change the record. The Trojan, VMess and VLESS lists do keep their order.
  std::map<std::string, std::string> Users;  // user name to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;
};
VANTOREL_RECORD(AnyTLSServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users")")(
                    Certificate, R"(json:"certificate")")(PrivateKey, R"(json:"private-key")")(
                    ClientAuthType, R"(json:"client-auth-type")")(ClientAuthCert, R"(json:"client-auth-cert")")(
                    EchKey, R"(json:"ech-key")")(PaddingScheme, R"(json:"padding-scheme")"))

// The Snell server's settings (no Enable: the kind has none); its JSON keys are the field names.
struct SnellServer {
  std::string Listen;
  std::string Psk;
  int64_t Version = 0;
  bool UDP = false;
  std::string ObfsMode;
  std::string ObfsHost;  // kept for Config; the server does not use it
};
// The keys are capitalised like the members, unlike the lower-case keys of the other servers;
// changing their case would change the compared text.
VANTOREL_RECORD(SnellServer, (Listen, R"(json:"Listen")")(Psk, R"(json:"Psk")")(Version, R"(json:"Version")")(
                                 UDP, R"(json:"UDP")")(ObfsMode, R"(json:"ObfsMode")")(ObfsHost, R"(json:"ObfsHost")"))

// The TUIC server's settings (the named `tuic` listener and the top-level `tuic-server`).
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  // The two protocol versions authenticate differently, hence the two containers. Both keys are
  // marked omitempty, so a server that uses only tokens has no "users" key in its text, and the
  // reverse.
  std::vector<std::string> Token;            // version 4
  std::map<std::string, std::string> Users;  // version 5: user UUID text to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  // A plain count without a unit, so 15 seconds is stored as 15000. The JSON key does not show the
  // unit either.
  int64_t MaxIdleTime = 0;            // milliseconds
  int64_t AuthenticationTimeout = 0;  // milliseconds
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;  // carried, not used: the frame size follows the relay size
  int64_t CWND = 0;
  std::string BBRProfile;
  MuxServerOption MuxOption;
};
// Fields marked omitempty disappear from the text when they are zero or empty, while the others,
// such as the certificate and the ECH key, are written even when empty. Moving a field from one
// group to the other changes the text of servers that leave it unset.
VANTOREL_RECORD(TuicServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Token, R"(json:"token,omitempty")")(
                    Users, R"(json:"users,omitempty")")(Certificate, R"(json:"certificate")")(
                    PrivateKey, R"(json:"private-key")")(ClientAuthType, R"(json:"client-auth-type,omitempty")")(
                    ClientAuthCert, R"(json:"client-auth-cert,omitempty")")(EchKey, R"(json:"ech-key")")(
                    CongestionController, R"(json:"congestion-controller,omitempty")")(
                    MaxIdleTime, R"(json:"max-idle-time,omitempty")")(
                    AuthenticationTimeout, R"(json:"authentication-timeout,omitempty")")(
                    ALPN, R"(json:"alpn,omitempty")")(
                    MaxUdpRelayPacketSize, R"(json:"max-udp-relay-packet-size,omitempty")")(
                    MaxDatagramFrameSize, R"(json:"max-datagram-frame-size,omitempty")")(
                    CWND, R"(json:"cwnd,omitempty")")(BBRProfile, R"(json:"bbr-profile,omitempty")")(
                    MuxOption, R"(json:"mux-option")"))

// Where a Hysteria2 server registers itself so that clients reach it through NAT.
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  // STUN servers tell a host which public address and port its packets appear to come from, which
  // a server behind NAT cannot see for itself.
  std::vector<std::string> STUNServers;
  // From here on the TLS fields describe the connection this server opens, as a client, to the
  // realm server. Certificate, PrivateKey and ALPN also exist in Hysteria2Server, where they
  // belong to the listening side, so the two sets must not be mixed up.
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;  // a client certificate
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;  // the proxy or group the realm server is reached through
};
// All fields here are omitted when empty, but the "realm-opts" key that holds them is not marked
// so. An unconfigured realm therefore still appears, as an empty object.
VANTOREL_RECORD(Hysteria2RealmOption,
                (Enable, R"(json:"enable,omitempty")")(ServerURL, R"(json:"server-url,omitempty")")(
                    Token, R"(json:"token,omitempty")")(RealmID, R"(json:"realm-id,omitempty")")(
                    STUNServers, R"(json:"stun-servers,omitempty")")(SNI, R"(json:"sni,omitempty")")(
                    SkipCertVerify, R"(json:"skip-cert-verify,omitempty")")(
                    Fingerprint, R"(json:"fingerprint,omitempty")")(Certificate, R"(json:"certificate,omitempty")")(
                    PrivateKey, R"(json:"private-key,omitempty")")(ALPN, R"(json:"alpn,omitempty")")(
                    Proxy, R"(json:"proxy,omitempty")"))

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  // As with AnyTLS, a map allows one password per name and makes the order of the users
  // irrelevant.
  std::map<std::string, std::string> Users;  // user name to password
  std::string Obfs;                          // "salamander" or "gecko"
  std::string ObfsPassword;
  int64_t ObfsMinPacketSize = 0;
  int64_t ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int64_t MaxIdleTime = 0;  // carried, not applied
  std::vector<std::string> ALPN;
  std::string Up;  // bandwidth texts
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  MuxServerOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  // QUIC flow control works on two levels: the stream windows limit a single stream, the
  // connection windows the sum of all streams. Each level has a starting size and a limit up to
  // which it may grow, so the initial value is meant to be no larger than its maximum. The record
  // does not enforce this.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};
// Unlike in the TUIC and AnyTLS records, "ech-key" is marked omitempty here, so an unset key
// leaves no trace in the text. The four window keys behave the same way at 0.
VANTOREL_RECORD(Hysteria2Server,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users,omitempty")")(
                    Obfs, R"(json:"obfs,omitempty")")(ObfsPassword, R"(json:"obfs-password,omitempty")")(
                    ObfsMinPacketSize, R"(json:"obfs-min-packet-size,omitempty")")(
                    ObfsMaxPacketSize, R"(json:"obfs-max-packet-size,omitempty")")(
                    Certificate, R"(json:"certificate")")(PrivateKey, R"(json:"private-key")")(
                    ClientAuthType, R"(json:"client-auth-type,omitempty")")(
                    ClientAuthCert, R"(json:"client-auth-cert,omitempty")")(EchKey, R"(json:"ech-key,omitempty")")(
                    MaxIdleTime, R"(json:"max-idle-time,omitempty")")(ALPN, R"(json:"alpn,omitempty")")(
                    Up, R"(json:"up,omitempty")")(Down, R"(json:"down,omitempty")")(
                    IgnoreClientBandwidth, R"(json:"ignore-client-bandwidth,omitempty")")(
                    Masquerade, R"(json:"masquerade,omitempty")")(CWND, R"(json:"cwnd,omitempty")")(
                    BBRProfile, R"(json:"bbr-profile,omitempty")")(UdpMTU, R"(json:"udp-mtu,omitempty")")(
                    MuxOption, R"(json:"mux-option")")(RealmOpts, R"(json:"realm-opts")")(
                    InitialStreamReceiveWindow, R"(json:"initial-stream-receive-window,omitempty")")(
                    MaxStreamReceiveWindow, R"(json:"max-stream-receive-window,omitempty")")(
                    InitialConnectionReceiveWindow, R"(json:"initial-connection-receive-window,omitempty")")(
                    MaxConnectionReceiveWindow, R"(json:"max-connection-receive-window,omitempty")"))

}  // namespace vantorel::listener
