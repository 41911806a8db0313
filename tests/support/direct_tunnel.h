#pragma once
// A stand-in for the engine's tunnel in listener tests: it records every metadata record it is
// given, dials the destination directly and relays; each datagram is sent from a fresh UDP socket
// and the first answer is written back. For each stream it also notes whether the socket under the
// connection it was handed has Nagle's algorithm off.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "constant/tunnel.h"

namespace vantorel::listener::testutil {

class DirectTunnel final : public constant::Tunnel, public std::enable_shared_from_this<DirectTunnel> {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override {
    record(metadata, noDelay(*conn));
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    error_code ec;
    if (metadata->DstIP.IsValid()) {
      auto ep = AddrPort{metadata->DstIP, metadata->DstPort}.Tcp();
      auto r = co_await sock.async_connect(ep, kUseTuple);
      ec = std::get<0>(r);
    } else {
      asio::ip::tcp::resolver resolver(ex);
      std::string port = std::to_string(metadata->DstPort);
      auto rr = co_await resolver.async_resolve(metadata->Host, port, kUseTuple);
      ec = std::get<0>(rr);
      if (!ec) {
        auto cr = co_await asio::async_connect(sock, std::get<1>(rr), kUseTuple);
        ec = std::get<0>(cr);
      }
    }
    if (ec) {
      (void)conn->Close();
      co_return;
    }
    auto remote = net::ConnPtr(net::TcpConn::New(std::move(sock)));
    co_await net::Relay(conn, remote);
  }

  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    record(metadata);
    Spawn(Runtime::Default().Next(), [packet, metadata]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::udp::socket s(ex);
      error_code ec;
      auto dst = metadata->UDPAddr();
      if (!dst) {
        packet->Drop();
        co_return;
      }
      auto ep = dst->ap.Udp();
      s.open(ep.protocol(), ec);
      auto data = packet->Data();
      co_await s.async_send_to(asio::buffer(data.data(), data.size()), ep, kUseTuple);
      std::vector<std::byte> b(65535);
      asio::ip::udp::endpoint from;
      asio::steady_timer t(ex, std::chrono::seconds(5));
      t.async_wait([&s](error_code e) {
        if (!e) s.cancel();
      });
      auto [rec, n] = co_await s.async_receive_from(asio::buffer(b), from, kUseTuple);
      t.cancel();
      if (!rec) {
        auto fromAddr = NetAddr::Udp(AddrPort::FromAsio(from));
        std::span<const std::byte> reply(b.data(), n);
        co_await packet->WriteBack(reply, fromAddr);
      }
      packet->Drop();
    });
  }

  constant::NatTablePtr NatTable() override { return nullptr; }

  std::vector<constant::MetadataPtr> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // TCP_NODELAY of the socket under the last stream handed over: 1, 0, or -1 when there was none
  // (an in-memory pipe).
  int LastNoDelay() const {
    std::lock_guard lk(mu_);
    return lastNoDelay_;
  }
  constant::MetadataPtr Last() const {
    std::lock_guard lk(mu_);
    return seen_.empty() ? nullptr : seen_.back();
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  static int noDelay(const net::Conn& c) {
    const net::Conn* p = &c;
    while (p->NativeHandle() < 0 && p->Upstream() != nullptr) p = p->Upstream();
    int fd = p->NativeHandle();
    if (fd < 0) return -1;
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) return -1;
    return v != 0 ? 1 : 0;
  }
  void record(const constant::MetadataPtr& m, int noDelay = -1) {
    std::lock_guard lk(mu_);
    seen_.push_back(m->Clone());
    lastNoDelay_ = noDelay;
  }
  int lastNoDelay_ = -1;
  mutable std::mutex mu_;
  std::vector<constant::MetadataPtr> seen_;
};

}  // namespace vantorel::listener::testutil
