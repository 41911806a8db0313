// The VMess client's reader of the response header (AEAD and legacy form) and the body behind it,
// on arbitrary bytes: no crash, no read past its buffer, and a failure is final. With the first
// byte's high bit set a valid response header for the request comes first, so the input reaches
// the body of every security.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input_conn.h"
#include "protocol/shadowsocks/crypto/keystream.h"
#include "protocol/vmess/client.h"

using namespace vantorel;
using namespace vantorel::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kSecurities[] = {"aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none"};
  const char* security = kSecurities[data[0] & 3];
  bool legacy = data[0] & 4;
  ClientOptions o;
  o.globalPadding = data[0] & 8;
  o.authenticatedLength = data[0] & 16;
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
  // Every random byte is 0x42: request key, IV and check byte are known.
  o.random = [](std::span<std::byte> b) { std::fill(b.begin(), b.end(), std::byte{0x42}); };
  auto client = VmessClient::New("fuzz", security, legacy ? 4 : 0, o);
  if (!client) __builtin_trap();

  std::vector<uint8_t> in;
  if (data[0] & 0x80) {
    Bytes16 k;
    k.fill(std::byte{0x42});
    auto rk = ResponseKeysFor(k, k, legacy);
    std::vector<std::byte> head = {std::byte{0x42}, std::byte{0}, std::byte{0}, std::byte{0}};
    if (legacy) {
      auto ks = shadowsocks::crypto::NewKeystream(shadowsocks::crypto::StreamKind::AesCfb, rk.key, rk.iv, false);
      (*ks)->XOR(head.data(), head.data(), head.size());
    } else {
      head = SealAeadResponse(rk, head);
    }
    for (auto b : head) in.push_back(std::to_integer<uint8_t>(b));
  }
  in.insert(in.end(), data + 1, data + size);

  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto c = std::make_shared<fuzzing::InputConn>(in, ex);
    NetAddr dest{"tcp", {}, "example.com", 443};
    auto conn = co_await (*client)->OpenTcpRequest(c, dest, false);
    if (!conn) __builtin_trap();
    std::byte b[1024];
    std::optional<std::string> failed;
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await (*conn)->Read(b);
      if (!r) {
        if (!r.error().Is(net::ErrEOF())) failed = r.error().Message();
        break;
      }
      if (*r == 0 || *r > sizeof b) __builtin_trap();
    }
    if (failed) {
      auto again = co_await (*conn)->Read(b);
      if (again || again.error().Message() != *failed) __builtin_trap();
    }
    (void)(*conn)->Close();
  });
  return 0;
}
