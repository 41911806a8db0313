// The engine's TLS client against OpenSSL, started by tls.sh:
// - full handshakes per second against `openssl s_server`, over the rate `openssl s_time -new`
//   measured against the same server just before (passed in);
// - bulk throughput of the record layer (AES-128-GCM, TLS 1.3) against OpenSSL's
//   SSL_write/SSL_read, each client talking to the same in-process OpenSSL server over loopback.
//   On a shared machine the speed of both drifts within a run, so the two run in short rounds
//   that alternate (which one goes first changes every round), each round a new connection moving
//   the same number of bytes; the figures are each side's median over the rounds and the ratio of
//   the two medians, so a drift reaches both sides alike and one disturbed round moves neither;
// - ML-KEM-768 encapsulation time;
// - full handshakes with Encrypted Client Hello over plain TLS 1.3 handshakes, the engine's client
//   against the engine's server in one process (no other implementation serves ECH here).
//
// Usage: bench_tls --port P --stime-rate R --cert C --key K [--seconds S] [--bytes N] [--rounds R]
// [--part handshake|record|ech|mlkem] (--bytes: each direction of one bulk round, 64 MiB;
// --rounds: bulk rounds per side, 9; --part: one part alone, for profiling)
// Prints: tls.handshake_ratio_vs_openssl, tls.handshakes_per_s, tls.record_ratio_vs_openssl,
// tls.record_gbps, tls.record_openssl_gbps, tls.record_cpu_ratio_vs_openssl (client processor time
// per byte, OpenSSL's over ours), tls.record_ratio_round_min and _max (the smallest and
// largest ratio within one round's pair, for judging the run), tls.mlkem_encaps_us,
// tls.mlkem_keygen_us, tls.ech_handshake_ratio, tls.ech_handshakes_per_s.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/net/tcp_conn.h"
#include "component/ech/test_keys.h"
#include "component/tls/client.h"
#include "component/tls/mlkem.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<tls::Config> config(const std::string& certPEM) {
  auto c = std::make_shared<tls::Config>();
  c->Base.ServerName = "localhost";
  c->Base.RootCAs = std::make_shared<ca::CertPool>();
  c->Base.RootCAs->AppendCertsFromPEM(certPEM);
  return c;
}

// Sequential full handshakes for `secs` seconds, each on a new TCP connection, as s_time -new does.
double handshakeRate(uint16_t port, const std::string& certPEM, double secs) {
  asio::io_context io;
  auto cfg = config(certPEM);
  int count = 0;
  double elapsed = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto start = Clock::now();
        while (seconds(Clock::now() - start) < secs) {
          asio::ip::tcp::socket s(io);
          auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kUseTuple);
          if (ec) continue;
          auto c = tls::Client(net::TcpConn::New(std::move(s)), cfg);
          auto r = co_await c->HandshakeContext(Context::Background());
          if (!r) {
            std::fprintf(stderr, "tls: handshake failed: %s\n", r.error().Message().c_str());
            co_return;
          }
          (void)c->Close();
          ++count;
        }
        elapsed = seconds(Clock::now() - start);
      },
      asio::detached);
  io.run();
  return elapsed > 0 ? count / elapsed : 0;
}

// An OpenSSL TLS 1.3 server with AES-128-GCM on loopback: reads `bytes`, then writes `bytes`.
class SinkServer {
 public:
  SinkServer(const std::string& cert, const std::string& key, size_t bytes) : bytes_(bytes) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SinkServer() {
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }
  // Serves one connection.
  std::thread ServeOne() {
    return std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        std::vector<char> buf(1 << 16);
        size_t got = 0;
        while (got < bytes_) {
          int n = SSL_read(s, buf.data(), int(buf.size()));
          if (n <= 0) break;
          got += size_t(n);
        }
        size_t sent = 0;
        while (sent < bytes_) {
          int n = SSL_write(s, buf.data(), int(std::min(buf.size(), bytes_ - sent)));
          if (n <= 0) break;
          sent += size_t(n);
        }
        SSL_shutdown(s);
      }
      SSL_free(s);
      close(c);
    });
  }

 private:
  SSL_CTX* ctx_;
  int fd_;
  uint16_t port_ = 0;
  size_t bytes_;
};

double threadCPU();

// One bulk round of a client: wall-clock rate and the client thread's processor seconds per GB.
struct Bulk {
  double rate = 0;
  double cpuPerGB = 0;
};

Bulk opensslBulk(SinkServer& server, size_t bytes) {
  auto t = server.ServeOne();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.Port());
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  SSL_connect(s);
  std::vector<char> buf(1 << 16, 'x');
  auto start = Clock::now();
  double cpu0 = threadCPU();
  size_t sent = 0, got = 0;
  while (sent < bytes) {
    int n = SSL_write(s, buf.data(), int(std::min(buf.size(), bytes - sent)));
    if (n <= 0) break;
    sent += size_t(n);
  }
  while (got < bytes) {
    int n = SSL_read(s, buf.data(), int(buf.size()));
    if (n <= 0) break;
    got += size_t(n);
  }
  double secs = seconds(Clock::now() - start);
  double cpu = threadCPU() - cpu0;
  SSL_free(s);
  close(fd);
  SSL_CTX_free(ctx);
  t.join();
  return {2.0 * double(bytes) / secs, cpu / (2.0 * double(bytes) / 1e9)};
}

Bulk engineBulk(SinkServer& server, size_t bytes, const std::string& certPEM) {
  auto t = server.ServeOne();
  asio::io_context io;
  Bulk out;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        asio::ip::tcp::socket s(io);
        auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), server.Port()}, kUseTuple);
        if (ec) co_return;
        auto c = tls::Client(net::TcpConn::New(std::move(s)), config(certPEM));
        if (!co_await c->HandshakeContext(Context::Background())) co_return;
        std::vector<std::byte> buf(1 << 16, std::byte('x'));
        auto start = Clock::now();
        double cpu0 = threadCPU();
        size_t sent = 0, got = 0;
        while (sent < bytes) {
          size_t n = std::min(buf.size(), bytes - sent);
          if (!co_await c->Write(std::span(buf).first(n))) co_return;
          sent += n;
        }
        while (got < bytes) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          got += *n;
        }
        if (got == bytes) {
          out.rate = 2.0 * double(bytes) / seconds(Clock::now() - start);
          out.cpuPerGB = (threadCPU() - cpu0) / (2.0 * double(bytes) / 1e9);
        }
        (void)c->Close();
      },
      asio::detached);
  io.run();
  t.join();
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Full handshakes of our client with our server over in-memory pipes for `secs` seconds,
// alternating one without and one with ECH. Both sides run on this thread, so its CPU time is the
// handshakes' cost, unlike wall time on a loaded machine. Returns the rates {plain, ech} in
// handshakes per CPU second.
std::pair<double, double> ownHandshakeRates(const std::string& certPEM, tls::ServerConfigPtr server,
                                            const tls::Bytes& echList, double secs) {
  asio::io_context io;
  std::shared_ptr<tls::Config> cfgs[2] = {config(certPEM), config(certPEM)};
  for (auto& c : cfgs) c->MinVersion = tls::kVersionTLS13;
  cfgs[1]->EncryptedClientHelloConfigList = echList;
  int count[2] = {0, 0};
  double spent[2] = {0, 0};
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto start = Clock::now();
        while (seconds(Clock::now() - start) < secs) {
          for (int k = 0; k < 2; ++k) {
            double t0 = threadCPU();
            auto [a, b] = net::Pipe(io.get_executor());
            auto s = std::make_shared<tls::Conn>(b, server);
            auto c = tls::Client(a, cfgs[k]);
            asio::co_spawn(
                io, [s]() -> Task<void> { (void)co_await s->HandshakeContext(Context::Background()); }, asio::detached);
            auto r = co_await c->HandshakeContext(Context::Background());
            if (!r || c->State().ECHAccepted != (k == 1)) {
              std::fprintf(stderr, "tls: own handshake failed: %s\n",
                           r ? "ECH not accepted" : r.error().Message().c_str());
              co_return;
            }
            spent[k] += threadCPU() - t0;
            ++count[k];
            (void)a->Close();
            (void)b->Close();
          }
        }
      },
      asio::detached);
  io.run();
  return {spent[0] > 0 ? count[0] / spent[0] : 0, spent[1] > 0 ? count[1] / spent[1] : 0};
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  double stimeRate = 0, secs = 3;
  size_t bytes = size_t(64) << 20;
  int rounds = 9;
  std::string cert, key, part = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") port = uint16_t(std::atoi(argv[i + 1]));
    if (k == "--stime-rate") stimeRate = std::atof(argv[i + 1]);
    if (k == "--seconds") secs = std::atof(argv[i + 1]);
    if (k == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--cert") cert = argv[i + 1];
    if (k == "--key") key = argv[i + 1];
    if (k == "--part") part = argv[i + 1];
  }
  auto want = [&](const char* p) { return part == "all" || part == p; };
  std::string certPEM = readFile(cert);
  if (want("handshake") && port && stimeRate > 0) {
    double rate = handshakeRate(port, certPEM, secs);
    std::printf("tls.handshake_ratio_vs_openssl %.3f\n", rate / stimeRate);
    std::printf("tls.handshakes_per_s %.1f\n", rate);
  }
  if (want("record") && !cert.empty() && !key.empty()) {
    SinkServer server(cert, key, bytes);
    // One round each first, not counted: the first connections fault in pages and fill pools.
    (void)opensslBulk(server, bytes);
    (void)engineBulk(server, bytes, certPEM);
    std::vector<double> ossl, ours, pairs, osslCPU, oursCPU;
    for (int i = 0; i < rounds; ++i) {
      Bulk a, b;
      if (i % 2 == 0) {
        a = opensslBulk(server, bytes);
        b = engineBulk(server, bytes, certPEM);
      } else {
        b = engineBulk(server, bytes, certPEM);
        a = opensslBulk(server, bytes);
      }
      if (a.rate <= 0 || b.rate <= 0) {
        std::fprintf(stderr, "tls: bulk round %d left out (openssl %.0f, ours %.0f bytes/s)\n", i, a.rate, b.rate);
        continue;
      }
      ossl.push_back(a.rate);
      ours.push_back(b.rate);
      pairs.push_back(b.rate / a.rate);
      osslCPU.push_back(a.cpuPerGB);
      oursCPU.push_back(b.cpuPerGB);
    }
    double o = median(ossl), e = median(ours);
    // The client's own processor time per byte (OpenSSL's over ours): what the record layer costs,
    // less moved by other work on the machine than the wall-clock rates.
    double oc = median(osslCPU), ec = median(oursCPU);
    std::printf("tls.record_cpu_ratio_vs_openssl %.3f\n", ec > 0 ? oc / ec : 0);
    std::printf("tls.record_ratio_vs_openssl %.3f\n", o > 0 ? e / o : 0);
    std::printf("tls.record_gbps %.2f\n", e * 8 / 1e9);
    std::printf("tls.record_openssl_gbps %.2f\n", o * 8 / 1e9);
    if (!pairs.empty()) {
      std::printf("tls.record_ratio_round_min %.3f\n", *std::min_element(pairs.begin(), pairs.end()));
      std::printf("tls.record_ratio_round_max %.3f\n", *std::max_element(pairs.begin(), pairs.end()));
    }
  }
  if (want("ech") && !cert.empty() && !key.empty()) {
    auto pair = ca::X509KeyPair(certPEM, readFile(key));
    if (pair) {
      auto echKey = ech::testing::MakeECHKey(1, "public.example");
      auto server = std::make_shared<tls::ServerConfig>();
      server->Certificate = *pair;
      auto keys = std::make_shared<const std::vector<tls::ECHServerKey>>(std::vector{echKey});
      server->GetEncryptedClientHelloKeys = [keys] { return keys; };
      auto [plain, ech] = ownHandshakeRates(certPEM, server, ech::testing::ConfigList({echKey}), secs);
      std::printf("tls.ech_handshake_ratio %.3f\n", plain > 0 ? ech / plain : 0);
      std::printf("tls.ech_handshakes_per_s %.1f\n", ech);
    }
  }
  if (!want("mlkem")) return 0;
  auto kp = tls::MLKEM768Generate();
  std::array<uint8_t, tls::kMLKEM768CiphertextSize> ct;
  std::array<uint8_t, 32> ss;
  const int n = 2000;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) tls::MLKEM768EncapsulateRandom(kp.ek, ct, ss);
  std::printf("tls.mlkem_encaps_us %.1f\n", seconds(Clock::now() - start) * 1e6 / n);
  start = Clock::now();
  for (int i = 0; i < n / 4; ++i) kp = tls::MLKEM768Generate();
  std::printf("tls.mlkem_keygen_us %.1f\n", seconds(Clock::now() - start) * 1e6 / (n / 4));
  return 0;
}
