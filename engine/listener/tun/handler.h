#pragma once
// The TUN connection handler: what the stack hands every flow to. DNS sent to a hijack address is
// answered by the engine's DNS service; echo requests are answered locally or forwarded through a
// ping socket; everything else goes into the tunnel.

#include <memory>
#include <string>
#include <vector>

#include "component/iface/iface.h"
#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "listener/tun/stack.h"

namespace vantorel::listener::tun {

struct HandlerConfig {
  constant::TunnelPtr Tunnel;
  vantorel::inbound::Additions Additions;
  std::vector<AddrPort> DnsAddrPorts;
  std::vector<iface::Prefix> Inet4Address, Inet6Address;
  bool DisableICMPForwarding = false;
  // The idle time after which a UDP flow from the device ends (zero: the tunnel's own).
  Clock::duration UDPTimeout{};
};

class ListenerHandler final : public Handler, public std::enable_shared_from_this<ListenerHandler> {
 public:
  explicit ListenerHandler(HandlerConfig c);

  bool ShouldHijackDns(const AddrPort& destination) const override;
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, AddrPort source, AddrPort destination) override;
  void NewPacket(Context ctx, std::string key, buf::Buffer packet, AddrPort source, AddrPort destination,
                 std::function<PacketWriterPtr()> writer) override;
  Result<PingDestinationPtr> PrepareConnection(std::string_view network, AddrPort source, AddrPort destination,
                                               Clock::duration timeout) override;
  void NewError(const Context& ctx, const Error& err) override;

 private:
  HandlerConfig c_;
};

namespace detail {
// The size limit of an answer to a hijacked query.
inline constexpr size_t kDnsAnswerLimit = 2048;
// Answers one hijacked query into out; the seam to the engine's DNS service.
Task<Result<size_t>> AnswerDnsQuery(const Context& ctx, std::span<const uint8_t> query, std::vector<uint8_t>& out);
}  // namespace detail

}  // namespace vantorel::listener::tun
