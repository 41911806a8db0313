#pragma once
// A UDP relay between one client and a target on loopback that drops every nth datagram in each
// direction: a lossy path for the UDP transports' tests and benchmarks. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace vantorel::testing {

class DroppingRelay {
 public:
  // Listens on 127.0.0.1:listen (0: a port the kernel picks) and relays to 127.0.0.1:target.
  DroppingRelay(uint16_t target, int every, uint16_t listen = 0) : every_(every) {
    in_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    out_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bulk transfers burst: room for them so the relay itself drops nothing.
    int buf = 4 << 20;
    for (int fd : {in_, out_}) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listen);
    ok_ = ::bind(in_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t n = sizeof a;
    ::getsockname(in_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    target_ = a;
    target_.sin_port = htons(target);
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingRelay() {
    stop_ = true;
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  DroppingRelay(const DroppingRelay&) = delete;
  DroppingRelay& operator=(const DroppingRelay&) = delete;

  // False when the listening port could not be bound.
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  int Dropped() const { return dropped_.load(); }

 private:
  void run() {
    char buf[2048];
    sockaddr_in client{};
    bool haveClient = false;
    int up = 0, down = 0;
    while (!stop_) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {out_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t r = ::recvfrom(in_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (r > 0) {
          client = from;
          haveClient = true;
          if (++up % every_ == 0) {
            dropped_++;
          } else {
            ::sendto(out_, buf, size_t(r), 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t r = ::recv(out_, buf, sizeof buf, 0);
        if (r > 0 && haveClient) {
          if (++down % every_ == 0) {
            dropped_++;
          } else {
            ::sendto(in_, buf, size_t(r), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
          }
        }
      }
    }
  }
  int every_;
  int in_ = -1, out_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

}  // namespace vantorel::testing
