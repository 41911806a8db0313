// The VLESS-encryption record reader, plain and behind the header-masking XorConn. The first
// input byte picks the reader's buffer size, whether headers are masked, the piece size of the
// reads, and whether the rest is the raw stream or plaintext chunks that a writer seals first (so
// valid records, re-reads from the kept plaintext and masked headers are reached too). Reading
// must end with end of stream or an error, never a crash, a hang or more bytes than were sealed.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/vless/encryption/record.h"

using namespace vantorel;
using namespace vantorel::vless::encryption;

namespace {

using fuzzing::Sink;

const std::array<std::byte, kUnitedKeySize> kKey{};
const std::array<std::byte, 16> kIV{};

std::shared_ptr<CommonConn> conn(net::ConnPtr inner, bool masked, bool reader) {
  auto c = std::make_shared<CommonConn>(inner, true);
  std::memcpy(c->unitedKey_.data(), kKey.data(), kKey.size());
  c->aead_ = NewAEAD(kIV, kKey, true);
  c->peerAEAD_ = NewAEAD(kIV, kKey, true);
  if (masked) {
    c->SetConn(std::make_shared<XorConn>(inner, reader ? nullptr : NewCTR(kKey, kIV),
                                         reader ? NewCTR(kKey, kIV) : nullptr, 0, 0));
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool masked = data[0] & 1;
  const bool seal = data[0] & 2;
  const size_t step = 1 + ((data[0] >> 2) & 3) * 700;
  const size_t bufSize = 1 + size_t(data[0] >> 4) * 1200;  // 1 to 18001: under and over a record
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    std::vector<uint8_t> stream(in.begin(), in.end());
    size_t sealed = SIZE_MAX;
    if (seal) {
      // Chunks: a length byte (times 97), then that many bytes of the input.
      auto sink = std::make_shared<Sink>(ex);
      auto w = conn(sink, masked, false);
      sealed = 0;
      for (size_t i = 0; i < in.size();) {
        size_t n = std::min<size_t>(size_t(in[i]) * 97, in.size() - i - 1);
        std::span<const std::byte> chunk(reinterpret_cast<const std::byte*>(in.data()) + i + 1, n);
        if (!(co_await w->Write(chunk))) __builtin_trap();
        sealed += n;
        i += 1 + n;
      }
      stream.assign(reinterpret_cast<const uint8_t*>(sink->out.data()),
                    reinterpret_cast<const uint8_t*>(sink->out.data()) + sink->out.size());
    }
    auto src = std::make_shared<fuzzing::InputConn>("", stream, step, ex);
    auto r = conn(src, masked, true);
    std::vector<std::byte> b(bufSize);
    size_t total = 0;
    for (;;) {
      auto n = co_await r->Read(b);
      if (!n) break;
      if (*n == 0 || *n > b.size()) __builtin_trap();
      total += *n;
      if (total > stream.size() || total > sealed) __builtin_trap();
    }
    if (seal && total != sealed) __builtin_trap();
  });
  return 0;
}
