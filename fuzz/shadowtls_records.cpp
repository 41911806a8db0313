// The ShadowTLS client's record readers on arbitrary bytes as the server's side: the handshake
// reader (a stand-in TLS handshake reads what it hands on) and then the data reader of the version
// the first byte picks (2 or 3).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input_conn.h"
#include "protocol/shadowsocks/shadowtls/shadowtls.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> in(data + 2, data + size);
  int version = 2 + (data[0] & 1);
  size_t handshakeBytes = size_t(data[1]) * 16;
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto c = std::make_shared<fuzzing::InputConn>("", in, 1 + (data[0] >> 1), ex);
    auto proto = shadowtls::NewProtocol(version, "password");
    if (!proto) co_return;
    // The stand-in handshake reads up to handshakeBytes through the reader and succeeds; its check
    // of late records takes those whose first fragment byte is below a bound the first byte picks.
    const uint8_t lateBelow = data[0] >> 4;
    shadowtls::HandshakeFunc hs = [handshakeBytes, lateBelow](
                                      const Context&, net::ConnPtr conn,
                                      shadowtls::SessionIDGenerator) -> Task<Result<shadowtls::LateRecordCheck>> {
      std::vector<std::byte> b(64);
      size_t got = 0;
      while (got < handshakeBytes) {
        auto r = co_await conn->Read(b);
        if (!r) break;
        if (*r > b.size()) __builtin_trap();
        got += *r;
      }
      co_return shadowtls::LateRecordCheck(
          [lateBelow](std::span<const uint8_t> record) { return record.size() > 5 && record[5] < lateBelow; });
    };
    auto bg = Context::Background();
    auto s = co_await (*proto)->Dial(bg, c, hs);
    if (!s) co_return;
    std::vector<std::byte> b(300);
    for (int i = 0; i < 10000; ++i) {
      auto r = co_await (*s)->Read(b);
      if (!r) break;
      if (*r > b.size()) __builtin_trap();
    }
  });
  return 0;
}
