#pragma once
// The `ech-opts` and `reality-opts` sub-maps of TLS-capable proxy entries, and what Parse makes
// of them for the client TLS layer: an ECH setting (a fixed configuration list, or one fetched
// per handshake from the name's HTTPS record) and a REALITY client configuration.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/structure/record.h"
#include "component/ech/ech.h"
#include "component/tls/reality.h"

namespace vantorel::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config;           // ECHConfigList, standard base64 with padding
  std::string QueryServerName;  // the name whose HTTPS record carries the list; empty: the SNI
};
VANTOREL_RECORD(
    ECHOptions,
    (Enable, R"(proxy:"enable,omitempty" obfs:"enable,omitempty" json:"enable,omitempty")")(
        Config, R"(proxy:"config,omitempty" obfs:"config,omitempty" json:"config,omitempty")")(
        QueryServerName,
        R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty" json:"query-server-name,omitempty")"))

struct RealityOptions {
  std::string PublicKey;  // X25519, URL-safe base64 without padding
  std::string ShortID;    // up to 16 hexadecimal digits
  bool SupportX25519MLKEM768 = false;
};
VANTOREL_RECORD(RealityOptions,
                (PublicKey,
                 R"(proxy:"public-key" json:"public-key")")(ShortID,
                                                            R"(proxy:"short-id,omitempty" json:"short-id,omitempty")")(
                    SupportX25519MLKEM768,
                    R"(proxy:"support-x25519mlkem768,omitempty" json:"support-x25519mlkem768,omitempty")"))

// The ECH setting of one adapter, shared by all its handshakes: what the TLS engine's
// ech::ClientHandle puts into each handshake's configuration.
using ECHConfig = ech::Config;
using ECHConfigPtr = ech::ConfigPtr;

// Fetches the ECHConfigList of a name's HTTPS record. When none is installed, the fetch asks the
// proxy-server resolver (resolver::ResolveECHWithResolver).
using ECHResolveFunc = std::function<Task<Result<std::vector<uint8_t>>>(const Context& ctx, std::string host)>;
void SetECHResolver(ECHResolveFunc f);

// The REALITY client settings, as tls::GetRealityConn takes them.
using RealityConfig = tls::RealityConfig;
using RealityConfigPtr = tls::RealityConfigPtr;

// Null (no ECH) when not enabled.
Result<ECHConfigPtr> Parse(const ECHOptions& o);
// Null (no REALITY) when no public key is given.
Result<RealityConfigPtr> Parse(const RealityOptions& o);

// Strict decoders: standard alphabet with padding; URL-safe alphabet without padding.
std::optional<std::vector<uint8_t>> DecodeStdBase64(std::string_view s);
std::optional<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view s);

}  // namespace vantorel::outbound
