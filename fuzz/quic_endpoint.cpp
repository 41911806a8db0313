// Datagrams into a QUIC server endpoint: the input is a list of datagrams (a 2-byte length, one
// byte choosing one of three senders and, with bit 0x04, that the bytes are the frames of a client
// Initial the harness seals under the DCID of their first 8 bytes, then the bytes) read by a
// listener on two sockets, as if from the ports of one listener, with Retry off or on (the first
// input byte). Routing across the sockets, the Initial check, the handshake bounds, version
// negotiation, Retry tokens, stateless resets and the connection cores behind them must take any
// of it; answers are dropped. When the input ends the sockets report closed and everything winds
// down.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/asio.h"
#include "component/tls/server.h"
#include "input_conn.h"
#include "quic_seal.h"
#include "transport/quic/quic.h"

using namespace vantorel;

namespace {

// The input, shared by the sockets: each read takes the next datagram.
struct Feed {
  std::span<const uint8_t> in;
  std::vector<uint8_t> sealed = std::vector<uint8_t>(1500);
  uint64_t pn = 0;
};

class InputPacketConn final : public net::PacketConn {
 public:
  InputPacketConn(std::shared_ptr<Feed> feed, uint16_t port, asio::any_io_executor ex)
      : feed_(std::move(feed)), port_(port), ex_(std::move(ex)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto& in = feed_->in;
    if (closed_ || in.size() < 3) co_return Fail(net::ErrClosed());
    size_t len = (size_t(in[0]) << 8 | in[1]);
    uint8_t who = in[2];
    in = in.subspan(3);
    len = std::min(len, in.size());
    std::span<const uint8_t> d = in.first(len);
    in = in.subspan(len);
    if ((who & 0x04) && d.size() >= 8) {
      size_t n = fuzzing::SealClientInitial(d.first(8), d.first(8), d.subspan(8), feed_->pn++, feed_->sealed.data(),
                                            feed_->sealed.size());
      d = std::span<const uint8_t>(feed_->sealed.data(), n);
    }
    len = std::min(d.size(), b.size());
    std::memcpy(b.data(), d.data(), len);
    static const char* kFrom[] = {"127.0.0.1:40000", "127.0.0.1:40001", "[::1]:40002"};
    co_return std::pair{len, NetAddr::Udp(*AddrPort::Parse(kFrom[(who & 0x03) % 3]))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override {
    if (closed_) co_return Fail(net::ErrClosed());
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  NetAddr LocalAddr() const override { return NetAddr::Udp(AddrPort{*IPAddr::Parse("127.0.0.1"), port_}); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::shared_ptr<Feed> feed_;
  uint16_t port_;
  bool closed_ = false;
  asio::any_io_executor ex_;
};

Task<> serve(std::span<const uint8_t> in, std::shared_ptr<quic::Config> cfg, tls::ServerConfigPtr tlsc,
             asio::any_io_executor ex) {
  auto feed = std::make_shared<Feed>();
  feed->in = in;
  std::vector<net::PacketConnPtr> pcs = {std::make_shared<InputPacketConn>(feed, 443, ex),
                                         std::make_shared<InputPacketConn>(feed, 444, ex)};
  auto l = quic::Listen(pcs, tlsc, cfg);
  if (!l) co_return;
  for (;;) {
    auto c = co_await (*l)->Accept(Context::Background());
    if (!c) break;
    (void)(*c)->CloseWithError(0, "");
  }
  (void)(*l)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto cfg = std::make_shared<quic::Config>();
  cfg->RequireAddressValidation = data[0] & 1;
  cfg->StatelessResetKey = quic::Bytes(32, 1);
  cfg->HandshakeIdleTimeout = std::chrono::milliseconds(1);
  auto tlsc = std::make_shared<tls::ServerConfig>();
  tlsc->NextProtos.push_back("h3");
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return serve(in, cfg, tlsc, ex); });
  return 0;
}
