// The WireGuard device's receive path: datagrams as the bind hands them over. The harness first
// completes a handshake as a client (so later records can be sealed transport data, whose
// plaintext reaches the IP checks), then feeds records: raw datagrams, or plaintexts it seals
// under the session with a counter taken from the input. The first byte chooses WireGuard or
// AmneziaWG framing.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "protocol/wireguard/device/cookie.h"
#include "protocol/wireguard/device/device.h"
#include "protocol/wireguard/device/noise.h"
#include "quiet.h"

using namespace vantorel;
using namespace vantorel::wireguard;

namespace {

class NullBind final : public Bind {
 public:
  Task<Result<>> Open(uint16_t) override { co_return Result<>{}; }
  Task<Result<size_t>> Receive(std::span<uint8_t>, AddrPort&) override { co_return Fail(Error::New("closed")); }
  Task<Result<>> Send(std::span<const uint8_t>, AddrPort) override { co_return Result<>{}; }
  void Close() override {}
};

class NullTun final : public TunDevice {
 public:
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(Error::New("closed")); }
  Result<> Write(std::span<const uint8_t> p) override {
    // A packet handed to the stack has a whole IP header.
    if (p.empty() || ((p[0] >> 4) != 4 && (p[0] >> 4) != 6)) __builtin_trap();
    return {};
  }
  int MTU() const override { return 1420; }
  void Close() override {}
};

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k.b) s += d[b >> 4], s += d[b & 15];
  return s;
}

Key Fixed(uint8_t v) {
  Key k;
  k.b.fill(v);
  k.b[0] &= 248;
  k.b[31] = (k.b[31] & 127) | 64;
  return k;
}

constexpr uint32_t kS1 = 15, kS2 = 20, kS4 = 8, kH1 = 100, kH4 = 500;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLogs();
  if (size < 1 || !CryptoReady()) return 0;
  const bool amnezia = data[0] & 1;
  ++data, --size;
  const Key serverPriv = Fixed(1), clientPriv = Fixed(2);
  const Key serverPub = PublicFromPrivate(serverPriv), clientPub = PublicFromPrivate(clientPriv);
  auto dev = Device::Create({std::make_shared<NullTun>(), std::make_shared<NullBind>(), {}, 0, amnezia});
  std::string conf = "private_key=" + Hex(serverPriv) + "\n";
  if (amnezia) conf += "s1=15\ns2=20\ns3=7\ns4=8\nh1=100-199\nh2=200\nh3=300\nh4=500-599\n";
  conf += "public_key=" + Hex(clientPub) + "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n";
  if (!dev->IpcSet(conf)) __builtin_trap();
  AddrPort from = *AddrPort::Parse("192.0.2.1:51820");

  // The handshake, as a client.
  StaticIdentity client;
  client.SetPrivate(clientPriv);
  Handshake hs;
  hs.SetPeer(serverPub, Key{});
  if (!hs.Precompute(client)) __builtin_trap();
  CookieGenerator gen;
  gen.Init(serverPub);
  std::vector<uint8_t> init(kInitiationSize);
  if (!hs.CreateInitiation(client, 1, init.data())) __builtin_trap();
  if (amnezia) PutLE32(init.data(), kH1);
  gen.AddMacs(init);
  if (amnezia) init.insert(init.begin(), kS1, 0);
  auto replies = dev->Feed(init, from);
  if (replies.size() != 1) __builtin_trap();
  std::span<const uint8_t> resp = replies[0];
  if (amnezia) resp = resp.subspan(kS2);
  if (!hs.ConsumeResponse(client, resp)) __builtin_trap();
  auto keys = hs.DeriveKeys();
  if (!keys) __builtin_trap();
  uint32_t remote = GetLE32(resp.data() + 4);

  // Records: [kind][len hi][len lo][bytes]; kind bit 0: seal the bytes (first 8 are the counter).
  while (size >= 3) {
    uint8_t kind = data[0];
    size_t len = size_t(data[1]) << 8 | data[2];
    data += 3, size -= 3;
    len = std::min(len, size);
    std::span<const uint8_t> body(data, len);
    data += len, size -= len;
    if (!(kind & 1)) {
      (void)dev->Feed(body, from);
      continue;
    }
    if (body.size() < 8) continue;
    uint64_t counter = GetLE64(body.data());
    auto plain = body.subspan(8);
    uint32_t pad = amnezia ? kS4 : 0;
    std::vector<uint8_t> msg(pad + kTransportHeaderSize + plain.size() + kTagLen);
    uint8_t* h = msg.data() + pad;
    PutLE32(h, amnezia ? kH4 : kTypeTransport);
    PutLE32(h + 4, remote);
    PutLE64(h + 8, counter);
    Seal(keys->send, counter, plain, {}, h + kTransportHeaderSize);
    (void)dev->Feed(msg, from);
  }
  dev->Close();
  return 0;
}
