#pragma once
// The VLESS server's records: the `vless` listener entry (with its XHTTP transport) and the
// settings the server runs with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::vless::server {

struct VlessUserOption {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
VANTOREL_RECORD(VlessUserOption,
                (Username, R"(inbound:"username,omitempty")")(UUID, R"(inbound:"uuid")")(Flow,
                                                                                         R"(inbound:"flow,omitempty")"))

// The `xhttp-config` record of a VLESS entry, copied field by field into XHTTPConfig.
struct XHTTPConfigOption {
  std::string Path, Host, Mode, XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod, SessionPlacement,
      SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes;
};
VANTOREL_RECORD(
    XHTTPConfigOption,
    (Path, R"(inbound:"path,omitempty")")(Host, R"(inbound:"host,omitempty")")(Mode, R"(inbound:"mode,omitempty")")(
        XPaddingBytes, R"(inbound:"x-padding-bytes,omitempty")")(XPaddingObfsMode,
                                                                 R"(inbound:"x-padding-obfs-mode,omitempty")")(
        XPaddingKey, R"(inbound:"x-padding-key,omitempty")")(XPaddingHeader, R"(inbound:"x-padding-header,omitempty")")(
        XPaddingPlacement, R"(inbound:"x-padding-placement,omitempty")")(XPaddingMethod,
                                                                         R"(inbound:"x-padding-method,omitempty")")(
        UplinkHTTPMethod, R"(inbound:"uplink-http-method,omitempty")")(SessionPlacement,
                                                                       R"(inbound:"session-placement,omitempty")")(
        SessionKey, R"(inbound:"session-key,omitempty")")(SeqPlacement, R"(inbound:"seq-placement,omitempty")")(
        SeqKey, R"(inbound:"seq-key,omitempty")")(UplinkDataPlacement, R"(inbound:"uplink-data-placement,omitempty")")(
        UplinkDataKey, R"(inbound:"uplink-data-key,omitempty")")(UplinkChunkSize,
                                                                 R"(inbound:"uplink-chunk-size,omitempty")")(
        NoSSEHeader, R"(inbound:"no-sse-header,omitempty")")(ScStreamUpServerSecs,
                                                             R"(inbound:"sc-stream-up-server-secs,omitempty")")(
        ScMaxBufferedPosts,
        R"(inbound:"sc-max-buffered-posts,omitempty")")(ScMaxEachPostBytes,
                                                        R"(inbound:"sc-max-each-post-bytes,omitempty")"))

struct VlessOption : frame::BaseOption, frame::InboundOption<VlessOption> {
  std::vector<VlessUserOption> Users;
  std::string Decryption, WsPath;
  XHTTPConfigOption XHTTPConfig;
  std::string GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::optional<frame::RealityConfig> RealityCfg;
  frame::MuxOptionRecord MuxOption;
};
VANTOREL_RECORD_DERIVED(
    VlessOption, (frame::BaseOption),
    (Users, R"(inbound:"users")")(Decryption, R"(inbound:"decryption,omitempty")")(
        WsPath, R"(inbound:"ws-path,omitempty")")(XHTTPConfig, R"(inbound:"xhttp-config,omitempty")")(
        GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")")(Certificate, R"(inbound:"certificate,omitempty")")(
        PrivateKey, R"(inbound:"private-key,omitempty")")(ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
        ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
        RealityCfg, R"(inbound:"reality-config,omitempty")")(MuxOption, R"(inbound:"mux-option,omitempty")"))

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
VANTOREL_RECORD(VlessUser, (Username, R"(json:"username")")(UUID, R"(json:"uuid")")(Flow, R"(json:"flow")"))

// The XHTTP transport of a VLESS server (the server's half of the XHTTP settings).
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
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
                    ScMaxBufferedPosts, R"(json:"sc-max-buffered-posts")")(ScMaxEachPostBytes,
                                                                           R"(json:"sc-max-each-post-bytes")"))

struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  server::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  frame::RealityServerConfig RealityConfig;
  frame::MuxServerOption MuxOption;
};
VANTOREL_RECORD(
    VlessServer,
    (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users")")(
        Decryption, R"(json:"decryption")")(WsPath, R"(json:"ws-path")")(XHTTPConfig, R"(json:"xhttp-config")")(
        GrpcServiceName, R"(json:"grpc-service-name")")(Certificate, R"(json:"certificate")")(PrivateKey,
                                                                                              R"(json:"private-key")")(
        ClientAuthType, R"(json:"client-auth-type")")(ClientAuthCert, R"(json:"client-auth-cert")")(
        EchKey, R"(json:"ech-key")")(RealityConfig, R"(json:"reality-config")")(MuxOption, R"(json:"mux-option")"))

// The settings of a named `vless` listener.
VlessServer VlessServerOf(const VlessOption& o, const std::string& listen);

}  // namespace vantorel::vless::server
