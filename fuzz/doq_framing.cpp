// A DNS-over-QUIC answer stream as the client reads it: the first input byte sets the largest
// piece one read hands out (an answer spread over packets), the rest is what the server sent.
// Reading must end with a message or an error, never a crash; a message read back frames again
// with a length prefix that matches what follows.
#include <cstdint>
#include <span>

#include "dns/doq.h"
#include "input_conn.h"

using namespace vantorel;

namespace {

// Hands out the input in pieces of at most `piece` bytes.
class PiecewiseConn final : public net::Conn {
 public:
  PiecewiseConn(std::span<const uint8_t> in, size_t piece, asio::any_io_executor ex) : in_(in, ex), piece_(piece) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return in_.Read(b.first(std::min(b.size(), piece_))); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return in_.Write(b); }
  Result<void> Close() override { return in_.Close(); }
  NetAddr LocalAddr() const override { return in_.LocalAddr(); }
  NetAddr RemoteAddr() const override { return in_.RemoteAddr(); }
  asio::any_io_executor Executor() const override { return in_.Executor(); }

 private:
  fuzzing::InputConn in_;
  size_t piece_;
};

Task<> readOne(std::span<const uint8_t> stream, size_t piece, asio::any_io_executor ex) {
  PiecewiseConn conn(stream, piece, ex);
  std::string addr = "fuzz:853";
  auto m = co_await dns::doqReadMsg(conn, addr);
  if (!m) co_return;
  std::vector<uint8_t> wire;
  if (m->Pack(wire, true) != nullptr) co_return;
  auto framed = dns::doqFrame(wire);
  if (!framed) co_return;
  size_t prefix = (size_t((*framed)[0]) << 8) | (*framed)[1];
  if (framed->size() != wire.size() + 2 || prefix != wire.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return readOne(stream, piece, ex); });
  return 0;
}
