// The control server under load: GET /proxies with 1,000 proxies driven by wrk on loopback, and
// the engine's CPU use while 1,000 WebSocket clients follow /traffic (python3-websockets, in a
// process of its own). Prints `name value` lines.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "adapter/outbound/direct.h"
#include "adapter/proxy.h"
#include "common/log/log.h"
#include "hub/route/route.h"
#include "tunnel/tunnel.h"

namespace {

using namespace vantorel;

// Adds the user and system time of this whole process, across its threads. Child processes are not
// included, so wrk and the Python clients stay out of the figure. The value is a running total, so
// only the difference of two calls means anything.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Opens the clients in batches of 100 with a 50 ms pause, waits a second, then prints `ready` with
// the number of tasks that have not ended. main() starts measuring on that line. os._exit ends the
// script without closing the connections one by one.
const char* kClients = R"PY(
import asyncio, resource, sys, websockets
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
async def one(url):
    async with websockets.connect(url, close_timeout=0.1, ping_interval=None, max_queue=4) as ws:
        while True:
            await ws.recv()
async def main(url, n, seconds):
    tasks = []
    for i in range(n):
        tasks.append(asyncio.create_task(one(url)))
        if i % 100 == 99:
            await asyncio.sleep(0.05)
    await asyncio.sleep(1)
    print("ready", sum(1 for t in tasks if not t.done()), flush=True)
    await asyncio.sleep(seconds)
    print("done", flush=True)
    sys.stdout.flush()
    import os; os._exit(0)
asyncio.run(main(sys.argv[1], int(sys.argv[2]), float(sys.argv[3])))
)PY";

}  // namespace

int main() {
  // Each WebSocket client takes a descriptor in this process too, so the limit is raised before
  // the server starts.
  rlimit rl{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &rl);
  log::SetLevel(log::LogLevel::Warning);
  tunnel::ProxyTable table;
  for (int i = 0; i < 1000; ++i) {
    outbound::DirectOption opt;
    opt.Name = "proxy-" + std::to_string(i);
    table.emplace(opt.Name, adapter::NewProxy(outbound::NewDirectWithOption(opt)));
  }
  tunnel::Default()->UpdateProxies(table, {});
  route::Config cfg;
  // Port 0 lets the kernel pick a free port, so the address has to be read back after
  // WaitStarted().
  cfg.Addr = "127.0.0.1:0";
  route::ReCreateServer(cfg);
  route::WaitStarted();
  auto addr = route::ListeningAddresses().Plain;

  std::string out;
  if (FILE* p = popen(("wrk -t2 -c16 -d5s http://" + addr + "/proxies 2>&1").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "control: wrk gave no figure:\n%s", out.c_str());
  } else {
    // 13 is the length of "Requests/sec:", and atof skips the blanks that follow.
    std::printf("control.rps_proxies %.0f\n", std::atof(out.c_str() + at + 13));
  }

  std::string script = "/tmp/vantorel-bench-control-ws.py";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kClients, f);
    std::fclose(f);
  }
  const double window = 10;
  // The clients stay for window + 1 = 11 seconds after `ready`, so they outlast the 10-second
  // measurement.
  FILE* p = popen(
      ("/usr/bin/python3 " + script + " ws://" + addr + "/traffic 1000 " + std::to_string(window + 1)).c_str(), "r");
  char line[128];
  int ready = 0;
  double c0 = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (p && fgets(line, sizeof line, p)) {
    std::string l = line;
    if (l.starts_with("ready")) {
      ready = std::atoi(l.c_str() + 6);
      c0 = cpuSeconds();
      t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(window));
      double used = cpuSeconds() - c0;
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("control.ws_1k_clients %d\n", ready);
      // 100 stands for one core kept busy: 2.5 CPU seconds over 10 wall seconds print 25.0, and
      // several busy threads can exceed 100.
      std::printf("control.ws_1k_cpu_pct %.1f\n", 100 * used / wall);
    }
  }
  if (p) pclose(p);
  route::ReCreateServer({});
  route::WaitStarted();
  return 0;
}
