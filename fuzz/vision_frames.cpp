// The Vision flow's frame reader on arbitrary bytes, behind a first frame header with the right
// user id so that the input reaches every command: no crash, no read past a buffer, reads of the
// size asked for at most, and after the direct command the outer layer's queues and then the raw
// connection. Each input chunk is also written, which runs the write side's filter and cuts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/net/forward_conn.h"
#include "input_conn.h"
#include "protocol/vless/vision/vision.h"

using namespace vantorel;
using namespace vantorel::vless::vision;

namespace {

// The outer layer: the fuzz input above, the rest of it below, two short queues.
class Layer final : public net::ForwardConn<>, public tls::RawView {
 public:
  Layer(net::ConnPtr in, net::ConnPtr raw) : ForwardConn(std::move(in)), raw_(std::move(raw)) {}
  net::ConnPtr RawConn() const override { return raw_; }
  std::optional<HandshakeState> RawHandshake() const override { return HandshakeState{true, 0x0304}; }
  size_t QueuedLen(Queue q) const override { return (q == Queue::Input ? input_ : rawInput_).size(); }
  size_t TakeQueued(Queue q, std::span<std::byte> out) override {
    auto& s = q == Queue::Input ? input_ : rawInput_;
    size_t n = std::min(out.size(), s.size());
    std::memcpy(out.data(), s.data(), n);
    s.erase(0, n);
    return n;
  }

 private:
  net::ConnPtr raw_;
  std::string input_ = "queued plaintext", rawInput_ = "queued raw";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t readSize = 1 + (data[0] & 0x7F) * 97;  // 1 .. 12320
  bool rightId = !(data[0] & 0x80);
  UserId id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = std::byte(i * 7);
  std::vector<uint8_t> in;
  if (rightId) {
    for (auto b : id) in.push_back(std::to_integer<uint8_t>(b));
  }
  in.insert(in.end(), data + 1, data + size);
  // The raw connection reads the input again: what it yields only matters for bounds.
  std::vector<uint8_t> raw(data + 1, data + size);

  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto upper = std::make_shared<fuzzing::InputConn>(in, ex);
    auto layer = std::make_shared<Layer>(upper, std::make_shared<fuzzing::InputConn>(raw, ex));
    auto v = Conn::New(layer, layer, id);
    if (!v) __builtin_trap();
    std::vector<std::byte> b(readSize);
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await (*v)->Read(b);
      if (!r) break;
      if (*r == 0 || *r > b.size()) __builtin_trap();
      if (auto w = co_await (*v)->Write(std::span(b).first(*r)); !w || *w != *r) __builtin_trap();
    }
    (void)(*v)->Close();
  });
  return 0;
}
