#pragma once
// The AnyTLS server's records: the `anytls` listener entry and the settings the server runs with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::anytls::server {

struct AnyTLSOption : frame::BaseOption, frame::InboundOption<AnyTLSOption> {
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, PaddingScheme;
};
VANTOREL_RECORD_DERIVED(
    AnyTLSOption, (frame::BaseOption),
    (Users, R"(inbound:"users,omitempty")")(Certificate, R"(inbound:"certificate")")(PrivateKey,
                                                                                     R"(inbound:"private-key")")(
        ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(ClientAuthCert,
                                                                   R"(inbound:"client-auth-cert,omitempty")")(
        EchKey, R"(inbound:"ech-key,omitempty")")(PaddingScheme, R"(inbound:"padding-scheme,omitempty")"))

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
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

// The settings of a named `anytls` listener.
AnyTLSServer AnyTLSServerOf(const AnyTLSOption& o, const std::string& listen);

}  // namespace vantorel::anytls::server
