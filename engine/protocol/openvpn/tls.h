#pragma once
// The TLS session of the control channel: libssl over a pair of memory buffers, its records
// carried by a ControlConn. The server's certificate must chain to the configured CA (the only
// roots) and allow server authentication; no host name is compared and no server name is sent.

#include <memory>
#include <span>

#include "common/context.h"
#include "protocol/openvpn/config.h"
#include "protocol/openvpn/reliable.h"

namespace vantorel::openvpn {

class TLSSession {
 public:
  // "parse openvpn ca certificate", "parse client certificate/key: %w".
  static Result<std::unique_ptr<TLSSession>> New(const ClientConfig& cfg, ControlConn& conn);
  ~TLSSession();

  // "openvpn tls handshake: %w" is the caller's wrap.
  Task<Result<void>> Handshake(const Context& ctx);
  Task<Result<void>> Write(const Context& ctx, std::span<const uint8_t> b);
  Task<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> b);
  // Sends the closing alert when the handshake completed (best effort), then closes the conn.
  void Close();

  struct Impl;

 private:
  TLSSession() = default;
  Task<Result<void>> flush(const Context& ctx);
  Task<Result<void>> feed(const Context& ctx);
  Error sslError(const char* what) const;
  std::unique_ptr<Impl> impl_;
  ControlConn* conn_ = nullptr;
  bool established_ = false;
};

}  // namespace vantorel::openvpn
