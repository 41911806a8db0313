#pragma once
// The Trojan server's records: the `trojan` listener entry and the settings the server runs with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::trojan::server {

struct TrojanUserOption {
  std::string Username;
  std::string Password;
};
VANTOREL_RECORD(TrojanUserOption, (Username, R"(inbound:"username,omitempty")")(Password, R"(inbound:"password")"))

struct TrojanSSOptionRecord {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
VANTOREL_RECORD(TrojanSSOptionRecord,
                (Enabled, R"(inbound:"enabled,omitempty")")(Method, R"(inbound:"method,omitempty")")(
                    Password, R"(inbound:"password,omitempty")"))

struct TrojanOption : frame::BaseOption, frame::InboundOption<TrojanOption> {
  std::vector<TrojanUserOption> Users;
  std::string WsPath, GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::optional<frame::RealityConfig> RealityCfg;
  frame::MuxOptionRecord MuxOption;
  TrojanSSOptionRecord SSOption;
};
VANTOREL_RECORD_DERIVED(
    TrojanOption, (frame::BaseOption),
    (Users, R"(inbound:"users")")(WsPath, R"(inbound:"ws-path,omitempty")")(GrpcServiceName,
                                                                            R"(inbound:"grpc-service-name,omitempty")")(
        Certificate, R"(inbound:"certificate,omitempty")")(PrivateKey, R"(inbound:"private-key,omitempty")")(
        ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(ClientAuthCert,
                                                                   R"(inbound:"client-auth-cert,omitempty")")(
        EchKey, R"(inbound:"ech-key,omitempty")")(RealityCfg, R"(inbound:"reality-config,omitempty")")(
        MuxOption, R"(inbound:"mux-option,omitempty")")(SSOption, R"(inbound:"ss-option,omitempty")"))

struct TrojanUser {
  std::string Username;
  std::string Password;
};
VANTOREL_RECORD(TrojanUser, (Username, R"(json:"username")")(Password, R"(json:"password")"))

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
VANTOREL_RECORD(TrojanSSOption,
                (Enabled, R"(json:"enabled")")(Method, R"(json:"method")")(Password, R"(json:"password")"))

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  frame::RealityServerConfig RealityConfig;
  frame::MuxServerOption MuxOption;
  server::TrojanSSOption TrojanSSOption;
};
VANTOREL_RECORD(TrojanServer,
                (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Users, R"(json:"users")")(
                    WsPath, R"(json:"ws-path")")(GrpcServiceName, R"(json:"grpc-service-name")")(
                    Certificate, R"(json:"certificate")")(PrivateKey, R"(json:"private-key")")(
                    ClientAuthType, R"(json:"client-auth-type")")(ClientAuthCert, R"(json:"client-auth-cert")")(
                    EchKey, R"(json:"ech-key")")(RealityConfig, R"(json:"reality-config")")(
                    MuxOption, R"(json:"mux-option")")(TrojanSSOption, R"(json:"ss-option")"))

// The settings of a named `trojan` listener.
TrojanServer TrojanServerOf(const TrojanOption& o, const std::string& listen);

}  // namespace vantorel::trojan::server
