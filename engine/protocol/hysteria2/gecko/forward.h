/*
 * Passes close, addresses, deadlines and the executor straight to the wrapped socket, which leaves
 * a derived class only the reading and writing to define.
 */
#pragma once
// What the obfuscating packet wrappers forward unchanged to the socket they wrap.

#include <memory>
#include <utility>

#include "common/net/conn.h"

namespace vantorel::hysteria2 {

class ForwardPacketConn : public net::PacketConn {
 public:
  // The inner socket must not be null, since the forwarders use it without a check.
  explicit ForwardPacketConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}

  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // The pointer is borrowed and valid only while something still owns the inner socket.
  net::PacketConn* Upstream() const override { return inner_.get(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

 protected:
  net::PacketConnPtr inner_;
};

}  // namespace vantorel::hysteria2
