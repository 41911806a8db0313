// The engine side of the TUN benchmark (bench/tun.sh runs it inside the client namespace): a
// tunnel that sends everything out directly, DNS answered by the given server, and the TUN
// inbound with auto-route on the named stack, with the device's offloads ("gso") unless "plain"
// is given. Prints "READY" once up and closes on SIGTERM.
// Usage: bench_tun STACK DNS-SERVER:PORT [plain]
#include <signal.h>

#include <cstdio>
#include <string>

#include "dns/resolver.h"
#include "listener/tun/tun.h"
#include "tests/support/mixed_engine.h"

using namespace vantorel;

namespace {

struct forward final : resolver::Service {
  resolver::ResolverPtr r;
  Task<Result<dns::Msg>> ServeMsg(const Context& ctx, const dns::Msg& m) override {
    co_return co_await r->ExchangeContext(ctx, m);
  }
};

iface::Prefix prefix(const char* ip, int bits) { return {*IPAddr::Parse(ip), bits}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STACK DNS-SERVER:PORT\n", argv[0]);
    return 2;
  }
  // As the core program does: a write to a socket whose peer went away is an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  testing::MixedEngine engine;
  dns::Config dc;
  dc.Main = {dns::NameServer{.Net = "", .Addr = argv[2]}};
  auto svc = std::make_shared<forward>();
  svc->r = dns::NewResolver(dc);
  resolver::SetService(svc);

  listener::tun::Options o;
  if (!constant::UnmarshalText(argv[1], o.Stack)) {
    std::fprintf(stderr, "unknown stack %s\n", argv[1]);
    return 2;
  }
  o.AutoRoute = true;
  o.GSO = !(argc > 3 && std::string(argv[3]) == "plain");
  o.DNSHijack = {"any:53"};
  o.Inet4Address = {prefix("198.18.0.1", 30)};
  auto l = listener::tun::Listener::New(engine.Tunnel(), {}, o);
  if (!l) {
    std::printf("FAILED %s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("READY %s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*l)->Close();
  return 0;
}
