// The programs bench/quic.sh drives against the ngtcp2 peers (gtlsclient, gtlsserver) and nghttpd.
// One part per run:
//   --part get --url URL [--ca PEM]: our HTTP/3 client fetches URL once; prints quic.get_bytes and
//     quic.get_seconds (from the request to the last body byte).
//   --part serve --port P --cert PEM --key PEM: our HTTP/3 server on 127.0.0.1:P, serving /N as N
//     bytes (as gtlsserver does), until killed.
//   --part hs --url URL [--ca PEM] [--conns 64] [--seconds S]: 64 tasks each dial a new QUIC
//     connection, GET URL, read the body and close, over and over; prints quic.hs_per_second.
//   --part doh --url URL [--ca PEM] [--h3] [--concurrency 16] [--seconds S]: our DoH client (over
//     HTTP/3 with --h3, else HTTP/2) asks for "doh.test" A; prints dns.doh_qps.
//   --part answer --out FILE: writes the canned DoH answer the servers hand out.
//   --part idle --url URL --pid PID [--ca PEM] [--conns 400]: opens 100 connections to the server at
//     URL (process PID), then `conns` more, each after one GET, and keeps them all open; prints
//     quic.idle_conn_kib, the server's resident memory grown per connection over the second batch.
//   --part flood --url URL --pid PID [--ca PEM] [--kind random|initial] [--rate 1500] [--seconds 5]
//     [--settle 8]: floods the server at URL (process PID) with 1,200-byte Initials at the rate, from
//     many source ports: "random" ones whose payload never decrypts, or "initial" ones, real client
//     Initials of fresh connection IDs from 32 loopback addresses that never go on. Meanwhile a
//     well-behaved client starts a new connection (handshake and one GET) every 100 ms. Prints
//     quic.flood_KIND_served_within_1s (the share of those clients answered within a second),
//     quic.flood_KIND_connect_max_seconds, and the server's resident memory grown at the flood's peak
//     and `settle` seconds after it ended (quic.flood_KIND_rss_peak_mib, quic.flood_KIND_rss_after_mib).
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "dns/doh.h"
#include "support/h3_sized.h"
#include "transport/http3/http3.h"
#include "transport/quic/connection.h"
#include "transport/quic/quic.h"

namespace {

using namespace vantorel;
using Seconds = std::chrono::duration<double>;

std::map<std::string, std::string> gArgs;

std::string arg(const std::string& k, const std::string& def = "") {
  auto it = gArgs.find(k);
  return it == gArgs.end() ? def : it->second;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_quic: %s\n", msg.c_str());
  std::exit(1);
}

void trust() {
  std::string ca = arg("ca");
  if (ca.empty()) return;
  std::ifstream in(ca);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!ca::AddCertificate(ss.str())) die("cannot read the CA " + ca);
}

struct url {
  std::string host, port, path;
};
url parseURL(const std::string& u) {
  auto rest = u.substr(u.find("://") + 3);
  auto slash = rest.find('/');
  std::string hp = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hp.rfind(':');
  return {hp.substr(0, colon), hp.substr(colon + 1), path};
}

// A client QUIC connection to u on a socket of its own.
Task<Result<quic::ConnectionPtr>> dial(const Context& ctx, const url& u) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto pc = net::UdpConn::New(std::move(s));
  auto ap = AddrPort::Parse(u.host + ":" + u.port);
  if (!ap) co_return Fail(Error::New("bad address " + u.host + ":" + u.port));
  auto base = std::make_shared<ca::TLSConfig>();
  base->ServerName = u.host;
  base->NextProtos = {std::string(http3::kALPN)};
  ca::Option opt;
  opt.TLSConfig = base;
  auto full = ca::GetTLSConfig(opt);
  if (!full) co_return Fail(full.error());
  auto cfg = std::make_shared<tls::Config>();
  cfg->Base = **full;
  cfg->MinVersion = tls::kVersionTLS13;
  cfg->QUIC = true;
  auto qcfg = std::make_shared<quic::Config>();
  qcfg->MaxStreamReceiveWindow = 16 << 20;
  qcfg->MaxConnectionReceiveWindow = 32 << 20;
  NetAddr remote = NetAddr::Udp(*ap);
  net::PacketConnPtr sock = pc;
  tls::ConfigPtr tlsCfg = cfg;
  quic::ConfigPtr quicCfg = qcfg;
  co_return co_await quic::Dial(ctx, sock, true, remote, tlsCfg, quicCfg, false);
}

struct Got {
  http3::ClientConnPtr conn;
  uint64_t bytes = 0;
};

// One GET on a fresh connection, which is left open; the connection and the body's size.
Task<Result<Got>> getOpen(const url& u) {
  Context bg = Context::Background();
  auto c = co_await dial(bg, u);
  if (!c) co_return Fail(c.error());
  auto cc = http3::NewClientConn(*c, {});
  if (!cc) co_return Fail(cc.error());
  http3::ClientConnPtr conn = *cc;
  http3::Request req;
  req.Authority = u.host + ":" + u.port;
  req.Path = u.path;
  auto res = co_await conn->RoundTrip(bg, std::move(req));
  if (!res) {
    (void)conn->Close();
    co_return Fail(res.error());
  }
  http3::StreamPtr body = res->Body;
  std::vector<std::byte> b(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await body->Read(b);
    if (!n) {
      if (n.error().Is(net::ErrEOF())) break;
      (void)conn->Close();
      co_return Fail(n.error());
    }
    total += *n;
  }
  (void)body->Close();
  co_return Got{conn, total};
}

// One GET on a fresh connection; the body's size.
Task<Result<uint64_t>> getOnce(const url& u) {
  auto g = co_await getOpen(u);
  if (!g) co_return Fail(g.error());
  (void)g->conn->Close();
  co_return g->bytes;
}

int partGet() {
  trust();
  url u = parseURL(arg("url"));
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(io, getOnce(u), asio::use_future);
  io.run();
  auto r = fut.get();
  if (!r) die(r.error().Message());
  std::printf("quic.get_bytes %llu\nquic.get_seconds %.4f\n", (unsigned long long)*r,
              Seconds(std::chrono::steady_clock::now() - start).count());
  return 0;
}

int partServe() {
  std::string err = bench::ServeSized(uint16_t(std::atoi(arg("port").c_str())), arg("cert"), arg("key"));
  if (!err.empty()) die(err);
  return 0;
}

// Runs `tasks` copies of work over `threads` event loops for `secs`; the count of completions.
template <class Work>
uint64_t runFor(int tasks, int threads, double secs, Work work) {
  std::atomic<uint64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < threads; i++) loops.push_back(std::make_unique<asio::io_context>());
  for (int i = 0; i < tasks; i++) {
    auto& io = *loops[size_t(i % threads)];
    Spawn(io, [&]() -> Task<> {
      while (!stop.load()) {
        bool ok = co_await work();
        (ok ? done : failed).fetch_add(1);
      }
    });
  }
  std::vector<std::thread> ts;
  for (auto& l : loops) ts.emplace_back([&l] { l->run(); });
  std::this_thread::sleep_for(Seconds(secs));
  uint64_t n = done.load();
  stop = true;
  // Connections keep their loops busy (keep-alives, pools): stop the loops rather than drain them.
  for (auto& l : loops) l->stop();
  for (auto& t : ts) t.join();
  if (failed.load() > 0) std::fprintf(stderr, "bench_quic: %llu failures\n", (unsigned long long)failed.load());
  return n;
}

int partHs() {
  trust();
  url u = parseURL(arg("url"));
  int conns = std::atoi(arg("conns", "64").c_str());
  double secs = std::atof(arg("seconds", "5").c_str());
  uint64_t n = runFor(conns, 4, secs, [&]() -> Task<bool> { co_return bool(co_await getOnce(u)); });
  std::printf("quic.hs_per_second %.1f\n", double(n) / secs);
  return 0;
}

int partDoh() {
  trust();
  std::map<std::string, std::string> params;
  if (!arg("h3").empty()) params["h3"] = "true";
  auto c = dns::newDoHClient(arg("url"), nullptr, false, params, nullptr, "");
  int conc = std::atoi(arg("concurrency", "16").c_str());
  double secs = std::atof(arg("seconds", "5").c_str());
  auto q = std::make_shared<dns::Msg>();
  q->Hdr.Id = 1;
  q->SetQuestion("doh.test", dns::TypeA);
  // One engine loop carries the client's connection and every query, as one engine thread would.
  auto io = Runtime::Default().Next();
  auto ask = [&c, q]() -> Task<bool> {
    Context bg = Context::Background();
    auto r = co_await c->ExchangeContext(bg, *q);
    if (!r) std::fprintf(stderr, "bench_quic: %s\n", r.error().Message().c_str());
    co_return bool(r);
  };
  // One query first: the client and its connection exist before the clock runs.
  bool warm = asio::co_spawn(io, ask(), asio::use_future).get();
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  if (warm) {
    for (int i = 0; i < conc; i++) {
      running++;
      Spawn(io, [&]() -> Task<> {
        while (!stop.load()) {
          if (co_await ask()) done.fetch_add(1);
        }
        running--;
      });
    }
    std::this_thread::sleep_for(Seconds(secs));
  }
  uint64_t n = done.load();
  stop = true;
  // The queries under way end, then the client goes while its loop still runs.
  for (int i = 0; i < 1000 && running.load() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asio::co_spawn(
      io,
      [&c]() -> Task<> {
        c.reset();
        co_return;
      },
      asio::use_future)
      .get();
  if (!warm) return 1;
  std::printf("dns.doh_qps %.1f\n", double(n) / secs);
  return 0;
}

int partAnswer() {
  dns::Msg m;
  m.Hdr.Id = 0;
  m.Hdr.Response = true;
  m.SetQuestion("doh.test", dns::TypeA);
  const uint8_t ip[] = {10, 3, 3, 3};
  m.AddRR(m.Answer, "doh.test.", dns::TypeA, dns::ClassINET, 60, ip);
  std::vector<uint8_t> wire;
  if (m.Pack(wire)) die("cannot pack the answer");
  std::ofstream(arg("out"), std::ios::binary)
      .write(reinterpret_cast<const char*>(wire.data()), std::streamsize(wire.size()));
  return 0;
}

// The resident memory of a process, in MiB (0 when it cannot be read).
double rssMiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// A 1,200-byte Initial of version 1 with fresh connection IDs and a random payload: the shape of
// a client's first datagram, which can never decrypt.
std::vector<uint8_t> randomInitial() {
  std::vector<uint8_t> p(1200);
  RAND_bytes(p.data(), int(p.size()));
  p[0] = 0xc3;
  p[1] = 0, p[2] = 0, p[3] = 0, p[4] = 1;
  p[5] = 8;   // DCID length; DCID at 6..13
  p[14] = 8;  // SCID length; SCID at 15..22
  p[23] = 0;  // no token
  size_t rest = p.size() - 26;
  p[24] = uint8_t(0x40 | (rest >> 8));
  p[25] = uint8_t(rest);
  return p;
}

// The first datagram of a real client connection (fresh connection IDs) to `to`.
std::vector<uint8_t> realInitial(const tls::ConfigPtr& tlsCfg, const NetAddr& to) {
  quic::ClientOptions o;
  o.TLS = tlsCfg;
  o.Config = std::make_shared<quic::Config>();
  o.Remote = to;
  auto core = quic::ConnectionCore::NewClient(0, std::move(o));
  if (!core) die(core.error().Message());
  std::vector<uint8_t> out(1500);
  auto r = (*core)->Send(0, std::as_writable_bytes(std::span(out)), 1);
  if (r.bytes == 0) die("the client wrote no Initial");
  out.resize(r.bytes);
  return out;
}

int partIdle() {
  trust();
  url u = parseURL(arg("url"));
  std::string pid = arg("pid");
  int conns = std::atoi(arg("conns", "400").c_str());
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  std::vector<http3::ClientConnPtr> held;
  auto open = [&](int n) {
    auto r = asio::co_spawn(
                 io,
                 [&, n]() -> Task<Result<void>> {
                   for (int i = 0; i < n; ++i) {
                     auto g = co_await getOpen(u);
                     if (!g) co_return Fail(g.error());
                     held.push_back(g->conn);
                   }
                   co_return Result<void>{};
                 },
                 asio::use_future)
                 .get();
    if (!r) die(r.error().Message());
    // The server's last acknowledgements and timers settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  // The first connections grow the server's per-thread pools and tables; the second batch shows
  // what a connection itself keeps.
  open(100);
  const double before = rssMiB(pid);
  open(conns);
  const double after = rssMiB(pid);
  std::printf("quic.idle_conn_kib %.1f\n", (after - before) * 1024.0 / conns);
  // The connections go with the loop that carries them.
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        for (auto& c : held) (void)c->Close();
        held.clear();
        co_return;
      },
      asio::use_future)
      .get();
  work.reset();
  io.stop();
  loop.join();
  return 0;
}

int partFlood() {
  trust();
  url u = parseURL(arg("url"));
  std::string pid = arg("pid"), kind = arg("kind", "random");
  double rate = std::atof(arg("rate", "1500").c_str());
  double secs = std::atof(arg("seconds", "5").c_str());
  double settle = std::atof(arg("settle", "8").c_str());
  auto ap = AddrPort::Parse(u.host + ":" + u.port);
  if (!ap || (kind != "random" && kind != "initial")) die("bad --url or --kind");
  size_t total = size_t(rate * secs);
  // Everything the flood sends is made before it starts, so that it keeps its rate.
  std::vector<std::vector<uint8_t>> datagrams;
  if (kind == "random") {
    for (size_t i = 0; i < 4096; ++i) datagrams.push_back(randomInitial());
  } else {
    auto base = std::make_shared<ca::TLSConfig>();
    base->ServerName = u.host;
    base->NextProtos = {std::string(http3::kALPN)};
    auto cfg = std::make_shared<tls::Config>();
    cfg->Base = *base;
    cfg->MinVersion = tls::kVersionTLS13;
    cfg->QUIC = true;
    for (size_t i = 0; i < total; ++i) datagrams.push_back(realInitial(cfg, NetAddr::Udp(*ap)));
  }
  // Many source ports (and, for real Initials, 32 source addresses), as a spoofing flood has.
  std::vector<int> socks;
  for (int i = 0; i < 256; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kind == "initial" ? (0x7f000002u + uint32_t(i % 32)) : 0x7f000001u);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot open the flood's sockets");
    socks.push_back(fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ap->port);
  to.sin_addr.s_addr = htonl(0x7f000001u);

  const double baseline = rssMiB(pid);
  std::atomic<double> peak{baseline};
  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> sent{0};
  std::thread flooder([&] {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < total; ++i) {
      // Paced in steps of a millisecond.
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(double(i) / rate));
      if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
      const auto& d = datagrams[i % datagrams.size()];
      if (::sendto(socks[i % socks.size()], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
        sent.fetch_add(1);
    }
    flooding = false;
  });
  std::thread sampler([&] {
    while (flooding.load()) {
      double r = rssMiB(pid);
      if (r > peak.load()) peak = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A new client every 100 ms while the flood lasts, each timed to its answer.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t([&io] { io.run(); });
  std::mutex mu;
  std::vector<double> took;
  int failed = 0;
  std::atomic<int> running{0};
  auto floodStart = std::chrono::steady_clock::now();
  while (flooding.load()) {
    running++;
    Spawn(io, [&]() -> Task<> {
      auto start = std::chrono::steady_clock::now();
      auto r = co_await getOnce(u);
      double s = Seconds(std::chrono::steady_clock::now() - start).count();
      {
        std::lock_guard lk(mu);
        if (r)
          took.push_back(s);
        else
          failed++;
      }
      running--;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double floodSecs = Seconds(std::chrono::steady_clock::now() - floodStart).count();
  flooder.join();
  sampler.join();
  for (int i = 0; i < 300 && running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(Seconds(settle));
  const double after = rssMiB(pid);
  work.reset();
  io.stop();
  t.join();
  for (int fd : socks) ::close(fd);

  size_t clients = took.size() + size_t(failed), fast = 0;
  double worst = 0;
  for (double s : took) {
    if (s <= 1.0) fast++;
    worst = std::max(worst, s);
  }
  if (failed > 0) worst = std::max(worst, 99.0);  // a client that never got its answer
  const std::string k = "quic.flood_" + kind + "_";
  std::printf("%sdatagrams_per_second %.0f\n", k.c_str(), double(sent.load()) / floodSecs);
  std::printf("%sclients %zu\n", k.c_str(), clients);
  std::printf("%sserved_within_1s %.3f\n", k.c_str(), clients ? double(fast) / double(clients) : 0.0);
  std::printf("%sconnect_max_seconds %.3f\n", k.c_str(), worst);
  std::printf("%srss_peak_mib %.1f\n", k.c_str(), peak.load() - baseline);
  std::printf("%srss_after_mib %.1f\n", k.c_str(), after - baseline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (!k.starts_with("--")) die("unexpected argument " + k);
    k = k.substr(2);
    if (k == "h3") {
      gArgs[k] = "1";
    } else if (i + 1 < argc) {
      gArgs[k] = argv[++i];
    } else {
      die("missing value after --" + k);
    }
  }
  log::SetLevel(log::LogLevel::Error);
  std::string part = arg("part");
  if (part == "get") return partGet();
  if (part == "serve") return partServe();
  if (part == "hs") return partHs();
  if (part == "doh") return partDoh();
  if (part == "answer") return partAnswer();
  if (part == "flood") return partFlood();
  if (part == "idle") return partIdle();
  die("unknown --part " + part);
}
