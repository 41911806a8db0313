#pragma once
// The HTTP/3 side of the DNS-over-HTTPS client: the probe that races a QUIC handshake against a
// TLS one to choose the version, the QUIC dial through the name server's dialer, and the HTTP/3
// transport the client sends its GET requests over (0-RTT allowed, existing connections first).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "component/ca/config.h"
#include "dns/doh_transport.h"
#include "transport/http3/http3.h"
#include "transport/quic/quic.h"
#include "tunnel/dns_dialer.h"

namespace vantorel::dns {

// Where the HTTP/3 connections of one DoH server go.
struct dohH3Target {
  tunnel::DNSDialerPtr Dialer;
  std::string Host, Port;  // of the URL
  std::string Addr;        // the server's address text, for errors
};

// The QUIC connection of a DoH server to `address` ("ip:port", the probed one), server name =
// the URL's host; early: return once 0-RTT data may be sent.
Task<Result<quic::ConnectionPtr>> dialQuic(const Context& ctx, const dohH3Target& t, const std::string& address,
                                           const ca::TLSConfig& tlsCfg, quic::ConfigPtr quicCfg, bool early);

// Resolves the server through the dialer and, unless HTTP/3 is the only version (h3Only), races
// a QUIC handshake against a TLS one. The address when HTTP/3 is to be used, else an error
// ("TLS was faster than QUIC, prefer it", or the QUIC probe's failure).
Task<Result<std::string>> probeH3(const Context& ctx, const dohH3Target& t, const ca::TLSConfig& tlsCfg,
                                  quic::ConfigPtr quicCfg, bool h3Only);

// GET requests over HTTP/3 to the probed address. Close lets requests under way finish: the
// connections close when the last one ends; later requests fail.
class http3Transport final : public std::enable_shared_from_this<http3Transport> {
 public:
  http3Transport(dohH3Target t, std::string address, ca::TLSConfig tlsCfg, quic::ConfigPtr quicCfg);
  ~http3Transport();

  Task<Result<dohResponse>> RoundTrip(const Context& ctx, std::string authority, std::string target,
                                      std::string authorization);
  Result<void> Close();
  void CloseIdleConnections();

 private:
  Task<Result<dohResponse>> roundTrip(const Context& ctx, const std::string& authority, const std::string& target,
                                      const std::string& authorization);
  void leave();

  http3::TransportPtr baseTransport_;
  std::mutex mu_;
  bool closed_ = false;
  int inFlight_ = 0;
};
using http3TransportPtr = std::shared_ptr<http3Transport>;

}  // namespace vantorel::dns
