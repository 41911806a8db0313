/*
 * Builds the socket stack under a QUIC connection and dials over it. QUICDial resolves the server
 * first, then asks the dialer for the TLS configuration, since that call is only valid after
 * RemoteAddr. QuicPacketConn next opens a socket and wraps it as the protocol demands. Errors from
 * each step go back unchanged, and no socket is opened until the address and TLS configuration are
 * known.
 */
#include "protocol/hysteria/transport/transport.h"

#include "protocol/hysteria/conns/udp.h"
#include "protocol/hysteria/conns/wechat.h"

namespace vantorel::hysteria::transport {

Task<Result<net::PacketConnPtr>> QuicPacketConn(const std::string& protocol, const NetAddr& remote,
                                                const std::string& ports, obfs::ObfuscatorPtr obfs,
                                                std::chrono::nanoseconds hopInterval, PacketDialerPtr dialer) {
  // An empty protocol counts as "udp".
  if (protocol.empty() || protocol == "udp") {
    if (!ports.empty()) {
      std::string server = remote.String();
      auto hop = co_await conns::ObfsUDPHopClientPacketConn::New(server, ports, hopInterval, obfs, dialer);
      if (!hop) co_return Fail(hop.error());
      co_return net::PacketConnPtr(std::move(*hop));
    }
    auto pc = co_await dialer->ListenPacket(remote);
    if (!pc) co_return Fail(pc.error());
    if (obfs) co_return net::PacketConnPtr(std::make_shared<conns::ObfsUDPConn>(std::move(*pc), std::move(obfs)));
    co_return std::move(*pc);
  }
  if (protocol == "wechat-video") {
    auto pc = co_await dialer->ListenPacket(remote);
    if (!pc) co_return Fail(pc.error());
    if (!obfs) obfs = std::make_shared<obfs::DummyObfuscator>();
    co_return net::PacketConnPtr(std::make_shared<conns::ObfsWeChatUDPConn>(std::move(*pc), std::move(obfs)));
  }
  if (protocol == "faketcp") co_return Fail(Error::New("faketcp is not supported on this platform"));
  co_return Fail(Errorf("unsupported protocol: %s", protocol));
}

Task<Result<quic::ConnectionPtr>> QUICDial(const std::string& protocol, const std::string& server,
                                           const std::string& ports, tls::ConfigPtr tlsConfig,
                                           quic::ConfigPtr quicConfig, obfs::ObfuscatorPtr obfs,
                                           std::chrono::nanoseconds hopInterval, PacketDialerPtr dialer) {
  auto remote = co_await dialer->RemoteAddr(server);
  if (!remote) co_return Fail(remote.error());
  auto tlsForDial = co_await dialer->TLSConfig(std::move(tlsConfig));
  if (!tlsForDial) co_return Fail(tlsForDial.error());
  auto pc = co_await QuicPacketConn(protocol, *remote, ports, std::move(obfs), hopInterval, dialer);
  if (!pc) co_return Fail(pc.error());
  // QUIC must see one peer: the hopping connection reports its own stable address as the sender.
  NetAddr peer = *remote;
  if (auto* hop = dynamic_cast<conns::ObfsUDPHopClientPacketConn*>(pc->get())) peer = hop->ServerAddr();
  auto ctx = dialer->DialContext();
  auto conn = co_await quic::Dial(ctx, *pc, true, peer, std::move(*tlsForDial), std::move(quicConfig), false);
  if (!conn) {
    (void)(*pc)->Close();
    // Until the dial succeeds the packet connection is still ours, so it is closed before the
    // error is returned.
    co_return Fail(conn.error());
  }
  co_return std::move(*conn);
}

}  // namespace vantorel::hysteria::transport
