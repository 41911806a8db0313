#pragma once
// The Hysteria2 server's records: the `hysteria2` listener entry (with its realm registration)
// and the settings the server runs with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::hysteria2::server {

struct Hysteria2RealmOptionRecord {
  bool Enable = false;
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;
};
VANTOREL_RECORD(Hysteria2RealmOptionRecord,
                (Enable, R"(inbound:"enable,omitempty")")(ServerURL, R"(inbound:"server-url,omitempty")")(
                    Token, R"(inbound:"token,omitempty")")(RealmID, R"(inbound:"realm-id,omitempty")")(
                    STUNServers, R"(inbound:"stun-servers,omitempty")")(SNI, R"(inbound:"sni,omitempty")")(
                    SkipCertVerify, R"(inbound:"skip-cert-verify,omitempty")")(Fingerprint,
                                                                               R"(inbound:"fingerprint,omitempty")")(
                    Certificate, R"(inbound:"certificate,omitempty")")(PrivateKey,
                                                                       R"(inbound:"private-key,omitempty")")(
                    ALPN, R"(inbound:"alpn,omitempty")")(Proxy, R"(inbound:"proxy,omitempty")"))

struct Hysteria2Option : frame::BaseOption, frame::InboundOption<Hysteria2Option> {
  std::map<std::string, std::string> Users;
  std::string Obfs, ObfsPassword;
  int64_t ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  frame::MuxOptionRecord MuxOption;
  Hysteria2RealmOptionRecord RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;
};
VANTOREL_RECORD_DERIVED(
    Hysteria2Option, (frame::BaseOption),
    (Users, R"(inbound:"users,omitempty")")(Obfs, R"(inbound:"obfs,omitempty")")(
        ObfsPassword, R"(inbound:"obfs-password,omitempty")")(ObfsMinPacketSize,
                                                              R"(inbound:"obfs-min-packet-size,omitempty")")(
        ObfsMaxPacketSize, R"(inbound:"obfs-max-packet-size,omitempty")")(Certificate, R"(inbound:"certificate")")(
        PrivateKey, R"(inbound:"private-key")")(ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
        ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
        MaxIdleTime,
        R"(inbound:"max-idle-time,omitempty")")(ALPN, R"(inbound:"alpn,omitempty")")(Up, R"(inbound:"up,omitempty")")(
        Down, R"(inbound:"down,omitempty")")(IgnoreClientBandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")")(
        Masquerade, R"(inbound:"masquerade,omitempty")")(CWND, R"(inbound:"cwnd,omitempty")")(
        BBRProfile, R"(inbound:"bbr-profile,omitempty")")(UdpMTU, R"(inbound:"udp-mtu,omitempty")")(
        MuxOption, R"(inbound:"mux-option,omitempty")")(RealmOpts, R"(inbound:"realm-opts,omitempty")")(
        InitialStreamReceiveWindow, R"(inbound:"initial-stream-receive-window,omitempty")")(
        MaxStreamReceiveWindow,
        R"(inbound:"max-stream-receive-window,omitempty")")(InitialConnectionReceiveWindow,
                                                            R"(inbound:"initial-connection-receive-window,omitempty")")(
        MaxConnectionReceiveWindow, R"(inbound:"max-connection-receive-window,omitempty")"))

// Where a Hysteria2 server registers itself so that clients reach it through NAT.
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;  // a client certificate
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;  // the proxy or group the realm server is reached through
};
VANTOREL_RECORD(Hysteria2RealmOption,
                (Enable, R"(json:"enable,omitempty")")(ServerURL, R"(json:"server-url,omitempty")")(
                    Token, R"(json:"token,omitempty")")(RealmID, R"(json:"realm-id,omitempty")")(
                    STUNServers, R"(json:"stun-servers,omitempty")")(SNI, R"(json:"sni,omitempty")")(
                    SkipCertVerify, R"(json:"skip-cert-verify,omitempty")")(Fingerprint,
                                                                            R"(json:"fingerprint,omitempty")")(
                    Certificate, R"(json:"certificate,omitempty")")(PrivateKey, R"(json:"private-key,omitempty")")(
                    ALPN, R"(json:"alpn,omitempty")")(Proxy, R"(json:"proxy,omitempty")"))

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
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
  frame::MuxServerOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};
VANTOREL_RECORD(
    Hysteria2Server,
    (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users,omitempty")")(
        Obfs, R"(json:"obfs,omitempty")")(ObfsPassword, R"(json:"obfs-password,omitempty")")(
        ObfsMinPacketSize, R"(json:"obfs-min-packet-size,omitempty")")(ObfsMaxPacketSize,
                                                                       R"(json:"obfs-max-packet-size,omitempty")")(
        Certificate, R"(json:"certificate")")(PrivateKey, R"(json:"private-key")")(
        ClientAuthType, R"(json:"client-auth-type,omitempty")")(ClientAuthCert, R"(json:"client-auth-cert,omitempty")")(
        EchKey, R"(json:"ech-key,omitempty")")(MaxIdleTime, R"(json:"max-idle-time,omitempty")")(
        ALPN, R"(json:"alpn,omitempty")")(Up, R"(json:"up,omitempty")")(Down, R"(json:"down,omitempty")")(
        IgnoreClientBandwidth, R"(json:"ignore-client-bandwidth,omitempty")")(Masquerade,
                                                                              R"(json:"masquerade,omitempty")")(
        CWND, R"(json:"cwnd,omitempty")")(BBRProfile, R"(json:"bbr-profile,omitempty")")(
        UdpMTU, R"(json:"udp-mtu,omitempty")")(MuxOption, R"(json:"mux-option")")(RealmOpts, R"(json:"realm-opts")")(
        InitialStreamReceiveWindow,
        R"(json:"initial-stream-receive-window,omitempty")")(MaxStreamReceiveWindow,
                                                             R"(json:"max-stream-receive-window,omitempty")")(
        InitialConnectionReceiveWindow,
        R"(json:"initial-connection-receive-window,omitempty")")(MaxConnectionReceiveWindow,
                                                                 R"(json:"max-connection-receive-window,omitempty")"))

}  // namespace vantorel::hysteria2::server
