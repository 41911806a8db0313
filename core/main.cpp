// VantorelCore: the engine process the app starts with one argument, the socket to connect back
// to. It serves the app's requests until the connection ends.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "core/common.h"
#include "core/hub.h"
#include "core/server.h"
#include "hub/bridge/bridge.h"

using namespace vantorel;

namespace {

std::string limitText(rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); }

// Desktops start programs with a soft limit of 1,024 descriptors, which a TUN inbound with a few
// thousand UDP flows uses up: the soft limit goes up to the hard one before anything opens.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warnln("open-file limit unknown: %s", std::strerror(errno));
    return;
  }
  rlim_t before = lim.rlim_cur;
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      log::Warnln("open-file limit stays at %s (hard limit %s): %s", limitText(before), limitText(lim.rlim_max),
                  std::strerror(errno));
      return;
    }
  }
  log::Infoln("open-file limit: soft %s raised to %s (hard limit %s)", limitText(before), limitText(lim.rlim_cur),
              limitText(lim.rlim_max));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  // A write to an app that went away must fail as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  // Before any thread starts (the environment is written here only), the engine's process-wide
  // state comes up before the first request: tunnel, statistics (whose ticker starts with it) and
  // the trackers of the engine's own connections.
  hub::bridge::InitProcess();
  (void)core::State();
  core::InstallHooks();

  asio::io_context io(1);
  auto sock = core::Dial(io, argv[1]);
  if (!sock) {
    std::fprintf(stderr, "%s\n", sock.error().Message().c_str());
    return 2;
  }
  core::SetConnection(std::make_shared<core::LineWriter>(*sock));
  // A signal that ends the process ends it as a closed connection does, in order.
  asio::signal_set ends(io, SIGTERM, SIGINT);
  ends.async_wait([s = *sock](error_code ec, int) {
    if (ec) return;
    error_code ignored;
    s->close(ignored);
  });
  Spawn(io, [&ends, s = *sock]() -> Task<void> {
    co_await core::ReadLoop(s,
                            [](core::Action a) { Spawn(Runtime::Default().Next(), core::HandleAction(std::move(a))); });
    ends.cancel();
  });
  io.run();
  // What a shutdown does, for an app that went away without one: the TUN's routes go, and the
  // persistent fake-IP pools' bindings of the last second (written a second late) are stored.
  core::StopForExit(std::chrono::seconds(5));
  // Tasks still running are abandoned with their replies, as the app expects of a closed socket.
  std::fflush(stdout);
  ::_exit(0);
}
