#pragma once
// A connection whose reads hand out at most `piece` bytes, so that a parser over it sees heads and
// frames split at every place (wrap a fuzzing::InputConn).

#include <algorithm>
#include <memory>

#include "common/net/forward_conn.h"

namespace vantorel::fuzzing {

class PieceConn final : public net::ForwardConn<> {
 public:
  PieceConn(net::ConnPtr c, size_t piece) : ForwardConn(std::move(c)), piece_(piece) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    return conn_->Read(b.first(std::min(b.size(), piece_)));
  }

 private:
  size_t piece_;
};

}  // namespace vantorel::fuzzing
