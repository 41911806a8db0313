// The ShadowsocksR protocols' decoders on arbitrary bytes: each plug-in's stream decoder (fed in
// pieces, after the client's authentication packet so the chained ones have their keys) and its
// datagram decoder. No crash, no read outside the input, and payloads never outgrow the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocksr/protocol/protocol.h"

using namespace vantorel;
using namespace vantorel::ssr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* kNames[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                 "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
  protocol::Base base{shadowsocks::crypto::Kdf("fuzz", 16), 0, data[0] & 8 ? "7:user" : "", &tools::Entropy::System()};
  auto p = protocol::PickProtocol(kNames[data[0] % 6], base);
  if (!p) __builtin_trap();
  size_t step = 1 + data[1];
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data + 2),
                            reinterpret_cast<const std::byte*>(data + size));

  if (auto pk = (*p)->Packet()) {
    std::vector<std::byte> d = in;
    auto r = pk->DecodePacket(d);
    if (r && (r->data() < d.data() || r->data() + r->size() > d.data() + d.size())) __builtin_trap();
  }
  auto s = (*p)->Stream({});
  tools::Bytes auth, out, buf;
  std::byte addr[7] = {std::byte{1}};
  (void)s->Encode(auth, addr);
  size_t fed = 0;
  while (fed < in.size()) {
    size_t n = std::min(step, in.size() - fed);
    buf.insert(buf.end(), in.begin() + static_cast<long>(fed), in.begin() + static_cast<long>(fed + n));
    fed += n;
    auto used = s->Decode(out, buf);
    if (!used) break;
    if (*used > buf.size()) __builtin_trap();
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(*used));
  }
  if (out.size() > in.size()) __builtin_trap();
  return 0;
}
