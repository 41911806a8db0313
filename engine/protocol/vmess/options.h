#pragma once
// The VMess server's records: the `vmess` listener entry and the settings the server runs with
// (also those of the top-level `vmess-config`).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::vmess::server {

struct VmessUserOption {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
};
VANTOREL_RECORD(VmessUserOption, (Username, R"(inbound:"username,omitempty")")(UUID, R"(inbound:"uuid")")(
                                     AlterID, R"(inbound:"alterId,omitempty")"))

struct VmessOption : frame::BaseOption, frame::InboundOption<VmessOption> {
  std::vector<VmessUserOption> Users;
  std::string WsPath, GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::optional<frame::RealityConfig> RealityCfg;
  frame::MuxOptionRecord MuxOption;
};
VANTOREL_RECORD_DERIVED(
    VmessOption, (frame::BaseOption),
    (Users, R"(inbound:"users")")(WsPath, R"(inbound:"ws-path,omitempty")")(
        GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")")(Certificate, R"(inbound:"certificate,omitempty")")(
        PrivateKey, R"(inbound:"private-key,omitempty")")(ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
        ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
        RealityCfg, R"(inbound:"reality-config,omitempty")")(MuxOption, R"(inbound:"mux-option,omitempty")"))

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};
VANTOREL_RECORD(VmessUser, (Username, R"(json:"username")")(UUID, R"(json:"uuid")")(AlterID, R"(json:"alterId")"))

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  std::string WsPath;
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
    VmessServer,
    (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users")")(WsPath, R"(json:"ws-path")")(
        GrpcServiceName, R"(json:"grpc-service-name")")(Certificate, R"(json:"certificate")")(PrivateKey,
                                                                                              R"(json:"private-key")")(
        ClientAuthType, R"(json:"client-auth-type")")(ClientAuthCert, R"(json:"client-auth-cert")")(
        EchKey, R"(json:"ech-key")")(RealityConfig, R"(json:"reality-config")")(MuxOption, R"(json:"mux-option")"))

// The settings of a named `vmess` listener.
VmessServer VmessServerOf(const VmessOption& o, const std::string& listen);

}  // namespace vantorel::vmess::server
