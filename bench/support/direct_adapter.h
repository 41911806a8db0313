/*
 * Turns a plain dialled connection into the connection type that the proxy adapter interface
 * requires. DialContext opens the socket and wraps it; from then on reads, writes and closing go
 * straight to the wrapped connection, so the adapter plays no part in the data path and holds no
 * state of its own.
 */
#pragma once
// A direct outbound for benchmarks: dials loopback addresses itself, with no tunnel or rules.

#include <memory>
#include <string>

#include "component/http/dial.h"
#include "constant/adapters.h"

namespace vantorel::bench {

class BenchConn final : public constant::Conn {
 public:
  explicit BenchConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Lends a raw pointer without ownership: it is valid only while something still holds the
  // connection, as this wrapper does through inner_.
  net::Conn* Upstream() const override { return inner_.get(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  // Dropped on purpose-neutral terms: nothing is recorded, so Chains stays empty however many
  // adapters are appended.
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  net::ConnPtr inner_;
};

class DirectAdapter final : public constant::ProxyAdapter {
 public:
  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  // A failed dial returns its error unchanged, with no retry. Both parameters are references,
  // which a coroutine does not copy, so the caller must keep them alive until the task finishes.
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& m) override {
    auto c = co_await http::DialDirect(ctx, m.RemoteAddress());
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<BenchConn>(*c);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  // Fails at once without opening a socket, in agreement with SupportUDP returning false.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context&, const constant::Metadata&) override {
    co_return Fail(Error::New("no udp"));
  }
  Result<boost::json::object> MarshalJSON() const override { return boost::json::object{{"type", "Direct"}}; }
  std::string Name() const override { return "DIRECT"; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
};

}  // namespace vantorel::bench
