#pragma once
// Loopback plumbing shared by the throughput benchmarks: a listening socket, a dial with retries,
// a sink that reads every connection to its end and counts it, and clients that push a fixed
// amount through; the process's resident memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vantorel::bench {

using Seconds = std::chrono::duration<double>;

[[noreturn]] inline void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// This process's resident memory in KiB.
inline long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// What the clients and sources write: one megabyte filled once and shared by every stream, so a
// connection carrying a few bytes does not fill a megabyte of its own first.
inline constexpr size_t kFillSize = size_t(1) << 20;
inline const char* fillBytes() {
  static const std::vector<char> bytes(kFillSize, 'x');
  return bytes.data();
}

// A connection's read buffer, left uninitialised: one that reads a few bytes touches a page of it,
// not the whole of it.
inline std::unique_ptr<char[]> readBuffer(size_t size = kFillSize) { return std::unique_ptr<char[]>(new char[size]); }

inline int listenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(fd, 128) != 0) die("listen");
  return fd;
}

inline int dialPort(uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("connect");
}

inline uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Exactly n bytes; false when the connection ends or fails first.
inline bool readN(int fd, char* b, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool writeAll(int fd, const char* b, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The SOCKS5 greeting without authentication; true when accepted.
inline bool socks5Greet(int fd) {
  const char hello[3] = {5, 1, 0};
  char r[2];
  return writeAll(fd, hello, 3) && readN(fd, r, 2) && r[1] == 0;
}

// A SOCKS5 CONNECT to 127.0.0.1:port after the greeting; true when granted.
inline bool socks5Request(int fd, uint16_t port) {
  char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, char(port >> 8), char(port & 0xff)};
  char r[10];
  return writeAll(fd, req, 10) && readN(fd, r, 10) && r[1] == 0;
}

// A stream that opens with these eight bytes and then its length (eight bytes, little-endian) is
// answered once that many more bytes have come, not at its end: for paths that cannot carry the
// client's half-close (XHTTP packet-up has no end of its uploads on the wire, and some reference
// peers drop it).
inline constexpr char kSizedUpload[8] = {'s', 'i', 'z', 'e', 'd', 'u', 'p', '\0'};
inline constexpr size_t kSizedHead = 16;

// Reads every accepted connection to its end (a sized one to its announced length), answers with
// the number of bytes it read (eight bytes, little-endian; without a sized stream's head), then
// closes it. A client thus knows that every byte it sent arrived.
inline void runSink(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c] {
      auto buf = readBuffer();
      uint64_t got = 0;
      char head[kSizedHead];
      std::optional<uint64_t> sized;  // the announced length
      for (ssize_t n; (!sized || got < kSizedHead + *sized) && (n = ::read(c, buf.get(), kFillSize)) > 0;) {
        for (uint64_t i = 0; got + i < kSizedHead && i < uint64_t(n); ++i) head[got + i] = buf[i];
        bool headDone = got < kSizedHead && got + uint64_t(n) >= kSizedHead;
        got += static_cast<uint64_t>(n);
        if (headDone && std::memcmp(head, kSizedUpload, sizeof kSizedUpload) == 0) {
          uint64_t len = 0;
          for (int i = 0; i < 8; ++i) len |= uint64_t(static_cast<unsigned char>(head[8 + i])) << (8 * i);
          sized = len;
        }
      }
      if (sized) got -= kSizedHead;
      char count[8];
      for (int i = 0; i < 8; ++i) count[i] = static_cast<char>(got >> (8 * i));
      (void)writeAll(c, count, sizeof count);
      ::close(c);
    }).detach();
  }
}

// One stream: announces its length, writes `bytes` and waits for the sink's count of what it
// read; a count short of `bytes` ends the program. The stream is not half-closed and is closed
// once the count is in, so it does not depend on every hop carrying a client's half-close (some
// reference peers do not).
inline void runClient(uint16_t port, size_t bytes) {
  int fd = dialPort(port);
  char head[kSizedHead];
  std::memcpy(head, kSizedUpload, sizeof kSizedUpload);
  for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<char>(uint64_t(bytes) >> (8 * i));
  if (!writeAll(fd, head, sizeof head)) die("write");
  size_t left = bytes;
  while (left > 0) {
    ssize_t n = ::write(fd, fillBytes(), std::min(left, kFillSize));
    if (n <= 0) die("write");
    left -= static_cast<size_t>(n);
  }
  unsigned char count[8];
  if (!readN(fd, reinterpret_cast<char*>(count), sizeof count)) {
    std::fprintf(stderr, "bench: the stream ended before the sink's count of %zu bytes came back\n", bytes);
    std::exit(1);
  }
  uint64_t got = 0;
  for (int i = 0; i < 8; ++i) got |= static_cast<uint64_t>(count[i]) << (8 * i);
  if (got != bytes) {
    std::fprintf(stderr, "bench: the sink received %llu of %zu bytes\n", static_cast<unsigned long long>(got), bytes);
    std::exit(1);
  }
  ::close(fd);
}

inline double measure(uint16_t port, size_t total, int streams) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i) ts.emplace_back(runClient, port, total / streams);
  for (auto& t : ts) t.join();
  double secs = Seconds(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total) * 8 / secs / 1e9;
}

}  // namespace vantorel::bench
