#pragma once
// What an encrypting stream layer (our TLS record layer on either side, with or without a browser
// hello or REALITY; the VLESS-encryption record layer) shows to a flow that may later step past it
// and move the already encrypted inner traffic straight over the connection below it (the Vision
// flow). The flow finds the layer with dynamic_cast<RawView*> on a net::Conn of the stack.
//
// Every call belongs on the layer's executor, and the two queues are only taken once nobody reads
// the layer any more: the flow owns the read side when it drains them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/net/conn.h"

namespace vantorel::tls {

class RawView {
 public:
  // A TLS layer's handshake as the flow checks it.
  struct HandshakeState {
    bool complete = false;
    uint16_t version = 0;  // negotiated protocol version, 0x0304 for TLS 1.3
  };
  // The layer's internal byte queues.
  enum class Queue {
    Input,     // decrypted bytes no reader has taken yet
    RawInput,  // bytes received from below and not yet processed (records not yet opened)
  };

  virtual ~RawView() = default;

  // The connection right below this layer.
  virtual net::ConnPtr RawConn() const = 0;
  // The handshake of a TLS layer; a layer without TLS versions (VLESS encryption) answers nullopt.
  virtual std::optional<HandshakeState> RawHandshake() const = 0;
  // Bytes waiting in the queue.
  virtual size_t QueuedLen(Queue q) const = 0;
  // Moves up to out.size() bytes from the front of the queue into out and removes them from the
  // queue in place; returns the count.
  virtual size_t TakeQueued(Queue q, std::span<std::byte> out) = 0;
  // From now on each read stops at the end of a record: bytes past the record a reader is in may
  // not be the layer's at all (the flow going on below it), so none are opened ahead.
  virtual void KeepRecordBoundaries() {}
};

}  // namespace vantorel::tls
