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
  // Up to bufs.size() datagrams at once (waits for the first): lengths in `sizes`, senders in
  // `from`; returns how many. Errors as `Receive`. By default one `Receive` into the first buffer.
  virtual Task<Result<size_t>> ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                            std::span<AddrPort> from);
  // Sends one datagram to `to` (in connect mode the bind may send to its own connect address).
  virtual Task<Result<>> Send(std::span<const uint8_t> packet, AddrPort to) = 0;
  // Sends packets[i] to to[i], in order; the bind may change the packets' bytes meanwhile. A
  // failure ends the batch. By default one `Send` each.
  virtual Task<Result<>> SendBatch(std::span<const std::span<uint8_t>> packets, std::span<const AddrPort> to);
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
  // Up to bufs.size() outbound packets at once (waits for the first), their lengths in `sizes`;
  // returns how many. A packet longer than its buffer waits for the next call's first buffer.
  // By default one `Read` into the first buffer.
  virtual Task<Result<size_t>> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes);
  // Hands one decrypted inbound IP packet to the stack (version 4 or 6 by its first nibble). Must
  // not block; a packet the stack cannot take is dropped by it.
  virtual Result<> Write(std::span<const uint8_t> packet) = 0;
  // Several inbound packets at once (one wake-up of the stack's readers for all). By default one
  // `Write` each.
  virtual void WriteBatch(std::span<const std::span<const uint8_t>> packets);
  // The tunnel's MTU: the largest IP packet `Read` returns and the device pads data up to.
  virtual int MTU() const = 0;
  // Ends a pending `Read` with an error. Idempotent.
  virtual void Close() = 0;
};

}  // namespace vantorel::wireguard
