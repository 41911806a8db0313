#pragma once
// Clients of the engine's mixed port for end-to-end tests: curl through it, and a SOCKS5 UDP
// association that sends one datagram and gathers the datagrams that come back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vantorel::testing {

// curl's output for the arguments (status: its exit code).
inline std::string RunCurl(const std::string& args, int* status, int maxTime = 15) {
  std::string out;
  FILE* p = ::popen(
      ("curl -sS --max-time " + std::to_string(maxTime) + " --noproxy '' " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> b;
  size_t n;
  while ((n = std::fread(b.data(), 1, b.size(), p)) > 0) out.append(b.data(), n);
  int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// GET http://localhost:httpPort/ through the SOCKS5 proxy on socksPort, which resolves the name.
inline std::string CurlThroughSocks(uint16_t socksPort, uint16_t httpPort, int* status, int maxTime = 15) {
  return RunCurl(
      "-x socks5h://127.0.0.1:" + std::to_string(socksPort) + " http://localhost:" + std::to_string(httpPort) + "/",
      status, maxTime);
}

// Through a SOCKS5 UDP association on socksPort: sends payload to 127.0.0.1:port and returns the
// payloads of the datagrams that come back until `want` bytes arrived in all or 5 s pass. A
// datagram that gets no answer within 2 s is sent again (twice at most): the relay may not know
// the association yet when the first one arrives.
inline std::vector<std::string> SocksUdpExchange(uint16_t socksPort, uint16_t port, const std::string& payload,
                                                 size_t want, std::array<uint8_t, 4> ip = {127, 0, 0, 1}) {
  std::vector<std::string> answers;
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socksPort);
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    uint8_t greet[] = {5, 1, 0}, reply[16];
    uint8_t assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (::write(tcp, greet, 3) == 3 && ::read(tcp, reply, 2) == 2 && ::write(tcp, assoc, 10) == 10 &&
        ::read(tcp, reply, 10) == 10 && reply[1] == 0) {
      sockaddr_in relay{};
      relay.sin_family = AF_INET;
      std::memcpy(&relay.sin_addr, reply + 4, 4);
      std::memcpy(&relay.sin_port, reply + 8, 2);
      int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
      std::vector<uint8_t> dg = {0, 0, 0, 1, ip[0], ip[1], ip[2], ip[3], uint8_t(port >> 8), uint8_t(port)};
      dg.insert(dg.end(), payload.begin(), payload.end());
      size_t got = 0;
      std::vector<char> b(70000);
      for (int sent = 0; got < want;) {
        if (got == 0 && sent < 3) {
          ::sendto(udp, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
          ++sent;
        }
        pollfd pf{udp, POLLIN, 0};
        if (::poll(&pf, 1, got == 0 && sent < 3 ? 2000 : 5000) <= 0) {
          if (got == 0 && sent < 3) continue;
          break;
        }
        ssize_t n = ::recv(udp, b.data(), b.size(), 0);
        if (n < 10) break;
        answers.emplace_back(b.data() + 10, static_cast<size_t>(n) - 10);
        got += answers.back().size();
      }
      ::close(udp);
    }
  }
  ::close(tcp);
  return answers;
}

// Whether payload comes back whole, as one datagram, from the echo on 127.0.0.1:port through the
// SOCKS5 UDP relay on socksPort; otherwise what came back, in *why.
inline bool UdpEchoesWhole(uint16_t socksPort, uint16_t port, const std::string& payload, std::string* why) {
  auto back = SocksUdpExchange(socksPort, port, payload, payload.size());
  if (back.size() == 1 && back[0] == payload) return true;
  *why = std::to_string(payload.size()) + " bytes sent, " + std::to_string(back.size()) + " datagrams back";
  return false;
}

}  // namespace vantorel::testing
