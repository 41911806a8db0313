// Shadowsocks throughput, side by side with shadowsocks-libev on loopback:
//  - a bulk TCP client through the engine's relay and the Shadowsocks outbound to ss-server, over
//    the same volume through ss-tunnel (ss-local's fixed-target sibling: same client crypto, no
//    SOCKS step) to the same ss-server, for aes-128-gcm and chacha20-ietf-poly1305;
//  - the AEAD chunk framing (seal + open of full chunks) over a bare OpenSSL EVP AES-128-GCM loop
//    sealing and opening the same sizes.
//
// Usage: bench_ss [--bytes N]
// Prints: ss.ratio_vs_sslocal, ss.chacha20_ratio_vs_sslocal, ss.aead_ratio_vs_evp and the rates.

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/cipher.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/threads.h"
#include "tests/support/peers.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;
using Seconds = std::chrono::duration<double>;

// Bytes per second of sealing and opening full chunks with the framing.
double framingRate(size_t total) {
  using namespace shadowsocks;
  // Sealer and opener are built from the same key and the same salt, so they derive the same
  // subkey and count their nonces from the same start; every sealed chunk must then be opened once
  // and in order.
  auto c = *shadowaead::AESGCM(crypto::Kdf("bench", 16));
  std::byte salt[16] = {};
  shadowaead::ChunkSealer s(*c->Encrypter(salt));
  shadowaead::ChunkOpener o(*c->Decrypter(salt));
  // The plaintext is the largest payload one chunk can carry, and the wire buffer is sized for
  // exactly one such sealed chunk, reused each round.
  std::vector<std::byte> plain(shadowaead::kPayloadSizeMask, std::byte{7});
  std::vector<std::byte> wire(shadowaead::SealedSize(plain.size()));
  std::span<const std::byte> parts[1] = {plain};
  auto t0 = std::chrono::steady_clock::now();
  size_t done = 0;
  while (done < total) {
    size_t n = s.Seal(parts, wire.data());
    // A chunk is opened in two steps: the first call takes the sealed length, and its consumed
    // count tells where the sealed payload begins for the second.
    auto a = o.Next({wire.data(), n});
    auto b = o.Next({wire.data() + a->consumed, n - a->consumed});
    if (!b || b->payload.size() != plain.size()) std::abort();
    // Only payload counts, not lengths or tags, as in evpRate, so the two rates can be divided.
    done += plain.size();
  }
  return double(done) / Seconds(std::chrono::steady_clock::now() - t0).count();
}

// The same sizes through a bare EVP loop: a 2-byte and a 16383-byte seal, then both opens.
double evpRate(size_t total) {
  unsigned char key[16] = {1}, iv[12] = {0};
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  // Cipher and key are set once here. The later Init calls pass null for both and change only the
  // IV, which keeps the key setup out of the timed loop.
  EVP_EncryptInit_ex(e, EVP_aes_128_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(d, EVP_aes_128_gcm(), nullptr, key, nullptr);
  // Laid out as length (2), its tag (16), payload (16383) and its tag (16), so the payload starts
  // at offset 18.
  std::vector<unsigned char> buf(2 + 16 + 16383 + 16, 7);
  // Encrypts n bytes in place, writes the tag right behind them and steps the nonce for the next
  // seal.
  auto seal = [&](unsigned char* p, int n) {
    int l;
    EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(e, p, &l, p, n);
    EVP_EncryptFinal_ex(e, p + l, &l);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, p + n);
    ++iv[0];
  };
  auto open = [&](unsigned char* p, int n) {
    int l;
    EVP_DecryptInit_ex(d, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(d, p, &l, p, n);
    // The expected tag has to be set before the final call, which returns 1 only if it matches.
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, 16, p + n);
    if (EVP_DecryptFinal_ex(d, p + l, &l) != 1) std::abort();
    ++iv[0];
  };
  auto t0 = std::chrono::steady_clock::now();
  size_t done = 0;
  while (done < total) {
    // The opens must repeat the nonces of the seals. With iv[0] at 4, the seals use 4 and 5, the
    // reset goes back to 4, and the opens use 4 and 5 and leave 6 for the next round.
    unsigned char save = iv[0];
    seal(buf.data(), 2);
    seal(buf.data() + 18, 16383);
    iv[0] = save;
    open(buf.data(), 2);
    open(buf.data() + 18, 16383);
    done += 16383;
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  return double(done) / Seconds(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = size_t(1) << 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::string ssServer = testing::FindProgram("ss-server"), ssTunnel = testing::FindProgram("ss-tunnel");
  if (ssServer.empty() || ssTunnel.empty()) {
    std::fprintf(stderr, "ss: ss-server and ss-tunnel (shadowsocks-libev) are needed\n");
    return 1;
  }
  int sinkFd = listenOn(0);
  uint16_t sinkPort = portOf(sinkFd);
  std::thread(runSink, sinkFd).detach();
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);
  testing::TempDir dir;

  struct Row {
    const char* method;
    const char* name;
  } rows[] = {{"aes-128-gcm", "ss.ratio_vs_sslocal"}, {"chacha20-ietf-poly1305", "ss.chacha20_ratio_vs_sslocal"}};
  std::vector<std::unique_ptr<testing::Process>> procs;
  for (const auto& row : rows) {
    std::string pw = "bench password";
    uint16_t sp = testing::FreePort();
    procs.push_back(std::make_unique<testing::Process>(
        std::vector<std::string>{ssServer, "-s", "127.0.0.1", "-p", std::to_string(sp), "-k", pw, "-m", row.method},
        dir.Path() + "/server-" + row.method + ".log"));
    if (!testing::WaitForPort(sp, procs.back().get())) {
      std::fprintf(stderr, "ss: ss-server did not start\n");
      return 1;
    }
    uint16_t tp = testing::FreePort();
    procs.push_back(std::make_unique<testing::Process>(
        std::vector<std::string>{ssTunnel, "-s", "127.0.0.1", "-p", std::to_string(sp), "-l", std::to_string(tp), "-b",
                                 "127.0.0.1", "-k", pw, "-m", row.method, "-L",
                                 "127.0.0.1:" + std::to_string(sinkPort)},
        dir.Path() + "/tunnel-" + row.method + ".log"));
    if (!testing::WaitForPort(tp, procs.back().get())) {
      std::fprintf(stderr, "ss: ss-tunnel did not start\n");
      return 1;
    }
    auto entry = structure::FromYAML(fmt::format(
        "{{name: bench, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: '{}'}}", sp, row.method, pw));
    auto ss = adapter::ParseProxy(*entry->If<structure::ValueMap>());
    if (!ss) {
      std::fprintf(stderr, "ss: %s\n", ss.error().Message().c_str());
      return 1;
    }
    OutboundRelay ours(rt, sinkPort, *ss);
    measure(ours.Port(), bytes / 16, 1);
    measure(tp, bytes / 16, 1);
    double o = measure(ours.Port(), bytes, 1);
    double t = measure(tp, bytes, 1);
    std::printf("%s.gbps_1 %.2f\n", row.method, o);
    std::printf("ss-local.%s.gbps_1 %.2f\n", row.method, t);
    std::printf("%s %.3f\n", row.name, o / t);
    std::fflush(stdout);
  }
  double f = framingRate(bytes), e = evpRate(bytes);
  std::printf("ss.aead_framing.gbps %.2f\n", f * 8 / 1e9);
  std::printf("ss.evp_loop.gbps %.2f\n", e * 8 / 1e9);
  std::printf("ss.aead_ratio_vs_evp %.3f\n", f / e);
  std::fflush(stdout);
  procs.clear();
  dir.Remove();
  std::_Exit(0);
}
