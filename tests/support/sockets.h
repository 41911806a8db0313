#pragma once
// Blocking loopback sockets for listener tests: a client side and small echo servers that run on
// threads of their own, so the engine's runtime and the test's peers never share a thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::listener::testutil {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected TCP socket with a 10 s receive time-out (-1 on failure).
inline int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Exactly n bytes, or what arrived before the peer closed or the time-out.
inline std::string RecvN(int fd, size_t n) {
  std::string out;
  char b[4096];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (r <= 0) break;
    out.append(b, static_cast<size_t>(r));
  }
  return out;
}

// Up to and including `delim`.
inline std::string RecvUntil(int fd, std::string_view delim) {
  std::string out;
  char c;
  while (out.size() < 65536) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
    if (out.size() >= delim.size() && out.compare(out.size() - delim.size(), delim.size(), delim) == 0) break;
  }
  return out;
}

// True when the peer closed (read gives 0 or an error other than the time-out).
inline bool PeerClosed(int fd) {
  char c;
  ssize_t r = ::recv(fd, &c, 1, 0);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The SOCKS5 CONNECT of a blocking client to 127.0.0.1:port through the proxy at proxyPort; -1
// when it fails.
inline int SocksConnect(uint16_t proxyPort, uint16_t port) {
  int fd = Dial(proxyPort);
  if (fd < 0) return -1;
  std::string req("\x05\x01\x00", 3);
  req += std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += char(port >> 8);
  req += char(port & 0xFF);
  if (!SendAll(fd, req) || RecvN(fd, 2) != std::string("\x05\x00", 2) || RecvN(fd, 10).size() != 10) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP server on 127.0.0.1 that runs `serve` for every connection on a thread of its own.
class Server {
 public:
  template <class F>
  explicit Server(F serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        conns_.emplace_back([c, serve] {
          serve(c);
          ::close(c);
        });
      }
    });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

inline void EchoServe(int c) {
  char b[4096];
  for (;;) {
    ssize_t n = ::recv(c, b, sizeof b, 0);
    if (n <= 0) return;
    if (!SendAll(c, std::string_view(b, static_cast<size_t>(n)))) return;
  }
}

// An HTTP origin: answers every request with 200 and the request line as body, keeping the
// connection open.
inline void OriginServe(int c) {
  for (;;) {
    std::string head = RecvUntil(c, "\r\n\r\n");
    if (head.empty()) return;
    std::string line = head.substr(0, head.find("\r\n"));
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
    if (!SendAll(c, resp)) return;
  }
}

// The target of half-close tests: reads until the client's end, or through a read that ends in a
// line feed (for a path that cannot carry the end), then answers "read N" with the bytes it read.
inline void CountServe(int c) {
  size_t n = 0;
  char b[4096];
  for (ssize_t r; (r = ::recv(c, b, sizeof b, 0)) > 0;) {
    n += static_cast<size_t>(r);
    if (b[r - 1] == '\n') break;
  }
  (void)SendAll(c, "read " + std::to_string(n));
}

// `sent` to 127.0.0.1:port through the SOCKS5 proxy at proxyPort, then the client's half-close:
// what comes back before the end or the time-out, at most CountServe's answer and a byte more
// (so a stream that does not end after the answer shows); "no connection" when CONNECT fails.
inline std::string HalfClosedCount(uint16_t proxyPort, uint16_t port, std::string_view sent) {
  int fd = SocksConnect(proxyPort, port);
  if (fd < 0) return "no connection";
  std::string got;
  if (SendAll(fd, sent)) {
    ::shutdown(fd, SHUT_WR);
    got = RecvN(fd, std::string("read " + std::to_string(sent.size())).size() + 1);
  }
  ::close(fd);
  return got;
}

// A UDP echo on 127.0.0.1.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char b[65536];
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline uint16_t PortOf(const std::string& address) {
  auto colon = address.rfind(':');
  return static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
}

}  // namespace vantorel::listener::testutil
