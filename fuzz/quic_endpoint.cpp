// Datagrams into a QUIC server endpoint: the input is a list of datagrams (a 2-byte length, one
// byte choosing one of three senders, then the bytes) read by a listener as if from its socket,
// with Retry off or on (the first input byte). Routing, version negotiation, Retry tokens,
// stateless resets and the connection cores behind them must take any of it; answers are dropped.
// When the input ends the socket reports closed and everything winds down.
#include <cstdint>
#include <cstring>
#include <span>

#include "common/asio.h"
#include "component/tls/server.h"
#include "input_conn.h"
#include "transport/quic/quic.h"

using namespace vantorel;

namespace {

class InputPacketConn final : public net::PacketConn {
 public:
  InputPacketConn(std::span<const uint8_t> in, asio::any_io_executor ex) : in_(in), ex_(std::move(ex)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    if (closed_ || in_.size() < 3) co_return Fail(net::ErrClosed());
    size_t len = (size_t(in_[0]) << 8 | in_[1]);
    uint8_t who = in_[2] % 3;
    in_ = in_.subspan(3);
    len = std::min({len, in_.size(), b.size()});
    std::memcpy(b.data(), in_.data(), len);
    in_ = in_.subspan(len);
    static const char* kFrom[] = {"127.0.0.1:40000", "127.0.0.1:40001", "[::1]:40002"};
    co_return std::pair{len, NetAddr::Udp(*AddrPort::Parse(kFrom[who]))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override {
    if (closed_) co_return Fail(net::ErrClosed());
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  NetAddr LocalAddr() const override { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:443")); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::span<const uint8_t> in_;
  bool closed_ = false;
  asio::any_io_executor ex_;
};

Task<> serve(std::span<const uint8_t> in, std::shared_ptr<quic::Config> cfg, tls::ServerConfigPtr tlsc,
             asio::any_io_executor ex) {
  auto pc = std::make_shared<InputPacketConn>(in, ex);
  auto l = quic::Listen(pc, tlsc, cfg);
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
