#pragma once
// The `xhttp-opts` of the VLESS outbound (network "xhttp"): its keys, the `reuse-settings` and
// `download-settings` sub-records, and how they become the XHTTP client with its transport makers.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/ech_reality.h"
#include "adapter/outbound/v2ray_transport.h"
#include "common/structure/record.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/transport.h"

namespace vantorel::outbound {

struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  int HKeepAlivePeriod = 0;  // seconds; passed on unchanged (0 and negative have meanings)
};
VANTOREL_RECORD(XHTTPReuseSettings,
                (MaxConcurrency, R"(proxy:"max-concurrency,omitempty" json:"max-concurrency,omitempty")")(
                    MaxConnections, R"(proxy:"max-connections,omitempty" json:"max-connections,omitempty")")(
                    CMaxReuseTimes, R"(proxy:"c-max-reuse-times,omitempty" json:"c-max-reuse-times,omitempty")")(
                    HMaxRequestTimes, R"(proxy:"h-max-request-times,omitempty" json:"h-max-request-times,omitempty")")(
                    HMaxReusableSecs, R"(proxy:"h-max-reusable-secs,omitempty" json:"h-max-reusable-secs,omitempty")")(
                    HKeepAlivePeriod, R"(proxy:"h-keep-alive-period,omitempty" json:"h-keep-alive-period,omitempty")"))

// A separate server for the download half: a key that is present replaces the main value.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<ECHOptions> ECHOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;
};
VANTOREL_RECORD(
    XHTTPDownloadSettings,
    (Path, R"(proxy:"path,omitempty" json:"path,omitempty")")(Host, R"(proxy:"host,omitempty" json:"host,omitempty")")(
        Headers, R"(proxy:"headers,omitempty" json:"headers,omitempty")")(
        ReuseSettings, R"(proxy:"reuse-settings,omitempty" json:"reuse-settings,omitempty")")(
        Server,
        R"(proxy:"server,omitempty" json:"server,omitempty")")(Port, R"(proxy:"port,omitempty" json:"port,omitempty")")(
        TLS, R"(proxy:"tls,omitempty" json:"tls,omitempty")")(ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(
        ECHOpts, R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        RealityOpts, R"(proxy:"reality-opts,omitempty" json:"reality-opts,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        ServerName, R"(proxy:"servername,omitempty" json:"servername,omitempty")")(
        ClientFingerprint, R"(proxy:"client-fingerprint,omitempty" json:"client-fingerprint,omitempty")"))

struct XHTTPOptions {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
};
VANTOREL_RECORD(
    XHTTPOptions,
    (Path, R"(proxy:"path,omitempty" json:"path,omitempty")")(Host, R"(proxy:"host,omitempty" json:"host,omitempty")")(
        Mode,
        R"(proxy:"mode,omitempty" json:"mode,omitempty")")(Headers,
                                                           R"(proxy:"headers,omitempty" json:"headers,omitempty")")(
        NoGRPCHeader, R"(proxy:"no-grpc-header,omitempty" json:"no-grpc-header,omitempty")")(
        XPaddingBytes, R"(proxy:"x-padding-bytes,omitempty" json:"x-padding-bytes,omitempty")")(
        XPaddingObfsMode, R"(proxy:"x-padding-obfs-mode,omitempty" json:"x-padding-obfs-mode,omitempty")")(
        XPaddingKey, R"(proxy:"x-padding-key,omitempty" json:"x-padding-key,omitempty")")(
        XPaddingHeader, R"(proxy:"x-padding-header,omitempty" json:"x-padding-header,omitempty")")(
        XPaddingPlacement, R"(proxy:"x-padding-placement,omitempty" json:"x-padding-placement,omitempty")")(
        XPaddingMethod, R"(proxy:"x-padding-method,omitempty" json:"x-padding-method,omitempty")")(
        UplinkHTTPMethod, R"(proxy:"uplink-http-method,omitempty" json:"uplink-http-method,omitempty")")(
        SessionPlacement, R"(proxy:"session-placement,omitempty" json:"session-placement,omitempty")")(
        SessionKey, R"(proxy:"session-key,omitempty" json:"session-key,omitempty")")(
        SeqPlacement, R"(proxy:"seq-placement,omitempty" json:"seq-placement,omitempty")")(
        SeqKey, R"(proxy:"seq-key,omitempty" json:"seq-key,omitempty")")(
        UplinkDataPlacement, R"(proxy:"uplink-data-placement,omitempty" json:"uplink-data-placement,omitempty")")(
        UplinkDataKey, R"(proxy:"uplink-data-key,omitempty" json:"uplink-data-key,omitempty")")(
        UplinkChunkSize, R"(proxy:"uplink-chunk-size,omitempty" json:"uplink-chunk-size,omitempty")")(
        ScMaxEachPostBytes, R"(proxy:"sc-max-each-post-bytes,omitempty" json:"sc-max-each-post-bytes,omitempty")")(
        ScMinPostsIntervalMs,
        R"(proxy:"sc-min-posts-interval-ms,omitempty" json:"sc-min-posts-interval-ms,omitempty")")(
        ReuseSettings, R"(proxy:"reuse-settings,omitempty" json:"reuse-settings,omitempty")")(
        DownloadSettings, R"(proxy:"download-settings,omitempty" json:"download-settings,omitempty")"))

// Where one half of an XHTTP connection goes: the server address, its TLS keys and ALPN.
struct XHTTPEndpoint {
  std::string Server;  // host
  int Port = 0;
  V2RayTLS TLS;
};

// The main XHTTP configuration: every mapped key, Host = `host`, else servername, else server.
xhttp::Config XHTTPConfigOf(const XHTTPOptions& o, const V2RayTLS& t, const std::string& server);

// The transport maker of one endpoint: TCP to its address through dialer, its TLS step (ALPN
// ["h2"] when the transport speaks HTTP/2), QUIC to its address (each attempt over a socket from
// dialer, with dialOpts; 0-RTT allowed) with ALPN ["h3"], its ALPN and keep-alive.
xhttp::TransportMaker XHTTPTransportMaker(XHTTPEndpoint ep, constant::DialerPtr dialer, int keepAliveSecs,
                                          std::vector<dialer::Option> dialOpts = {});

// The XHTTP client of a VLESS entry (main endpoint: server, port and TLS of the entry).
Result<xhttp::ClientPtr> NewXHTTPClient(const XHTTPOptions& o, const XHTTPEndpoint& main, constant::DialerPtr dialer,
                                        std::vector<dialer::Option> dialOpts = {});

}  // namespace vantorel::outbound
