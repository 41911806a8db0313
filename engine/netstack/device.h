#pragma once
// The stack device: a user-space TCP/IP endpoint with one or two local addresses, for the
// outbounds that carry IP packets (WireGuard and the like). The outbound's tunnel reads the
// stack's outgoing packets with Read and hands it the packets from the far side with Write; the
// engine's connections open TCP streams (active opens on the engine's own user-space TCP) and
// unconnected UDP sockets on it.
//
// Point to point: no ARP or ND, no forwarding. A packet is taken only when it is addressed to a
// local address; every packet is untrusted and checked before use. ICMP errors about a flow reach
// its socket (a TCP open fails, a UDP socket's next read reports it once); echo requests to a
// local address are answered. Any number of devices may live at once, each with its own state.
//
// Threads: one task reads (Read) and one writes (Write) at a time; dials and sockets are used
// from any executor. Close ends every socket with the closed error and makes Read fail with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "component/dialer/socket.h"

namespace vantorel::netstack {

// A local address with its prefix length, host bits kept (10.8.0.2/24).
struct Prefix {
  IPAddr Addr;
  int Bits = 0;
  // "a.b.c.d/n" or "v6/n"; none when the text is not such a prefix.
  static std::optional<Prefix> Parse(std::string_view s);
  std::string String() const;
};

struct DeviceOptions {
  // One or two prefixes, at most one of each family.
  std::vector<Prefix> Local;
  uint32_t MTU = 1420;
  // Outgoing packets held for the reader; more are dropped (TCP sends them again).
  size_t QueueLimit = 8192;
  // Where dialled streams and sockets live: the engine's runtime when not given.
  std::function<asio::any_io_executor()> Executor;
  // Passive opens: takes each stream whose handshake a peer completed to a local address (src:
  // the peer, dst: the local address and port). Null (the default): opening segments get a reset.
  std::function<void(net::ConnPtr conn, AddrPort src, AddrPort dst)> Accept;
};

class Core;

class Device {
 public:
  // Fails with a clear text when the prefixes or the MTU cannot serve.
  static Result<std::shared_ptr<Device>> New(DeviceOptions o);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  uint32_t MTU() const;
  const std::vector<Prefix>& Local() const;
  // The local address of the family of `like` (IPv4-mapped counts as IPv4); none when the device
  // has no address of that family.
  std::optional<IPAddr> LocalAddrFor(const IPAddr& like) const;

  // Brings the device up; `onUp` callbacks run (once, in this thread). Dials and sockets fail with
  // "stack device not started" before, the closed error after Close.
  Result<void> Start();
  bool Started() const;
  // Runs fn when the device comes up (at once when it is up already).
  void OnUp(std::function<void()> fn);

  // The next outgoing IP packet, copied into b; waits for one. A packet larger than b is dropped
  // and reported ("short buffer"). The closed error once the device closed.
  Task<Result<size_t>> Read(std::span<uint8_t> b);
  // Up to bufs.size() outgoing packets at once (at least one; waits for the first).
  Task<Result<size_t>> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes);
  // The executor of the task that reads the outgoing packets (the tunnel's pump, which mostly
  // writes the far side's packets in too); null until a read began.
  asio::any_io_executor ReaderExecutor() const;
  // A way for the tunnel to take an outgoing datagram on the socket writer's thread: while the
  // reader waits with nothing queued, each UDP packet a socket writes goes to send (any thread,
  // the packet valid during the call only) instead of the queue, and into the queue when send
  // returns false. TCP segments always queue. Null (the default): every packet queues.
  void SetDirectOutput(std::function<bool(std::span<const uint8_t>)> send);
  // Incoming IP packets (v4 or v6 by their version nibble); malformed ones and those not for a
  // local address are dropped. One writer at a time.
  void Write(std::span<const uint8_t> packet);
  void WriteBatch(std::span<const std::span<const uint8_t>> packets);

  // A TCP stream to dst from the local address of its family.
  Task<Result<net::ConnPtr>> DialTCP(Context ctx, AddrPort dst);
  // An unconnected UDP socket on the local address of like's family, living on ex (without one on
  // the device's executor choice).
  Result<net::PacketConnPtr> ListenUDP(const IPAddr& like);
  Result<net::PacketConnPtr> ListenUDP(const IPAddr& like, asio::any_io_executor ex);

  void Close();
  // Close, with why as the error of every stream's and socket's reads and writes (the tunnel
  // under the device ended: its connections end with its error).
  void Close(const Error& why);
  bool Closed() const;

 private:
  explicit Device(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  std::shared_ptr<Core> core_;
};

const Error& ErrNotStarted();

// The socket layer of a dialer whose connections go into the stack: TCP to numeric addresses
// only (the dialer resolves names first); UDP is refused.
dialer::NetDialerPtr StackNetDialer(std::shared_ptr<Device> dev);

}  // namespace vantorel::netstack
