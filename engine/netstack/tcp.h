#pragma once
// The user-space TCP of the TUN stacks. Every TCP flow that a client of the device opens ends
// here, in an endpoint of its own that the device's packets drive: the handshake (MSS and window
// scale), in-order delivery with a bounded out-of-order range list, a sliding receive window,
// sending with retransmission (RTO with back-off, fast retransmit and NewReno recovery), FIN and
// RST, a short TIME-WAIT and keep-alive with the engine's settings. Each accepted flow is a
// `net::Conn` pinned to one of the engine's executors.
//
// Input and Flush are called by one thread at a time (the device reader); the connections are
// used from their executors, and the endpoints' timers run there too. An endpoint's state sits
// behind its own mutex, never held across a suspension.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/conn.h"
#include "netstack/packet.h"

namespace vantorel::netstack::tcpip {

struct Options {
  // Writes one packet into the device; called from any thread.
  std::function<void(std::span<const uint8_t>)> Output;
  // Takes a flow whose handshake completed (src: the client, dst: where it was going). Null: the
  // stack only dials, and opening segments from the device get a reset.
  std::function<void(net::ConnPtr conn, AddrPort src, AddrPort dst)> Accept;
  // With the device's offloads: writes one segment of more than one MSS, built with a partial
  // checksum, that the device cuts into pieces of segSize payload bytes. Null: a segment carries
  // one MSS at most.
  std::function<void(std::span<const uint8_t>, uint16_t segSize)> OutputSegmented;
  // The largest packet OutputSegmented takes.
  size_t SegmentedMax = 65535;
  // The executor of a new flow; the engine's runtime when not given.
  std::function<asio::any_io_executor()> Executor;
  // The device's MTU: it bounds the segments both ways.
  uint32_t MTU = 1500;
  size_t MaxFlows = 65536;
  // Per flow: bytes buffered for the reader and for the peer.
  size_t ReceiveBuffer = 1024 * 1024;
  size_t SendBuffer = 1024 * 1024;
  // How long in-order data without PSH may wait for its acknowledgement once its burst has ended
  // (unless eight segments' worth comes first).
  std::chrono::microseconds DelayedAck{1000};
};

class Core;
class Endpoint;

// The acknowledgements and wake-ups held back during one feeder's burst of input. Each thread
// that feeds the stack at the same time as others (a reader per device queue) keeps its own.
//
// A batch made with a wake function also takes the window updates of the flows it feeds: a
// flow's reader that frees room leaves its update to the feeder instead of writing it into the
// device itself. That write runs the peer's whole send path (its ACK processing and the segments
// the window lets out) on the writing thread, which would otherwise be the relay's, the busier
// of the two. The feeder sends what was left at its next Flush; wake (called from a flow's
// thread, at most once per wait) tells a feeder waiting for the device to flush.
class InputBatch {
 public:
  InputBatch();
  explicit InputBatch(std::function<void()> wake);
  ~InputBatch();
  InputBatch(const InputBatch&) = delete;
  InputBatch& operator=(const InputBatch&) = delete;

  // Before the feeder waits for the device: false when work was left meanwhile (it flushes
  // again instead of waiting). After true, the next work left calls wake.
  bool BeginWait();
  // The feeder stopped waiting.
  void EndWait();

  // What flows' threads leave for the feeder (shared with the flows, which may outlive it).
  struct Shared;

 private:
  friend class TCPStack;
  std::vector<std::shared_ptr<Endpoint>> dirty_;
  size_t sinceFlush_ = 0;
  std::shared_ptr<Shared> shared_;
};

class TCPStack {
 public:
  explicit TCPStack(Options o);
  ~TCPStack();
  TCPStack(const TCPStack&) = delete;
  TCPStack& operator=(const TCPStack&) = delete;

  // One TCP packet from the device, already parsed, with the stack's own batch (for a single
  // feeder) or the feeding thread's.
  void Input(std::span<const uint8_t> b, const Packet& p);
  void Input(std::span<const uint8_t> b, const Packet& p, InputBatch& batch);
  // Sends the acknowledgements held back during a burst of input and wakes the flows' readers
  // and writers; the reader calls it before it waits for the device.
  void Flush();
  void Flush(InputBatch& batch);
  // An active open from local to remote (a flow of our own, on ex): waits for the handshake, the
  // context's end or the SYN's last retry. Fails with "connection refused" when the peer resets
  // it, "address already in use" when the flow exists, the closed error once the stack closed.
  Task<Result<net::ConnPtr>> Dial(Context ctx, AddrPort local, AddrPort remote, asio::any_io_executor ex);
  // An ICMP error about the flow from local to remote: a connecting flow fails with err (a flow
  // past its handshake takes it as a soft error and goes on).
  void Unreachable(const AddrPort& local, const AddrPort& remote, const Error& err);
  // An ICMPv4 "fragmentation needed" or ICMPv6 "packet too big" about the flow from local to
  // remote, quoting our segment of sequence number seq, with the next hop's MTU. Taken only
  // while seq is in flight; the flow's segment size then drops to fit (never below 536 / 1220
  // bytes, never up) and what is in flight goes again at that size.
  void PacketTooBig(const AddrPort& local, const AddrPort& remote, uint32_t seq, uint32_t mtu);
  // Live flows (closing ones included).
  size_t Flows() const;
  // Resets every flow and refuses new ones; the flows' reads and writes fail with why (the
  // closed error when not given).
  void Close();
  void Close(const Error& why);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vantorel::netstack::tcpip
