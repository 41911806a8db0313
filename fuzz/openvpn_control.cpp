// OpenVPN control packets: the codec with and without tls-crypt (first byte), then the same
// bytes, cut into packets by one-byte lengths, fed to the reliable channel's reader.
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "common/asio.h"
#include "input_conn.h"
#include "protocol/openvpn/reliable.h"

using namespace vantorel;
using namespace vantorel::openvpn;

namespace {

const std::vector<uint8_t>& key() {
  static const std::vector<uint8_t> k = [] {
    std::vector<uint8_t> v(256);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 7);
    return v;
  }();
  return k;
}

class queueIO final : public PacketIO {
 public:
  queueIO(std::deque<std::vector<uint8_t>> q, asio::any_io_executor ex) : q_(std::move(q)), ex_(std::move(ex)) {}
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  Task<Result<std::vector<uint8_t>>> ReadPacket(const Context&) override {
    if (q_.empty()) co_return Fail(net::ErrClosed());
    auto p = std::move(q_.front());
    q_.pop_front();
    co_return p;
  }
  Task<Result<void>> WritePacket(const Context&, std::span<const uint8_t>) override { co_return Result<void>{}; }

 private:
  std::deque<std::vector<uint8_t>> q_;
  asio::any_io_executor ex_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const TLSCrypt server = *TLSCrypt::New(key(), false);
  static const TLSCrypt client = *TLSCrypt::New(key(), true);
  bool wrap = data[0] & 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  (void)DecodeControlPacket(wrap ? &client : nullptr, in);

  // Packets for the reliable layer: plain ones are used as given, with tls-crypt they are wrapped
  // by the server side first so that they reach the decoder.
  std::deque<std::vector<uint8_t>> q;
  for (size_t off = 0; off < in.size();) {
    size_t n = std::min<size_t>(in[off], in.size() - off - 1);
    std::span<const uint8_t> p = in.subspan(off + 1, n);
    off += 1 + n;
    if (wrap && p.size() >= 10) {
      q.push_back(server.Wrap(p.first(9), 1, 0, p.subspan(9)));
    } else {
      q.emplace_back(p.begin(), p.end());
    }
  }
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<void> {
    auto io = std::make_shared<queueIO>(std::move(q), ex);
    ControlChannel ch(io, wrap ? &client : nullptr, SessionID{1, 2, 3, 4, 5, 6, 7, 8});
    const auto ctx = Context::Background();
    for (int i = 0; i < 300; i++) {
      auto rd = ch.Read(ctx);
      auto r = co_await std::move(rd);
      if (!r && r.error().Is(net::ErrClosed())) break;
    }
  });
  return 0;
}
