#pragma once
// Encrypted Client Hello, client side: where a handshake's ECH configuration list comes from, and
// putting it into a TLS client configuration. The handshake itself (HPKE, inner and outer hello,
// retry configurations) is the TLS engine's (component/tls).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/client.h"
#include "component/tls/handshake.h"

namespace vantorel::ech {

// The ECH setting of one outbound: a fixed list or a DNS look-up of the server's HTTPS record.
struct Config {
  std::function<Task<Result<std::vector<uint8_t>>>(const Context& ctx, std::string serverName)>
      GetEncryptedClientHelloConfigList;
};
using ConfigPtr = std::shared_ptr<const Config>;

// A setting that answers every request with list.
ConfigPtr FixedConfig(std::vector<uint8_t> list);

// Fills the configuration's ECH list for its server name and raises a version range below TLS 1.3
// to TLS 1.3 (ECH needs it). No setting: nothing changes. A failed look-up fails the connection
// attempt: there is no fallback to a handshake without ECH.
Task<Result<void>> ClientHandle(const ConfigPtr& c, const Context& ctx, tls::Config& config);
// The same for a fingerprinting configuration (both kinds share one configuration type here).
inline Task<Result<void>> ClientHandleFingerprinted(const ConfigPtr& c, const Context& ctx, tls::Config& config) {
  return ClientHandle(c, ctx, config);
}

// A fresh connection to the server, for each handshake attempt.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(const Context& ctx)>;

// Dials and runs the handshake (fingerprinted when fp is given). A server that rejects ECH and
// sends retry configurations gets one more attempt on a new connection with those; a second
// rejection, or one without retry configurations, is the handshake's error.
Task<Result<tls::ConnPtr>> HandshakeWithRetry(const Context& ctx, DialFunc dial, tls::ConfigPtr config,
                                              std::optional<tls::Fingerprint> fp);

}  // namespace vantorel::ech
