// Hysteria2's obfuscation and rendezvous readers on crafted datagrams. The first input byte picks
// the reader: the gecko layer's reads (over plain datagrams, or under Salamander), the STUN
// decoder or DecodePunchPacket. Datagrams are cut from the rest by a 2-byte length; one byte in
// front of each picks its sender out of four. Reads must end with the input, never crash or hang,
// and never hand out more than the buffer or than the datagrams carried.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/hysteria2/gecko/gecko.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"
#include "protocol/hysteria2/rendezvous/stun.h"

using namespace vantorel;

namespace {

struct Datagram {
  std::span<const uint8_t> data;
  NetAddr from;
};

std::vector<Datagram> Split(std::span<const uint8_t> in) {
  std::vector<Datagram> out;
  while (in.size() >= 3) {
    auto sender = static_cast<uint8_t>(in[0] % 4);
    size_t n = std::min<size_t>((size_t(in[1]) << 8) | in[2], in.size() - 3);
    out.push_back({in.subspan(3, n), NetAddr::Udp(AddrPort{IPAddr::V4({10, 0, 0, sender}), 4000})});
    in = in.subspan(3 + n);
  }
  return out;
}

// Hands out the datagrams in order, then fails as a closed socket does.
class InputPacketConn final : public net::PacketConn {
 public:
  InputPacketConn(std::vector<Datagram> d, asio::any_io_executor ex) : d_(std::move(d)), ex_(std::move(ex)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    if (next_ >= d_.size()) co_return Fail(net::ErrClosed());
    auto& d = d_[next_++];
    size_t n = std::min(b.size(), d.data.size());
    std::memcpy(b.data(), d.data.data(), n);
    co_return std::pair{n, d.from};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return NetAddr::Udp(AddrPort{IPAddr::V4({10, 0, 0, 9}), 1}); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::vector<Datagram> d_;
  size_t next_ = 0;
  asio::any_io_executor ex_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (mode == 2) {
    if (auto m = hysteria2::rendezvous::stun::Decode(std::as_bytes(rest))) {
      if (m->xorMapped && !m->xorMapped->addr.IsValid()) __builtin_trap();
    }
    return 0;
  }
  if (mode == 3) {
    hysteria2::rendezvous::PunchMetadata m;  // all-zero secret: inputs can be built for it
    auto t = hysteria2::rendezvous::DecodePunchPacket(std::as_bytes(rest), m);
    if (t && *t != hysteria2::rendezvous::kPunchProbe && *t != hysteria2::rendezvous::kPunchAnswer) __builtin_trap();
    return 0;
  }
  auto datagrams = Split(rest);
  size_t carried = 0;
  for (auto& d : datagrams) carried += d.data.size();
  const size_t bufSize = 64 + size_t(data[0] >> 2) * 40;
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    net::PacketConnPtr in = std::make_shared<InputPacketConn>(datagrams, ex);
    static const std::byte password[] = {std::byte{'p'}, std::byte{'w'}};
    auto g = mode == 0 ? hysteria2::NewGeckoLayer(in, 512, 1200) : hysteria2::NewGeckoConn(in, password, 512, 1200);
    std::vector<std::byte> b(bufSize);
    size_t total = 0;
    for (int i = 0;; ++i) {
      size_t n = 0;
      if (i % 2 == 0) {
        auto r = co_await g->ReadFrom(b);
        if (!r) break;
        n = r->first;
        if (n > b.size()) __builtin_trap();
      } else {
        auto r = co_await g->WaitReadFrom();
        if (!r) break;
        n = r->data.Len();
      }
      total += n;
      if (total > carried) __builtin_trap();
    }
    (void)g->Close();
  });
  return 0;
}
