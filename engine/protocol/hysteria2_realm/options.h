/*
 * Holds the settings of one realm listener and maps each to its configuration key, so that a
 * parsed listener entry fills the record and NewInbound can copy it into the server's own config.
 */
#pragma once
// The realm server's record: the `hysteria2-realm` listener entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::hysteria2_realm {

struct Hysteria2RealmServerOption : frame::BaseOption, frame::InboundOption<Hysteria2RealmServerOption> {
  std::string Token;
  // Zero or a negative value lifts the limit, here and in MaxRealmsPerIP.
  int64_t MaxRealms = 65536;
  int64_t MaxRealmsPerIP = 4;
  std::string TrustedProxyHeader;
  // Allows 1 to 64 characters: a letter or digit, then up to 63 more that may also be '_' or '-'.
  // The server matches partially, so the anchors make it cover the whole name. An empty pattern
  // turns the check off.
  std::string RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> ALPN{"h2", "http/1.1"};
};
VANTOREL_RECORD_DERIVED(
    Hysteria2RealmServerOption, (frame::BaseOption),
    (Token, R"(inbound:"token")")(MaxRealms,
                                  R"(inbound:"max-realms,omitempty")")(MaxRealmsPerIP,
                                                                       R"(inbound:"max-realms-per-ip,omitempty")")(
        TrustedProxyHeader, R"(inbound:"trusted-proxy-header,omitempty")")(RealmNamePattern,
                                                                           R"(inbound:"realm-name-pattern,omitempty")")(
        Certificate, R"(inbound:"certificate,omitempty")")(PrivateKey, R"(inbound:"private-key,omitempty")")(
        ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(ClientAuthCert,
                                                                   R"(inbound:"client-auth-cert,omitempty")")(
        EchKey, R"(inbound:"ech-key,omitempty")")(ALPN, R"(inbound:"alpn,omitempty")"))

}  // namespace vantorel::hysteria2_realm
