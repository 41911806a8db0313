// The programs bench/openvpn.sh runs, by --mode:
// - engine (the default): a mixed port whose every connection goes out through an "openvpn"
//   proxy entry (the outbound under test, over UDP). Prints "READY <port>" once listening and runs
//   until killed. --server IP --port N --cipher NAME --pki DIR (the files of
//   tests/support/openvpn_pki.sh: ca.crt, client.crt, client.key)
// - echo, pps: the UDP echo server and packet counter of bench/support/udp_pps.h.
// - connect: the time from starting a tunnel to the first byte of an HTTP answer from --target
//   IP:PORT through it, over --rounds N new tunnels, the median printed as
//   "connect_seconds <s>". --via openvpn starts `openvpn --config FILE` (--config) and tries the
//   target straight until it answers; --via engine makes a new outbound from the engine's options
//   above each round and asks through the mixed port.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "bench/support/args.h"
#include "bench/support/engine_port.h"
#include "bench/support/proxy_rates.h"
#include "bench/support/udp_pps.h"
#include "common/structure/value.h"
#include "tests/support/mixed_engine.h"

namespace vantorel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kProgram = "openvpn bench";

structure::ValueMap entry(const bench::Args& args) {
  std::string pki = args.Get("pki");
  return {{"name", "ovpn"},
          {"type", "openvpn"},
          {"server", args.Get("server")},
          {"port", std::stoi(args.Get("port", "1194"))},
          {"proto", std::string("udp")},
          {"cipher", args.Get("cipher", "AES-128-GCM")},
          {"ca", bench::readFile(pki + "/ca.crt")},
          {"cert", bench::readFile(pki + "/client.crt")},
          {"key", bench::readFile(pki + "/client.key")},
          {"udp", true}};
}

const char kGet[] = "GET /hello HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

// One try at the target straight: connect within 100 ms, then a GET and its first byte within a
// second. False when any step fails (no route yet, or the tunnel not passing yet).
bool firstByteStraight(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS) {
    pollfd pf{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&pf, 1, 100) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
        ::send(fd, kGet, sizeof kGet - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kGet - 1)) {
      pf = {fd, POLLIN, 0};
      char c;
      ok = ::poll(&pf, 1, 1000) == 1 && ::recv(fd, &c, 1, 0) == 1;
    }
  }
  ::close(fd);
  return ok;
}

// Through the mixed port: SOCKS5 CONNECT to the target, a GET and its first byte (30 s at most).
bool firstByteViaSocks(uint16_t socksPort, const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto local = bench::sockAddr("127.0.0.1:" + std::to_string(socksPort));
  uint8_t greet[] = {5, 1, 0}, reply[10];
  uint8_t req[10] = {5, 1, 0, 1};
  std::memcpy(req + 4, &to.sin_addr, 4);
  std::memcpy(req + 8, &to.sin_port, 2);
  char c;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 && ::write(fd, greet, 3) == 3 &&
            ::read(fd, reply, 2) == 2 && ::write(fd, req, 10) == 10 && ::read(fd, reply, 10) == 10 && reply[1] == 0 &&
            ::send(fd, kGet, sizeof kGet - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kGet - 1) &&
            ::read(fd, &c, 1) == 1;
  ::close(fd);
  return ok;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One openvpn client from its start to the first byte; -1 when no byte came within 30 s.
double connectOpenVPN(const std::string& config, const sockaddr_in& to) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("openvpn", "openvpn", "--config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  double took = -1;
  while (secondsSince(t0) < 30) {
    if (firstByteStraight(to)) {
      took = secondsSince(t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);  // its tun device goes with it, before the next round
  return took;
}

// A new outbound from its construction to the first byte through it; -1 on failure.
double connectEngine(testing::MixedEngine& engine, const structure::ValueMap& option, const sockaddr_in& to) {
  auto t0 = Clock::now();
  auto p = adapter::ParseProxy(option);
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", kProgram, p.error().Message().c_str());
    return -1;
  }
  engine.RouteAllTo(*p);
  double took = firstByteViaSocks(engine.Port(), to) ? secondsSince(t0) : -1;
  (void)(*p)->Close();
  return took;
}

int runConnect(const bench::Args& args) {
  auto to = bench::sockAddr(args.Get("target"));
  int rounds = std::max(1, std::stoi(args.Get("rounds", "3")));
  bool viaEngine = args.Get("via") == "engine";
  testing::MixedEngine engine;
  if (viaEngine && !engine.Ok()) {
    std::fprintf(stderr, "%s: the mixed port did not start\n", kProgram);
    return 1;
  }
  auto option = viaEngine ? entry(args) : structure::ValueMap{};
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    double t = viaEngine ? connectEngine(engine, option, to) : connectOpenVPN(args.Get("config"), to);
    if (t < 0) {
      std::fprintf(stderr, "%s: no first byte through a new %s tunnel\n", kProgram, viaEngine ? "engine" : "openvpn");
      return 1;
    }
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  std::fprintf(stderr, "%s: connect via %s:", kProgram, viaEngine ? "engine" : "openvpn");
  for (double t : times) std::fprintf(stderr, " %.3f", t);
  std::fprintf(stderr, " s\n");
  std::printf("connect_seconds %.6f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace
}  // namespace vantorel

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  vantorel::bench::Args args(argc, argv);
  auto mode = args.Get("mode", "engine");
  if (mode == "echo") return vantorel::bench::runEcho(args, vantorel::kProgram);
  if (mode == "pps") return vantorel::bench::runPps(args, vantorel::kProgram);
  if (mode == "connect") return vantorel::runConnect(args);
  return vantorel::bench::serveThrough(vantorel::entry(args), vantorel::kProgram);
}
