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

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "dns/doh.h"
#include "transport/http3/http3.h"
#include "transport/quic/quic.h"
#include "support/h3_sized.h"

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

// One GET on a fresh connection; the body's size.
Task<Result<uint64_t>> getOnce(const url& u) {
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
  (void)conn->Close();
  co_return total;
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
  // One loop carries the client's connection and every query, as one engine thread would.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t([&io] { io.run(); });
  auto ask = [c, q]() -> Task<bool> {
    Context bg = Context::Background();
    auto r = co_await c->ExchangeContext(bg, *q);
    if (!r) std::fprintf(stderr, "bench_quic: %s\n", r.error().Message().c_str());
    co_return bool(r);
  };
  // One query first: the client and its connection exist before the clock runs.
  bool warm = asio::co_spawn(io, ask(), asio::use_future).get();
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  if (warm) {
    for (int i = 0; i < conc; i++) {
      Spawn(io, [&]() -> Task<> {
        while (!stop.load()) {
          if (co_await ask()) done.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(Seconds(secs));
  }
  uint64_t n = done.load();
  stop = true;
  io.stop();
  t.join();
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
  std::ofstream(arg("out"), std::ios::binary).write(reinterpret_cast<const char*>(wire.data()), std::streamsize(wire.size()));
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
  die("unknown --part " + part);
}
