// Our TUIC server inbound behind our own TUIC outbound, all in this process on loopback: a bulk
// download from a local source through the outbound (version 5, "bbr") and the server, which hands
// the stream to the engine's tunnel (rule mode without rules: Direct). Then the same download
// through our Hysteria2 outbound and our Hysteria2 server (no bandwidth announced: BBR both ways).
// bench/server-quic.sh runs gtlsclient against gtlsserver for the same bytes and works out the
// ratios.
//
// With --trusttunnel the binary instead serves, until standard input closes, our TrustTunnel
// server kind (TCP, user "u" with password "p", handing streams to the engine's tunnel) and a
// local HTTP origin that answers every request with --bytes bytes; it prints
// "ready TRUSTTUNNEL_PORT ORIGIN_PORT". bench/server-quic.sh drives curl through it and through
// stunnel4 in front of tinyproxy to the same origin.
//
// Usage: bench_server_quic [--bytes N]
//        bench_server_quic --trusttunnel 1 --cert PEM --key PEM [--bytes N]
// Prints: server_tuic.dl_seconds, server_hysteria2.dl_seconds.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/structure/value.h"
#include "protocol/hysteria2/server.h"
#include "protocol/trusttunnel/server.h"
#include "protocol/tuic/server.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/threads.h"
#include "tests/support/mixed_engine.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

constexpr const char* kUUID = "9b1f0c2e-5d7a-4c3b-8e6f-1a2b3c4d5e6f";

// Writes `bytes` filler bytes to c (stops early if the peer goes).
void writeFill(int c, size_t bytes) {
  std::vector<char> buf(1 << 20, 'd');
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, buf.size());
    if (!writeAll(c, buf.data(), n)) return;
    left -= n;
  }
}

// Serves every connection `bytes` bytes, then closes it.
void runSource(int lfd, size_t bytes) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c, bytes] {
      writeFill(c, bytes);
      ::close(c);
    }).detach();
  }
}

// An HTTP/1.1 origin: every connection's request head is answered with `bytes` bytes, then closed.
void runOrigin(int lfd, size_t bytes) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c, bytes] {
      std::string head;
      char b[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::read(c, b, sizeof b);
        if (n <= 0) break;
        head.append(b, size_t(n));
      }
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bytes) +
          "\r\nConnection: close\r\n\r\n";
      if (head.find("\r\n\r\n") != std::string::npos && writeAll(c, answer.data(), answer.size())) {
        writeFill(c, bytes);
      }
      ::close(c);
    }).detach();
  }
}

std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
    std::fclose(f);
  }
  return out;
}

// The --trusttunnel mode (see the top of the file).
int serveTrustTunnel(const std::map<std::string, std::string>& args, size_t bytes) {
  auto get = [&](const char* k) {
    auto it = args.find(k);
    return it == args.end() ? std::string() : it->second;
  };
  testing::MixedEngine engine;  // its tunnel serves our server
  trusttunnel::server::TrustTunnelOption cfg;
  cfg.Users = {{"u", "p"}};
  cfg.Certificate = readFile(get("cert"));
  cfg.PrivateKey = readFile(get("key"));
  cfg.Network = {"tcp"};
  auto ours = trusttunnel::server::New(cfg, "127.0.0.1:0", engine.Tunnel(), {});
  if (!ours) {
    std::fprintf(stderr, "server-quic: the TrustTunnel server: %s\n", ours.error().Message().c_str());
    return 1;
  }
  int origin = listenOn(0);
  std::thread(runOrigin, origin, bytes).detach();
  std::printf("ready %u %u\n", unsigned((*ours)->AddrList()[0].ap.port), unsigned(portOf(origin)));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)(*ours)->Close();
  std::_Exit(0);  // the detached origin still blocks in accept
}

// Reads everything one connection to port brings; its time in seconds.
double download(uint16_t port, size_t bytes) {
  auto start = std::chrono::steady_clock::now();
  int fd = dialPort(port);
  std::vector<char> b(1 << 20);
  size_t got = 0;
  for (ssize_t n; (n = ::read(fd, b.data(), b.size())) > 0;) got += size_t(n);
  ::close(fd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != bytes) std::fprintf(stderr, "server-quic: downloaded %zu of %zu bytes\n", got, bytes);
  return secs;
}

Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// One download of `bytes` from a fresh source through proxy entry `entry`, after a warm-up of 1 MiB
// over the same outbound (its QUIC connection and a warm path); the download's seconds, or a
// negative figure when the entry does not parse.
double downloadThrough(Runtime& rt, const std::string& entry, size_t bytes) {
  auto p = proxyOf(entry);
  if (!p) {
    std::fprintf(stderr, "server-quic: the entry %s: %s\n", entry.c_str(), p.error().Message().c_str());
    return -1;
  }
  int warm = listenOn(0), big = listenOn(0);
  std::thread(runSource, warm, size_t(1) << 20).detach();
  std::thread(runSource, big, bytes).detach();
  OutboundRelay warmRelay(rt, portOf(warm), *p), relay(rt, portOf(big), *p);
  (void)download(warmRelay.Port(), size_t(1) << 20);
  return download(relay.Port(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = size_t(1) << 30;
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.starts_with("--")) args[k.substr(2)] = argv[i + 1];
  }
  if (args.count("bytes")) bytes = std::strtoull(args["bytes"].c_str(), nullptr, 10);
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);
  if (args.count("trusttunnel")) return serveTrustTunnel(args, bytes);
  testing::MixedEngine engine;  // its tunnel serves our servers

  tuic::server::TuicServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{kUUID, "bench password"}};
  rec.CongestionController = "bbr";
  auto ours = tuic::server::New(rec, engine.Tunnel(), {});
  if (!ours) {
    std::fprintf(stderr, "server-quic: the TUIC server: %s\n", ours.error().Message().c_str());
    return 1;
  }
  const std::string tuicEntry =
      "{name: t, type: tuic, server: 127.0.0.1, port: " + std::to_string((*ours)->AddrList()[0].ap.port) +
      ", uuid: " + kUUID + ", password: bench password, skip-cert-verify: true, congestion-controller: bbr}";
  double tuicSecs = downloadThrough(rt, tuicEntry, bytes);
  if (tuicSecs < 0) return 1;
  std::printf("server_tuic.dl_seconds %.3f\n", tuicSecs);
  std::fflush(stdout);
  (void)(*ours)->Close();

  // Hysteria2 with the server's own certificate (none configured) and no bandwidth either way.
  hysteria2::server::Hysteria2Server h2;
  h2.Enable = true;
  h2.Listen = "127.0.0.1:0";
  h2.Users = {{"bench", "bench password"}};
  auto h2Server = hysteria2::server::New(h2, engine.Tunnel(), {});
  if (!h2Server) {
    std::fprintf(stderr, "server-quic: the Hysteria2 server: %s\n", h2Server.error().Message().c_str());
    return 1;
  }
  const std::string h2Entry =
      "{name: h, type: hysteria2, server: 127.0.0.1, port: " + std::to_string((*h2Server)->AddrList()[0].ap.port) +
      ", password: bench password, skip-cert-verify: true}";
  double h2Secs = downloadThrough(rt, h2Entry, bytes);
  if (h2Secs < 0) return 1;
  std::printf("server_hysteria2.dl_seconds %.3f\n", h2Secs);
  std::fflush(stdout);
  (void)(*h2Server)->Close();
  std::_Exit(0);  // the detached sources still block in accept
}
