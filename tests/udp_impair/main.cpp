// udp_impair: a UDP relay that impairs the path, for tests and benchmarks on loopback (the test
// kernels have no netem). It listens on one UDP address and forwards every client's datagrams to
// the target from a socket of its own per client (so the target sees one source per client) and
// the target's answers back. Each direction has a fixed delay, a rate limit whose queue is bounded
// (a datagram that does not fit is dropped, as a router drops the tail) and a loss probability;
// the random source is seeded, so a run can be repeated.
//
// With --tcp the same port also takes TCP connections, relayed to --tcp-target (default: the
// target) after --tcp-delay (a slow TCP path for racing a TCP handshake against a QUIC one);
// bytes then flow unimpaired.
//
// Usage: udp_impair --listen 127.0.0.1:PORT --target HOST:PORT [--delay-up MS] [--delay-down MS]
//        [--rate-up BYTES_PER_S] [--rate-down BYTES_PER_S] [--queue BYTES] [--loss-up P]
//        [--loss-down P] [--seed N] [--tcp] [--tcp-target HOST:PORT] [--tcp-delay MS]
// Prints "listening IP:PORT" on standard output once the sockets are bound (PORT 0 picks one). On
// SIGTERM or SIGINT it prints, per direction, "stats DIR queued N dropped N queue_delay_ms MEAN"
// (the mean wait of the queued datagrams for the rate stage) and exits.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Direction {
  double delayMs = 0;
  double rate = 0;  // bytes per second; 0: unlimited
  double loss = 0;
  // Packets in flight, in delivery order (the delay and the rate are the same for all of them).
  struct Packet {
    Clock::time_point at;
    std::vector<uint8_t> data;
    int fd;
    sockaddr_storage to;
    socklen_t toLen;
  };
  std::deque<Packet> queue;
  Clock::time_point nextFree{};  // when the rate stage takes the next packet
  uint64_t dropped = 0;
  uint64_t queued = 0;
  double queueDelaySum = 0;  // seconds
};

volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

struct Options {
  std::string listen = "127.0.0.1:0", target, tcpTarget;
  double tcpDelayMs = 0;
  Direction up, down;
  size_t queueBytes = 256 * 1024;
  uint64_t seed = 1;
  bool tcp = false;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "udp_impair: %s\n", msg.c_str());
  std::exit(2);
}

bool resolve(const std::string& hostPort, sockaddr_storage& out, socklen_t& len) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

std::string text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  port = ntohs(v6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string key(const sockaddr_storage& a, socklen_t len) {
  return std::string(reinterpret_cast<const char*>(&a), len);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    auto num = [&]() {
      std::string v = next();
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || d < 0) die("bad number for " + a + ": " + v);
      return d;
    };
    if (a == "--listen")
      o.listen = next();
    else if (a == "--target")
      o.target = next();
    else if (a == "--delay-up")
      o.up.delayMs = num();
    else if (a == "--delay-down")
      o.down.delayMs = num();
    else if (a == "--rate-up")
      o.up.rate = num();
    else if (a == "--rate-down")
      o.down.rate = num();
    else if (a == "--queue")
      o.queueBytes = size_t(num());
    else if (a == "--loss-up")
      o.up.loss = num();
    else if (a == "--loss-down")
      o.down.loss = num();
    else if (a == "--seed")
      o.seed = uint64_t(num());
    else if (a == "--tcp")
      o.tcp = true;
    else if (a == "--tcp-target")
      o.tcpTarget = next();
    else if (a == "--tcp-delay")
      o.tcpDelayMs = num();
    else
      die("unknown option " + a);
  }
  if (o.target.empty()) die("--target is required");
  if (o.up.loss > 1 || o.down.loss > 1) die("a loss probability is at most 1");
  return o;
}

// Queues a datagram on a direction: lost, dropped at a full queue, or delivered at its time.
void enqueue(Direction& d, const Options& o, std::mt19937_64& rng, const uint8_t* data, size_t n, int fd,
             const sockaddr_storage& to, socklen_t toLen) {
  if (d.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < d.loss) return;
  auto now = Clock::now();
  auto depart = now;
  if (d.rate > 0) {
    if (d.nextFree > now) depart = d.nextFree;
    // The bytes ahead of this one in the rate stage.
    double backlog = std::chrono::duration<double>(depart - now).count() * d.rate;
    if (backlog + double(n) > double(o.queueBytes)) {
      d.dropped++;
      return;
    }
    d.queued++;
    d.queueDelaySum += std::chrono::duration<double>(depart - now).count();
    d.nextFree =
        depart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / d.rate));
  }
  auto at = depart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(d.delayMs));
  d.queue.push_back({at, std::vector<uint8_t>(data, data + n), fd, to, toLen});
}

// Sends what is due; returns the time until the next packet is due (-1: none).
int flush(Direction& d) {
  auto now = Clock::now();
  while (!d.queue.empty() && d.queue.front().at <= now) {
    auto& p = d.queue.front();
    (void)sendto(p.fd, p.data.data(), p.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&p.to), p.toLen);
    d.queue.pop_front();
  }
  if (d.queue.empty()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.queue.front().at - now).count() + 1;
  return int(ms);
}

// TCP: one thread per connection, which waits the up delay, connects and copies both ways.
void tcpPump(int from, int to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf.data() + off, size_t(n - off));
      if (w <= 0) goto done;
      off += w;
    }
  }
done:
  shutdown(to, SHUT_WR);
  shutdown(from, SHUT_RD);
}

void tcpRelay(int client, sockaddr_storage target, socklen_t targetLen, double delayMs) {
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delayMs));
  int up = socket(target.ss_family, SOCK_STREAM, 0);
  if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&target), targetLen) != 0) {
    if (up >= 0) close(up);
    close(client);
    return;
  }
  std::thread back(tcpPump, up, client);
  tcpPump(client, up);
  back.join();
  close(up);
  close(client);
}

void tcpAccept(int lfd, sockaddr_storage target, socklen_t targetLen, double delayMs) {
  for (;;) {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::thread(tcpRelay, c, target, targetLen, delayMs).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  Options o = parse(argc, argv);
  sockaddr_storage listenAddr{}, target{};
  socklen_t listenLen = 0, targetLen = 0;
  if (!resolve(o.listen, listenAddr, listenLen)) die("cannot resolve " + o.listen);
  if (!resolve(o.target, target, targetLen)) die("cannot resolve " + o.target);

  int lfd = socket(listenAddr.ss_family, SOCK_DGRAM, 0);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&listenAddr), listenLen) != 0) {
    die("cannot bind UDP " + o.listen + ": " + std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  int big = 4 << 20;
  setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(lfd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (o.tcp) {
    sockaddr_storage tcpTarget = target;
    socklen_t tcpTargetLen = targetLen;
    if (!o.tcpTarget.empty() && !resolve(o.tcpTarget, tcpTarget, tcpTargetLen)) die("cannot resolve " + o.tcpTarget);
    int tfd = socket(bound.ss_family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(tfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (tfd < 0 || bind(tfd, reinterpret_cast<sockaddr*>(&bound), boundLen) != 0 || listen(tfd, 128) != 0) {
      die("cannot listen on TCP " + text(bound) + ": " + std::strerror(errno));
    }
    std::thread(tcpAccept, tfd, tcpTarget, tcpTargetLen, o.tcpDelayMs).detach();
  }
  std::printf("listening %s\n", text(bound).c_str());
  std::fflush(stdout);

  std::mt19937_64 rng(o.seed);
  struct Client {
    int fd;  // this client's socket towards the target
    sockaddr_storage addr;
    socklen_t len;
  };
  std::map<std::string, std::shared_ptr<Client>> byAddr;
  std::map<int, std::shared_ptr<Client>> byFd;
  std::vector<uint8_t> buf(65536);
  std::vector<pollfd> fds;
  while (!gStop) {
    int wait = -1;
    for (Direction* d : {&o.up, &o.down}) {
      int t = flush(*d);
      if (t >= 0 && (wait < 0 || t < wait)) wait = t;
    }
    fds.clear();
    fds.push_back({lfd, POLLIN, 0});
    for (auto& [fd, c] : byFd) fds.push_back({fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) die(std::string("poll: ") + std::strerror(errno));
    if (n <= 0) continue;
    for (const auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      // Drain what is there now, without blocking.
      for (int burst = 0; burst < 64; burst++) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t got =
            recvfrom(p.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) break;
        if (p.fd == lfd) {
          auto& c = byAddr[key(from, fromLen)];
          if (!c) {
            int fd = socket(target.ss_family, SOCK_DGRAM, 0);
            if (fd < 0) continue;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            c = std::make_shared<Client>(Client{fd, from, fromLen});
            byFd[fd] = c;
          }
          enqueue(o.up, o, rng, buf.data(), size_t(got), c->fd, target, targetLen);
        } else {
          auto it = byFd.find(p.fd);
          if (it == byFd.end()) break;
          enqueue(o.down, o, rng, buf.data(), size_t(got), lfd, it->second->addr, it->second->len);
        }
      }
    }
  }
  for (auto [name, d] : {std::pair{"up", &o.up}, std::pair{"down", &o.down}}) {
    std::printf("stats %s queued %llu dropped %llu queue_delay_ms %.3f\n", name, (unsigned long long)d->queued,
                (unsigned long long)d->dropped, d->queued ? d->queueDelaySum * 1000 / double(d->queued) : 0.0);
  }
  std::fflush(stdout);
  return 0;
}
