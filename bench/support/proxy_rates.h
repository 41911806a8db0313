#pragma once
// The measuring side shared by the proxy benchmarks that a script drives (bench/NAME.sh starts the
// peers and passes their ports as --key value pairs): the arguments, the printed figures, a
// counting sink and a source, bulk upload, download and connection-rate clients, and rounds that
// alternate the sides measured.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace vantorel::bench {

// The name messages on stderr start with.
inline const char* gProgram = "bench";

inline std::map<std::string, std::string> gArgs;

// The settings every driven benchmark takes.
struct RunSettings {
  size_t bytes;        // --bytes: per bulk run
  int rounds;          // --rounds: alternating rounds per figure
  double seconds;      // --seconds: each rate run
  double bulkSeconds;  // --bulk-seconds: a bulk run's limit
  int conns;           // --conns: concurrent connection clients
};

inline std::string arg(const std::string& k);

// Reads the --key value pairs and the common settings; names messages after program.
inline RunSettings ParseArgs(int argc, char** argv, const char* program) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.starts_with("--")) gArgs[k.substr(2)] = argv[i + 1];
  }
  gProgram = program;
  return {std::strtoull(arg("bytes").c_str(), nullptr, 10), std::max(1, std::stoi(arg("rounds"))),
          std::stod(arg("seconds")), std::stod(arg("bulk-seconds")), std::max(1, std::stoi(arg("conns")))};
}

inline std::string arg(const std::string& k) {
  auto it = gArgs.find(k);
  if (it == gArgs.end()) {
    std::fprintf(stderr, "%s: --%s is needed\n", gProgram, k.c_str());
    std::exit(1);
  }
  return it->second;
}
inline uint16_t port(const std::string& k) { return uint16_t(std::stoi(arg(k))); }

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void missing(const std::string& name, const std::string& reason) {
  std::printf("%s missing\n", name.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: %s\n", gProgram, name.c_str(), reason.c_str());
}

inline void figure(const std::string& name, double v, const char* format = "%.3f") {
  std::printf("%s ", name.c_str());
  std::printf(format, v);
  std::printf("\n");
  std::fflush(stdout);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One GET to nginx through port p; true when the answer is a 200 read to its end.
inline bool getOnce(uint16_t p) {
  static const char req[] = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(p), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};  // a proxy that never answers fails the GET
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && writeAll(fd, req, sizeof req - 1);
  std::string got;
  char buf[1024];
  ssize_t n = -1;
  while (sent && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(fd);
  return n == 0 && got.starts_with("HTTP/1.1 200");
}

// What listens on each port measured, for messages.
inline std::map<uint16_t, std::string> gNames;

// Ports measured that are SOCKS5 listeners (an engine's mixed port), each with the port on
// 127.0.0.1 its streams ask to be connected to before they read or write.
inline std::map<uint16_t, uint16_t> gSocksTo;

// The bulk streams' and downloads' writes and reads, at most this many bytes each.
inline constexpr size_t kChunk = size_t(1) << 18;

// Bytes the sink has read over all its connections, and its connections still open.
inline std::atomic<uint64_t> gSunk{0};
inline std::atomic<int> gSinkOpen{0};

// Reads every connection to the sink to its end, counting the bytes.
inline void countingSink(int lfd) {
  for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    ++gSinkOpen;
    std::thread([c] {
      auto buf = readBuffer();
      for (ssize_t n; (n = ::read(c, buf.get(), kFillSize)) > 0;) gSunk += uint64_t(n);
      ::close(c);
      --gSinkOpen;
    }).detach();
  }
}

// A bulk stream's connection to port p: stalls of 30 s fail its reads and writes, and through a
// port of gSocksTo its CONNECT is granted first; -1 (said on stderr) when that fails.
inline int dialBulk(uint16_t p) {
  int fd = dialPort(p);
  timeval stall{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  if (auto via = gSocksTo.find(p); via != gSocksTo.end()) {
    if (!socks5Greet(fd) || !socks5Request(fd, via->second)) {
      std::fprintf(stderr, "%s: the SOCKS5 CONNECT through %s failed\n", gProgram, gNames[p].c_str());
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Gbit/s reaching the sink from `streams` parallel streams through port p, together at most
// `bytes` or what they write in `secs`, whichever ends first; each stream then half-closes and
// waits for the end coming back, and the run ends when the sink has read its connections to their
// ends (a proxy may pass the end back before the last bytes are read); through a port of
// gSocksTo each stream first asks for its CONNECT. A stream stalled for 30 s
// gives up. Bytes written that never reach the sink are reported.
inline double bulkRate(uint16_t p, size_t bytes, int streams, double secs) {
  std::atomic<size_t> total{0};
  uint64_t sunk0 = gSunk.load();
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(secs);
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&, share = bytes / size_t(streams)] {
      int fd = dialBulk(p);
      if (fd < 0) return;
      size_t sent = 0;
      while (sent < share && std::chrono::steady_clock::now() < end) {
        ssize_t n = ::write(fd, fillBytes(), std::min(share - sent, kChunk));
        if (n <= 0) break;
        sent += size_t(n);
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
      total += sent;
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 30000 && gSinkOpen.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
  uint64_t sunk = gSunk.load() - sunk0;
  if (sunk < total.load()) {
    std::fprintf(stderr, "%s: %d stream(s) through %s: %zu bytes written, %llu reached the sink\n", gProgram, streams,
                 gNames[p].c_str(), total.load(), static_cast<unsigned long long>(sunk));
  }
  return double(sunk) * 8 / elapsed / 1e9;
}

// Serves downloads: each connection asks for a count of bytes (8 bytes, big-endian), gets that
// many and then the end.
inline void countingSource(int lfd) {
  for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    std::thread([c] {
      unsigned char ask[8];
      uint64_t left = 0;
      if (readN(c, reinterpret_cast<char*>(ask), sizeof ask)) {
        for (unsigned char b : ask) left = left << 8 | b;
      }
      while (left > 0) {
        ssize_t n = ::send(c, fillBytes(), std::min<uint64_t>(left, kChunk), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= uint64_t(n);
      }
      ::shutdown(c, SHUT_WR);
      char b;
      while (::read(c, &b, 1) > 0) {
      }
      ::close(c);
    }).detach();
  }
}

// Gbit/s read from `streams` parallel downloads from countingSource through port p, together at
// most `bytes` or what they read in `secs`, whichever ends first; through a port in gSocksTo each
// download first asks that SOCKS5 listener for the source's port. A stream stalled for 30 s gives
// up; downloads that end, stall or fail short of their share before the time is up are reported.
inline double downloadRate(uint16_t p, size_t bytes, int streams, double secs) {
  std::atomic<uint64_t> total{0};
  std::atomic<int> shortStreams{0};
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(secs);
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&, share = uint64_t(bytes / size_t(streams))] {
      int fd = dialPort(p);
      timeval stall{.tv_sec = 30, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
      unsigned char ask[8];
      for (int k = 0; k < 8; ++k) ask[k] = static_cast<unsigned char>(share >> (56 - 8 * k));
      uint64_t got = 0;
      bool cut = true;  // ended, stalled or failed before its share or the time was up
      auto via = gSocksTo.find(p);
      bool connected = via == gSocksTo.end() || (socks5Greet(fd) && socks5Request(fd, via->second));
      if (connected && writeAll(fd, reinterpret_cast<char*>(ask), sizeof ask)) {
        auto buf = readBuffer(kChunk);
        for (;;) {
          if (got >= share || std::chrono::steady_clock::now() >= end) {
            cut = false;
            break;
          }
          ssize_t n = ::read(fd, buf.get(), kChunk);
          if (n <= 0) break;
          got += uint64_t(n);
        }
      }
      ::close(fd);
      total += got;
      if (cut) ++shortStreams;
    });
  }
  for (auto& t : ts) t.join();
  double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
  if (shortStreams > 0) {
    std::fprintf(stderr, "%s: %d of %d download(s) through %s ended or stalled short\n", gProgram, shortStreams.load(),
                 streams, gNames[p].c_str());
  }
  return double(total.load()) * 8 / elapsed / 1e9;
}

// Gbit/s of one stream through port p that writes at most `bytes` or what it writes in `secs`;
// the run ends when the sink has read all of it (30 s at most), not at the connection's end: for
// proxies whose multiplexed streams pass ends back late. The connection is closed afterwards.
inline double bulkRateUntilSunk(uint16_t p, size_t bytes, double secs) {
  uint64_t sunk0 = gSunk.load();
  auto start = std::chrono::steady_clock::now();
  int fd = dialBulk(p);
  if (fd < 0) return 0;
  size_t sent = 0;
  for (auto end = start + std::chrono::duration<double>(secs);
       sent < bytes && std::chrono::steady_clock::now() < end;) {
    ssize_t n = ::write(fd, fillBytes(), std::min(bytes - sent, kChunk));
    if (n <= 0) break;
    sent += size_t(n);
  }
  for (int i = 0; i < 30000 && gSunk.load() - sunk0 < sent; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
  uint64_t sunk = gSunk.load() - sunk0;
  ::close(fd);
  if (sunk < sent) {
    std::fprintf(stderr, "%s: through %s: %zu bytes written, %llu reached the sink\n", gProgram, gNames[p].c_str(),
                 sent, static_cast<unsigned long long>(sunk));
  }
  return double(std::min<uint64_t>(sunk, sent)) * 8 / elapsed / 1e9;
}

// Connections per second: conns clients each doing getOnce in a loop for secs; the rate is the
// GETs answered over the run's time, which ends at secs or at the last answer, whichever is later
// (a GET that hangs to its limit and fails costs its client that time, not the run). Failed GETs
// are added to *failed and reported with the port's name.
inline double connRate(uint16_t p, double secs, int conns, int* failed) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> ok{0}, bad{0};
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<Clock::time_point> lastAnswer(size_t(conns), end);
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      while (Clock::now() < end) {
        if (!getOnce(p)) {
          ++bad;
          continue;
        }
        ++ok;
        lastAnswer[size_t(i)] = std::max(lastAnswer[size_t(i)], Clock::now());
      }
    });
  }
  for (auto& t : ts) t.join();
  *failed += bad.load();
  if (bad.load() > 0) {
    auto name = gNames.find(p);
    std::fprintf(stderr, "%s: %d of %d GETs through %s failed\n", gProgram, bad.load(), ok.load() + bad.load(),
                 name != gNames.end() ? name->second.c_str() : std::to_string(p).c_str());
  }
  return ok.load() / Seconds(*std::max_element(lastAnswer.begin(), lastAnswer.end()) - start).count();
}

using RunFunc = std::function<double(uint16_t port)>;

// The median of each port's runs, in rounds that take the ports in turn, after one warm-up run
// each.
inline std::vector<double> alternate(const std::vector<uint16_t>& ports, int rounds, const RunFunc& run,
                                     const RunFunc& warm) {
  for (auto p : ports) warm(p);
  std::vector<std::vector<double>> runs(ports.size());
  for (int i = 0; i < rounds; ++i) {
    for (size_t k = 0; k < ports.size(); ++k) runs[k].push_back(run(ports[k]));
  }
  std::vector<double> out;
  for (auto& r : runs) out.push_back(median(r));
  return out;
}

}  // namespace vantorel::bench
