#pragma once
// A stream double for the transport tests: records every write call as one entry and serves reads
// from `input` (in pieces of at most readStep bytes), then end of stream; a read deadline is only
// noted.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "tests/support/net_util.h"

namespace vantorel::transporttest {

class MemConn final : public net::Conn {
 public:
  explicit MemConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (input.empty()) co_return Fail(net::ErrEOF());
    size_t n = std::min(b.size(), std::min(input.size(), readStep));
    std::memcpy(b.data(), input.data(), n);
    input.erase(0, n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    writes.push_back(net::nettest::Str(b));
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  // The last read deadline set (no other effect).
  Result<void> SetReadDeadline(net::TimePoint t) override {
    readDeadline = t;
    return {};
  }
  asio::any_io_executor Executor() const override { return ex_; }

  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
  std::string input;
  net::TimePoint readDeadline = net::kNoDeadline;
  size_t readStep = SIZE_MAX;

 private:
  asio::any_io_executor ex_;
};

}  // namespace vantorel::transporttest
