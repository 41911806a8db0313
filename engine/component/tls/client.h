#pragma once
// The engine's fingerprinting TLS client: configurations made from the standard TLS
// configuration, client connections with a browser's hello or the engine's own, the two hello
// adjustments, and the connection state of either kind of TLS connection.

#include <optional>

#include "component/ca/config.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"

namespace vantorel::tls {

// A fingerprinting configuration from a standard one (the given one is not changed).
std::shared_ptr<Config> UConfig(const ca::TLSConfig& config);

// A client connection with the style's hello over conn; no handshake yet.
ConnPtr UClient(net::ConnPtr conn, ConfigPtr config, const Fingerprint& fp);
// A client connection with the engine's own hello; no handshake yet.
ConnPtr Client(net::ConnPtr conn, ConfigPtr config);

// Offers only "http/1.1" in ALPN (WebSocket cannot run over HTTP/2), adding the extension at the
// end when the style has none.
Result<void> BuildWebsocketHandshakeState(Conn& conn);
// Drops the X25519MLKEM768 group and its key share from the hello.
Result<void> BuildRemovedX25519MLKEM768HandshakeState(Conn& conn);

// The state of a finished handshake of either client (empty for other connections).
ConnectionState GetTLSConnectionState(const net::Conn* conn);

// Dials nothing: makes the client (fingerprinted when fp is given), runs its handshake within
// ctx and returns it, closing conn on failure.
Task<Result<ConnPtr>> Handshake(const Context& ctx, net::ConnPtr conn, ConfigPtr config,
                                const std::optional<Fingerprint>& fp);

}  // namespace vantorel::tls
