#include <cstring>
#include <vector>

#include "common/log/log.h"
#include "common/net/udp_conn.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/sockopt/sockopt.h"
#include "inbound/inbound.h"
#include "inbound/listen.h"
#include "listener/socks/socks.h"
#include "transport/socks5/socks5.h"

namespace vantorel::listener::socks {

namespace {

// One received datagram; the tunnel owns it after hand-over and calls Drop once it is done.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<net::UdpConn> pc, NetAddr rAddr, buf::Buffer b, std::span<const std::byte> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), buf_(std::move(b)), payload_(payload) {}

  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    payload_ = {};
    buf_.Release();
  }
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return pc_->LocalAddr(); }

  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    auto addr = socks5::ParseAddrToSocksAddr(from);
    if (!addr) co_return Fail(socks5::ErrAddressInvalid());
    auto datagram = socks5::EncodeUDPPacket(addr, b);
    if (!datagram) co_return Fail(datagram.error());
    auto bytes = datagram->Bytes();
    co_return co_await pc_->WriteTo(bytes, rAddr_);
  }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  NetAddr rAddr_;
  buf::Buffer buf_;
  std::span<const std::byte> payload_;
};

}  // namespace

Result<std::shared_ptr<UDPListener>> UDPListener::NewUDP(const std::string& addr, constant::TunnelPtr tunnel,
                                                         vantorel::inbound::Additions additions) {
  if (additions.empty())
    additions = {vantorel::inbound::WithInName(kDefaultInName), vantorel::inbound::WithSpecialRules("")};
  auto pc = vantorel::inbound::ListenPacket("udp", addr);
  if (!pc) return Fail(pc.error());
  if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error());
  auto l = std::make_shared<UDPListener>();
  l->pc_ = std::move(*pc);
  l->addr_ = addr;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = std::move(additions);
  Spawn(l->pc_->Executor(), [l]() { return l->readLoop(); });
  return l;
}

std::string UDPListener::Address() const { return pc_->LocalAddr().ap.String(); }

Result<void> UDPListener::Close() {
  closed_.store(true);
  // Closed on its own thread before this returns: a listener re-created on the same address binds
  // right after.
  return net::CloseAndWait(pc_);
}

Task<> UDPListener::readLoop() {
  auto self = shared_from_this();
  uint16_t port = pc_->LocalAddr().ap.port;
  // A client may send any datagram UDP carries: each is received whole into this buffer (a
  // pooled packet buffer would drop those above 16 KiB) and handed on in a buffer of its size.
  std::vector<std::byte> in(buf::kUDPBufferSize);
  while (true) {
    auto r = co_await pc_->ReadFrom(in);
    if (!r) {
      if (closed_.load()) co_return;
      continue;
    }
    auto [n, from] = std::move(*r);
    if (n == 0) continue;
    // Only senders with an open association on this port are served.
    if (!HasAssociation(port, from.ap.addr)) continue;
    auto data = buf::Buffer::New(n);
    std::memcpy(data.Free().data(), in.data(), n);
    data.Extend(n);
    auto decoded = socks5::DecodeUDPPacket(data.Bytes());
    if (!decoded) continue;
    auto target = decoded->addr;
    auto payload = decoded->payload;
    auto p = std::make_shared<packet>(pc_, from, std::move(data), payload);
    auto [pk, m] = vantorel::inbound::NewPacket(target, p, constant::Type::SOCKS5, additions_);
    tunnel_->HandleUDPPacket(std::move(pk), std::move(m));
  }
}

}  // namespace vantorel::listener::socks
