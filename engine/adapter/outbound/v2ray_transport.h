#pragma once
// The stream transports of the V2Ray-family outbounds (VMess, VLESS, Trojan): their option
// sub-records (`ws-opts`, `http-opts`, `h2-opts`, `grpc-opts`) and how each outbound's TLS keys
// become the configurations of the TLS client, the WebSocket transport, the HTTP/1.1 and HTTP/2
// transports and the gRPC tunnel client. The outbounds pick the transport by `network`; the
// functions here build what each choice needs.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/outbound/ech_reality.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/structure/record.h"
#include "constant/adapters.h"
#include "transport/v2ray/h2.h"
#include "transport/v2ray/http.h"
#include "transport/v2ray/tls.h"
#include "transport/v2ray/websocket.h"

namespace vantorel::v2ray::gun {
class Client;
}

namespace vantorel::outbound {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
VANTOREL_RECORD(
    WSOptions,
    (Path, R"(proxy:"path,omitempty" json:"path,omitempty")")(Headers,
                                                              R"(proxy:"headers,omitempty" json:"headers,omitempty")")(
        MaxEarlyData, R"(proxy:"max-early-data,omitempty" json:"max-early-data,omitempty")")(
        EarlyDataHeaderName, R"(proxy:"early-data-header-name,omitempty" json:"early-data-header-name,omitempty")")(
        V2rayHttpUpgrade, R"(proxy:"v2ray-http-upgrade,omitempty" json:"v2ray-http-upgrade,omitempty")")(
        V2rayHttpUpgradeFastOpen,
        R"(proxy:"v2ray-http-upgrade-fast-open,omitempty" json:"v2ray-http-upgrade-fast-open,omitempty")"))

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
};
VANTOREL_RECORD(HTTPOptions, (Method, R"(proxy:"method,omitempty" json:"method,omitempty")")(
                                 Path, R"(proxy:"path,omitempty" json:"path,omitempty")")(
                                 Headers, R"(proxy:"headers,omitempty" json:"headers,omitempty")"))

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
};
VANTOREL_RECORD(HTTP2Options, (Host, R"(proxy:"host,omitempty" json:"host,omitempty")")(
                                  Path, R"(proxy:"path,omitempty" json:"path,omitempty")"))

struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;  // seconds; 0: no pings
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};
VANTOREL_RECORD(GrpcOptions,
                (GrpcServiceName, R"(proxy:"grpc-service-name,omitempty" json:"grpc-service-name,omitempty")")(
                    GrpcUserAgent, R"(proxy:"grpc-user-agent,omitempty" json:"grpc-user-agent,omitempty")")(
                    PingInterval, R"(proxy:"ping-interval,omitempty" json:"ping-interval,omitempty")")(
                    MaxConnections, R"(proxy:"max-connections,omitempty" json:"max-connections,omitempty")")(
                    MinStreams, R"(proxy:"min-streams,omitempty" json:"min-streams,omitempty")")(
                    MaxStreams, R"(proxy:"max-streams,omitempty" json:"max-streams,omitempty")"))

// The authority an `h2-opts` without hosts names (put in at construction).
inline constexpr const char* kH2PlaceholderHost = "www.example.com";
// An empty host list becomes the placeholder; a given one stays as it is.
void DefaultH2Hosts(HTTP2Options& o);

// Which outbound the transport is built for: their TLS keys and defaults differ.
enum class V2RayKind { VMess, VLESS, Trojan };

// The TLS keys of one entry, under one set of names. VMess and VLESS: `tls`, `servername`;
// Trojan: TLS always on, ServerName = `sni` (already defaulted to the server).
struct V2RayTLS {
  bool TLS = false;
  std::string ServerName;
  std::optional<std::vector<std::string>> ALPN;  // absent stays apart from empty
  bool SkipCertVerify = false;
  std::string Fingerprint;  // server certificate pin
  std::string Certificate;  // client certificate
  std::string PrivateKey;
  std::string ClientFingerprint;
  ECHConfigPtr ECH;
  RealityConfigPtr Reality;
};

// Logs, once per outbound (call it at construction), the TLS keys that do nothing or weaken the
// connection: a pin, client certificate or ALPN next to REALITY (which ignores them), and
// skip-cert-verify.
void WarnTLSKeys(std::string_view name, const V2RayTLS& t);

// The TLS step of VMess and VLESS (their plain path, "http" and "h2"): Host = ServerName, else the
// server host; ALPN as given (none when absent), exactly ["h2"] for `network` "h2".
v2ray::TLSConfig VmessTLSConfig(const V2RayTLS& t, std::string_view serverHost, std::string_view network);
// Runs that step: conn unchanged when TLS is off.
Task<Result<net::ConnPtr>> StreamVmessTLS(const Context& ctx, net::ConnPtr conn, const V2RayTLS& t,
                                          std::string_view serverHost, std::string_view network);

// Trojan's TLS on TCP: Host = ServerName; ALPN as given, ["h2", "http/1.1"] when absent.
v2ray::TLSConfig TrojanTLSConfig(const V2RayTLS& t);

// The WebSocket configuration of one dial to serverAddr ("host:port"): Trojan always runs TLS
// inside it (server name and Host `sni`, ALPN as given or ["http/1.1"]); VMess and VLESS with
// `tls` offer only "http/1.1" and name servername, else the Host header, else the server host;
// VLESS without TLS and without a Host header sends a random host and browser User-Agent. REALITY
// is never used here. The TLS settings' error (pin, client certificate) is returned.
Result<v2ray::WebsocketConfig> NewWebsocketConfig(V2RayKind kind, const WSOptions& o, const V2RayTLS& t,
                                                  std::string_view serverAddr);

// HTTP/1.1 obfuscation of VMess and VLESS (after their TLS step): Host = the server host, the rest
// as configured (the transport fills in what is empty).
v2ray::HTTPConfig NewHTTPConfig(const HTTPOptions& o, std::string_view serverHost);
// HTTP/2 of VMess and VLESS (after their TLS step with ALPN "h2"); run DefaultH2Hosts on the
// options at construction first.
v2ray::H2Config NewH2Config(const HTTP2Options& o);

// The stream transport of a VMess or VLESS entry over its dialled connection (addr: "host:port"):
// WebSocket with TLS inside it; the gRPC tunnel's stream unchanged (its TLS is below the tunnel);
// else the TLS step, then the HTTP/1.1 obfuscation or HTTP/2 for "http" and "h2".
Task<Result<net::ConnPtr>> StreamVmessTransport(const Context& ctx, net::ConnPtr conn, V2RayKind kind,
                                                std::string_view network, const WSOptions& ws, const HTTPOptions& http,
                                                const HTTP2Options& h2, const V2RayTLS& t, std::string_view serverHost,
                                                std::string_view addr);

// The limits of the gRPC client: as configured, or one connection when all three are 0.
struct GrpcLimits {
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};
GrpcLimits GrpcLimitsOf(const GrpcOptions& o);

// The TLS configuration of the gRPC tunnel: none for VMess and VLESS without `tls`; Host =
// ServerName, else the server host; ALPN exactly ["h2"].
std::optional<v2ray::TLSConfig> GrpcTLSConfig(V2RayKind kind, const V2RayTLS& t, std::string_view serverHost);
// The tunnel's host: ServerName, else the whole server address with its port.
std::string GrpcTunnelHost(const V2RayTLS& t, std::string_view serverAddr);
// The gRPC tunnel client of an outbound (built once, at construction): each of its transports
// dials serverAddr through dialer, whatever the tunnel asks for ("%s connect error: %s" with the
// server address and the cause's text on failure).
std::shared_ptr<v2ray::gun::Client> NewGrpcClient(V2RayKind kind, const GrpcOptions& o, const V2RayTLS& t,
                                                  const std::string& serverAddr, constant::DialerPtr dialer);

}  // namespace vantorel::outbound
