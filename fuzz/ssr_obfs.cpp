// The ShadowsocksR obfs readers on arbitrary server bytes: http_simple's response head and
// tls1.2_ticket_auth's server handshake and records, read in pieces. No crash; reads hand out at
// most what was asked; a failure ends the stream.
#include <cstddef>
#include <cstdint>

#include "input_conn.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocksr/obfs/obfs.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* name = data[0] & 1 ? "tls1.2_ticket_auth" : "http_simple";
  ssr::obfs::Base base{"obfs.test", 443, shadowsocks::crypto::Kdf("fuzz", 16), 16, "", &ssr::tools::Entropy::System()};
  auto o = ssr::obfs::PickObfs(name, base);
  if (!o) __builtin_trap();
  (void)ssr::obfs::TLSServerHandshakeLen(std::as_bytes(std::span(data + 2, size - 2)));
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>("", std::span(data + 2, size - 2), 1 + data[1], ex);
    auto c = o->obfs->StreamConn(in);
    std::byte hello[32] = {};
    (void)co_await c->Write(hello);
    std::byte b[512];
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (*r == 0 || *r > sizeof b) __builtin_trap();
    }
  });
  return 0;
}
