// The ShadowTLS server on arbitrary bytes from both sides: the first byte picks the version (1 to
// 3), strict mode and whether users or a single password are set; the second where the input
// splits into what the client sends and what the handshake server answers. An accepted stream is
// read to its end; any input must end the connection, never crash or hang.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/shadowsocks/shadowtls/server.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  std::span<const uint8_t> rest(data + 2, size - 2);
  size_t split = std::min(rest.size(), size_t(data[1]) * 32);
  auto client = rest.first(split), handshake = rest.subspan(split);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    shadowtls::ServerOptions o;
    o.Version = 1 + flags % 3;
    o.StrictMode = flags & 4;
    if (flags & 8) {
      o.Users = {{"a", "pa"}, {"b", "pb"}};
    } else {
      o.Password = "password";
    }
    o.Wildcard = (flags & 16) ? shadowtls::WildcardSNI::All : shadowtls::WildcardSNI::Off;
    o.Handshake.Address = "handshake.test:443";
    o.Handshake.Dial = [handshake, ex](const Context&, const std::string&) -> Task<Result<net::ConnPtr>> {
      co_return net::ConnPtr(std::make_shared<fuzzing::InputConn>("", handshake, 97, ex));
    };
    o.HandshakeForServerName["other.test"] = o.Handshake;
    auto s = shadowtls::Server::New(std::move(o));
    if (!s) co_return;
    auto conn = std::make_shared<fuzzing::InputConn>("", client, 1 + (flags >> 5) * 64, ex);
    auto a = co_await (*s)->Serve(conn);
    if (!a) co_return;
    std::vector<std::byte> b(512);
    for (int i = 0; i < 10000; ++i) {
      auto r = co_await a->Conn->Read(b);
      if (!r) break;
      if (*r > b.size()) __builtin_trap();
      (void)co_await a->Conn->Write(std::span(b).first(std::min<size_t>(*r, 40)));
    }
  });
  return 0;
}
