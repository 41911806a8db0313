// The gRPC tunnel's message reader over what a peer sent: the first input byte sets the read
// size (1 to 256) and whether the input comes one byte per read, the rest is the stream. Reading
// must end with end of stream or an error, never a crash, a hang or memory in proportion to a
// length the input claims; no read returns more than asked.
#include <cstdint>
#include <span>

#include "input_conn.h"
#include "transport/v2ray/gun.h"

using namespace vantorel;

namespace {

class PiecewiseConn final : public net::Conn {
 public:
  PiecewiseConn(std::span<const uint8_t> in, bool bytewise, asio::any_io_executor ex)
      : in_(in, ex), bytewise_(bytewise) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    return in_.Read(bytewise_ ? b.first(std::min<size_t>(b.size(), 1)) : b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return in_.Write(b); }
  Result<void> Close() override { return in_.Close(); }
  NetAddr LocalAddr() const override { return in_.LocalAddr(); }
  NetAddr RemoteAddr() const override { return in_.RemoteAddr(); }
  asio::any_io_executor Executor() const override { return in_.Executor(); }

 private:
  fuzzing::InputConn in_;
  bool bytewise_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t readSize = size_t(data[0] & 0x7f) * 2 + 1;
  const bool bytewise = data[0] & 0x80;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<PiecewiseConn>(stream, bytewise, ex);
    auto out = std::make_shared<fuzzing::InputConn>(std::span<const uint8_t>(), ex);
    auto conn = std::make_shared<v2ray::gun::Conn>(
        ex, [in](v2ray::gun::Conn&) -> Task<Result<net::ConnPtr>> { co_return net::ConnPtr(in); }, out, nullptr);
    std::vector<std::byte> b(readSize);
    size_t total = 0;
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) break;
      if (*n == 0 || *n > b.size()) __builtin_trap();
      total += *n;
      if (total > stream.size()) __builtin_trap();
    }
    (void)conn->Close();
  });
  return 0;
}
