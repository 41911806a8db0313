// VantorelCore: the engine process the app starts with one argument, the socket to connect back
// to. It serves the app's requests until the connection ends.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "common/asio.h"
#include "common/runtime.h"
#include "core/common.h"
#include "core/hub.h"
#include "core/server.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

using namespace vantorel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  // A write to an app that went away must fail as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The engine's process-wide state comes up before the first request: tunnel, statistics
  // (whose ticker starts with it) and the trackers of the engine's own connections.
  (void)tunnel::Default();
  (void)statistic::SharedManager();
  statistic::InstallDialerTrackers();
  (void)core::State();
  core::InstallHooks();

  asio::io_context io(1);
  auto sock = core::Dial(io, argv[1]);
  if (!sock) {
    std::fprintf(stderr, "%s\n", sock.error().Message().c_str());
    return 2;
  }
  core::SetConnection(std::make_shared<core::LineWriter>(*sock));
  Spawn(io, core::ReadLoop(*sock, [](core::Action a) {
          Spawn(Runtime::Default().Next(), core::HandleAction(std::move(a)));
        }));
  io.run();
  // Tasks still running are abandoned with their replies, as the app expects of a closed socket.
  std::fflush(stdout);
  ::_exit(0);
}
