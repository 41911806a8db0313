#pragma once
// The network stacks of the TUN stack service and what they call: the stack reads the device's
// packets, turns them into streams and datagrams and hands those to a `Handler`; before the first
// packet of a ping flow it asks the handler how to serve it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/buf/buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "component/dialer/socket.h"
#include "component/iface/iface.h"

namespace vantorel::listener::tun {

class Device;

// Sends datagrams back to one client of the device.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Sends payload to the client as coming from `from`.
  virtual Task<Result<void>> WritePacket(std::span<const std::byte> payload, const AddrPort& from) = 0;
  // Bytes the writer wants free before and after the payload (0: it copies anyway).
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// A socket that sends echo requests to one destination directly and reports the replies.
class PingDestination {
 public:
  using ReplyFunc = std::function<void(uint16_t seq, std::span<const uint8_t> data)>;
  virtual ~PingDestination() = default;
  virtual const IPAddr& Destination() const = 0;
  // Sends one echo request; replies go to the function given to Start.
  virtual Result<void> Send(uint16_t seq, std::span<const uint8_t> data) = 0;
  // Starts delivering replies (on the destination's own executor) until Close.
  virtual void Start(ReplyFunc onReply) = 0;
  virtual void Close() = 0;
};
using PingDestinationPtr = std::shared_ptr<PingDestination>;

// The ping facility: a socket towards destination, set up by control (interface, routing mark).
Result<PingDestinationPtr> DialPing(const IPAddr& destination, const dialer::ControlFunc& control,
                                    Clock::duration timeout);

// What the stack hands its flows to; called from many tasks at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool ShouldHijackDns(const AddrPort& destination) const = 0;
  // Serves one stream to its end; the stream is closed on return.
  virtual Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, AddrPort source, AddrPort destination) = 0;
  // Takes one datagram of the flow `key`; writer gives the flow's write-back path.
  virtual void NewPacket(Context ctx, std::string key, buf::Buffer packet, AddrPort source, AddrPort destination,
                         std::function<PacketWriterPtr()> writer) = 0;
  // Asked once per new flow. For "icmp": a destination to forward the echo requests to, or null
  // to answer them locally.
  virtual Result<PingDestinationPtr> PrepareConnection(std::string_view network, AddrPort source, AddrPort destination,
                                                       Clock::duration timeout) = 0;
  virtual void NewError(const Context& ctx, const Error& err) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

struct StackOptions {
  Device* Tun = nullptr;  // owned by the caller; outlives the stack
  // The device's own first IPv4 and IPv6 prefixes (an invalid address: none).
  iface::Prefix Inet4, Inet6;
  bool EndpointIndependentNat = false;
  Clock::duration UDPTimeout = std::chrono::seconds(300);
  HandlerPtr Handler;
};

class Stack {
 public:
  virtual ~Stack() = default;
  // Opens what the stack needs and starts reading the device.
  virtual Result<void> Start() = 0;
  // Stops reading, ends its flows and releases its sockets; the device stays open.
  virtual Result<void> Close() = 0;
};
using StackPtr = std::shared_ptr<Stack>;

// "gvisor", "system" or "mixed"; anything else fails with "unknown stack: " and the name.
Result<StackPtr> NewStack(std::string_view name, StackOptions options);

}  // namespace vantorel::listener::tun
