#pragma once
// The two sides a WireGuard device sits between: the UDP transport towards the peers (`Bind`) and
// the inner packet interface (`TunDevice`, filled by the user-space stack device). Both are
// coroutine interfaces; the device runs one receiving task on the bind and one reading task on the
// tun (possibly on two threads). `Bind::Send` is called from one executor only; `TunDevice::Write`
// from the bind's receiving task.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/netip.h"
#include "common/task.h"

namespace vantorel::wireguard {

// UDP datagrams to and from peer endpoints. The device opens it when it comes up and closes it
// when it goes down or is closed; it may be opened again after a close.
class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the sockets. The device calls it from `Up` with the configured "listen_port" (0: any
  // port; a client bind in connect mode may ignore it).
  virtual Task<Result<>> Open(uint16_t listenPort) = 0;
  // Waits for the next datagram: copies it into `buf` (a longer one is cut to the buffer; the
  // device's buffers hold 65535 bytes), sets `from` and returns its length. An error ends the
  // device's receiving task only when the bind is closed; other errors are retried after a pause.
  virtual Task<Result<size_t>> Receive(std::span<uint8_t> buf, AddrPort& from) = 0;
  // Sends one datagram to `to` (in connect mode the bind may send to its own connect address).
  virtual Task<Result<>> Send(std::span<const uint8_t> packet, AddrPort to) = 0;
  // Ends pending `Receive` calls with an error and closes the sockets. Idempotent.
  virtual void Close() = 0;
};

// The inner side: IP packets of the tunnel's own addresses.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Waits for the next outbound IP packet (one the stack wants to send into the tunnel), copies it
  // into `buf` and returns its length. Fails once the tun device is closed.
  virtual Task<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Hands one decrypted inbound IP packet to the stack (version 4 or 6 by its first nibble). Must
  // not block; a packet the stack cannot take is dropped by it.
  virtual Result<> Write(std::span<const uint8_t> packet) = 0;
  // The tunnel's MTU: the largest IP packet `Read` returns and the device pads data up to.
  virtual int MTU() const = 0;
  // Ends a pending `Read` with an error. Idempotent.
  virtual void Close() = 0;
};

}  // namespace vantorel::wireguard
