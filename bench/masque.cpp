// The MASQUE outbound's download over HTTP/3, driven by bench/masque.sh: one HTTP GET of /big
// (BYTES long) from nginx behind the test CONNECT-IP service, through the outbound's stack device
// and its tunnel on loopback (settings: --network h2, --mtu, --cc for the outbound's controller).
// Prints masque.h3_seconds and masque.h3_bytes. Needs root (the far
// side is a network namespace).

#include <chrono>
#include <cstdio>
#include <string>

#include "adapter/parser.h"
#include "bench/support/args.h"
#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "tests/support/masque_server.h"

namespace vantorel {
namespace {

int run(const bench::Args& args) {
  size_t bytes = std::stoull(args.Get("bytes", "268435456"));
  bool h2 = args.Get("network", "h3") == "h2";
  log::SetLevel(log::LogLevel::Warning);
  if (auto why = testing::MasqueFarSide::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "masque bench: %s\n", why.c_str());
    return 1;
  }
  auto far = testing::MasqueFarSide::Create(bytes);
  if (!far) {
    std::fprintf(stderr, "masque bench: the far side did not start\n");
    return 1;
  }
  auto client = testing::MasqueKey::Make();
  testing::MasqueServer s({.H2 = h2, .Enrolled = client.key, .TunFd = far->TunFd()});
  structure::ValueMap m{{"name", "mq"},
                        {"type", "masque"},
                        {"server", "127.0.0.1"},
                        {"port", static_cast<int>(s.Port())},
                        {"private-key", client.privateSEC1},
                        {"public-key", s.PublicKey()},
                        {"ip", std::string(testing::MasqueFarSide::kClient)},
                        {"uri", "https://masque.test/"},
                        {"sni", "masque.test"}};
  if (h2) m.Set("network", "h2");
  if (auto mtu = args.Get("mtu"); !mtu.empty()) m.Set("mtu", std::stoi(mtu));
  if (auto cc = args.Get("cc"); !cc.empty()) m.Set("congestion-controller", cc);
  auto p = adapter::ParseProxy(m);
  if (!p) {
    std::fprintf(stderr, "masque bench: %s\n", p.error().Message().c_str());
    return 1;
  }
  auto proxy = *p;
  auto body = asio::co_spawn(
                  Runtime::Default().Next(),
                  [proxy, bytes]() -> Task<Result<std::pair<size_t, double>>> {
                    constant::Metadata md;
                    md.DstIP = *IPAddr::Parse(testing::MasqueFarSide::kAddress);
                    md.DstPort = 80;
                    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
                    auto c = co_await proxy->DialContext(ctx, md);
                    if (!c) co_return Fail(c.error());
                    auto start = std::chrono::steady_clock::now();
                    std::string req = "GET /big HTTP/1.0\r\nHost: far\r\n\r\n";
                    if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
                    std::vector<std::byte> buf(256 * 1024);
                    size_t total = 0;
                    std::string head;
                    for (;;) {
                      auto n = co_await (*c)->Read(buf);
                      if (!n) break;
                      if (head.size() < 512)
                        head.append(reinterpret_cast<const char*>(buf.data()), std::min<size_t>(*n, 512));
                      total += *n;
                    }
                    if (total < bytes) std::fprintf(stderr, "masque bench: short answer: %s\n", head.c_str());
                    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    (void)(*c)->Close();
                    co_return std::pair{total, secs};
                  },
                  asio::use_future)
                  .get();
  (void)proxy->Close();
  if (!body) {
    std::fprintf(stderr, "masque bench: %s\n", body.error().Message().c_str());
    return 1;
  }
  // The body without the response head.
  std::printf("masque.%s_bytes %zu\nmasque.%s_seconds %.3f\n", h2 ? "h2" : "h3", body->first, h2 ? "h2" : "h3",
              body->second);
  return 0;
}

}  // namespace
}  // namespace vantorel

int main(int argc, char** argv) {
  vantorel::bench::Args args(argc, argv);
  return vantorel::run(args);
}
