#pragma once
// The UDP side shared by the tunnel benchmarks a script runs between namespaces: an echo server,
// and a client counting echoed packets per second, straight or through a SOCKS5 UDP association
// on a local port. Messages start with the program's name.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/args.h"
#include "common/netip.h"

namespace vantorel::bench {

// An IPv4 "ip:port" as a socket address (zero when it does not parse).
inline sockaddr_in sockAddr(const std::string& hostPort) {
  auto ap = AddrPort::Parse(hostPort);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (!ap) return a;
  auto b = ap->addr.As4();
  std::memcpy(&a.sin_addr, b.data(), 4);
  a.sin_port = htons(ap->port);
  return a;
}

// echo: a UDP echo server on --listen IP:PORT, until killed.
inline int runEcho(const Args& args, const char* program) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = sockAddr(args.Get("listen"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "%s: echo bind: %s\n", program, std::strerror(errno));
    return 1;
  }
  constexpr int kBatch = 64;
  std::vector<std::array<char, 2048>> bufs(kBatch);
  std::vector<sockaddr_in> from(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
    ::sendmmsg(fd, msgs.data(), n, 0);
  }
}

// A SOCKS5 UDP association on 127.0.0.1:port: the control stream (kept open) and the relay.
inline std::pair<int, sockaddr_in> socksAssociate(int port) {
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = sockAddr("127.0.0.1:" + std::to_string(port));
  uint8_t greet[] = {5, 1, 0}, reply[16];
  uint8_t assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  sockaddr_in relay{};
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::write(tcp, greet, 3) != 3 ||
      ::read(tcp, reply, 2) != 2 || ::write(tcp, assoc, 10) != 10 || ::read(tcp, reply, 10) != 10 || reply[1] != 0)
    return {-1, relay};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, reply + 4, 4);
  std::memcpy(&relay.sin_port, reply + 8, 2);
  return {tcp, relay};
}

// pps: UDP echo packets per second to --target IP:PORT for --seconds N with a window (--window,
// 64) of datagrams in flight, straight or (with --socks PORT) through a SOCKS5 UDP association.
// Prints "pps <n>".
inline int runPps(const Args& args, const char* program) {
  using Clock = std::chrono::steady_clock;
  auto target = sockAddr(args.Get("target"));
  double seconds = std::stod(args.Get("seconds", "5"));
  int window = std::stoi(args.Get("window", "64"));
  std::vector<uint8_t> head;  // the SOCKS5 UDP header, when through the engine
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int control = -1;
  sockaddr_in to = target;
  if (auto socks = args.Get("socks"); !socks.empty()) {
    auto [c, relay] = socksAssociate(std::stoi(socks));
    if (c < 0) {
      std::fprintf(stderr, "%s: no SOCKS5 UDP association\n", program);
      return 1;
    }
    control = c;
    to = relay;
    head = {0, 0, 0, 1};
    auto* ip = reinterpret_cast<const uint8_t*>(&target.sin_addr);
    head.insert(head.end(), ip, ip + 4);
    auto* port = reinterpret_cast<const uint8_t*>(&target.sin_port);
    head.insert(head.end(), port, port + 2);
  }
  ::connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<uint8_t> out(head);
  out.resize(head.size() + 64, 0x5a);
  std::vector<uint8_t> in(2048);
  uint64_t received = 0;
  int inFlight = 0;
  int stalls = 0;  // windows given up as lost
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    while (inFlight < window) {
      if (::send(udp, out.data(), out.size(), 0) < 0) break;
      ++inFlight;
    }
    pollfd pf{udp, POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) {
      inFlight = 0;  // the window's datagrams are lost: start a new one
      ++stalls;
      continue;
    }
    while (::recv(udp, in.data(), in.size(), MSG_DONTWAIT) > 0) {
      ++received;
      if (inFlight > 0) --inFlight;
    }
  }
  std::printf("pps %.0f\n", static_cast<double>(received) / seconds);
  std::fprintf(stderr, "%s: pps stalls %d\n", program, stalls);
  ::close(udp);
  if (control >= 0) ::close(control);
  return 0;
}

}  // namespace vantorel::bench
