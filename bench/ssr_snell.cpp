// ShadowsocksR and Snell, with shadowsocks-libev as the yardstick (no Debian peer speaks either
// protocol). bench/ssr_snell.sh starts ss-server, ss-tunnel and nginx; this program runs our side
// in process: the outbounds from "snell" and "ssr" proxy entries behind local ports, and servers
// on the protocols' own server pieces (the Snell server helpers; the test server's ShadowsocksR
// layers) that relay each request to its target.
//  - snell.ratio_vs_sslocal: bulk TCP through our Snell v4 outbound to our Snell server over the
//    same through ss-tunnel to ss-server aes-128-gcm;
//  - snell.reuse_conn_ratio: proxied connections per second (one small GET to nginx each) through
//    Snell v4 with reuse on over the same with reuse off (snell.reuse.server_accepts_per_1000:
//    the connections our server accepted per 1000 GETs with reuse on, the pool's misses);
//  - ssr.ratio_vs_sslocal: bulk TCP through ShadowsocksR (auth_aes128_sha1, aes-128-ctr, plain
//    obfs) to our server over ss-tunnel to ss-server aes-128-ctr;
//  - ssr.auth_chain_ratio_vs_rc4: auth_chain_a encoding and decoding over a bare loop of RC4 and
//    HMAC-MD5 over the same frame sizes.
//
// Usage: bench_ssr_snell --sink-port P --http-port P --ss-gcm P --ss-ctr P --bytes N --rounds N
//   --seconds S --bulk-seconds S --conns N

#include <openssl/hmac.h>
#include <signal.h>

#include <atomic>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/structure/value.h"
#include "protocol/shadowsocks/crypto/keystream.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocksr/protocol/protocol.h"
#include "protocol/snell/snell.h"
#include "support/outbound_relay.h"
#include "support/proxy_rates.h"
#include "support/threads.h"
#include "tests/support/ssr_server.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

Task<Result<net::ConnPtr>> dialLoopback(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kUseTuple);
  if (ec) co_return Fail(Error::New(ec.message()));
  s.set_option(asio::ip::tcp::no_delay(true));
  co_return net::ConnPtr(net::TcpConn::New(std::move(s)));
}

// Copies from one side to the other until it ends; then `end` ends the other side's direction.
template <class End>
Task<bool> pump(net::ConnPtr from, net::ConnPtr to, End end) {
  std::vector<std::byte> b(32 * 1024);
  for (;;) {
    auto n = co_await from->Read(b);
    if (!n) co_return co_await end(n.error());
    if (!co_await to->Write(std::span(b).first(*n))) co_return false;
  }
}

// A Snell server on the server helpers: each request is relayed to the loopback port it names;
// a reusable stream takes the next request once both directions ended with their empty chunks.
class SnellServer {
 public:
  SnellServer(Runtime& rt, std::string psk) : psk_(std::move(psk)), acc_(rt, [this](auto c) { return serve(c); }) {}
  uint16_t Port() const { return acc_.Port(); }
  // Connections accepted so far.
  long Accepted() const { return accepted_.load(); }

 private:
  Task<> serve(std::shared_ptr<asio::ip::tcp::socket> client) {
    ++accepted_;
    client->set_option(asio::ip::tcp::no_delay(true));
    net::ConnPtr raw = net::TcpConn::New(std::move(*client));
    auto psk = std::as_bytes(std::span(psk_));
    auto s = snell::ServerStreamConn(raw, {psk.begin(), psk.end()}, 4);
    while (co_await request(s)) {
    }
    (void)raw->Close();
  }

  static Task<bool> request(snell::SnellPtr s) {
    std::byte h[3];
    if (!co_await socks5::ReadFull(*s, h)) co_return false;
    std::vector<std::byte> id(static_cast<size_t>(uint8_t(h[2])));
    std::byte hl[1];
    if (!co_await socks5::ReadFull(*s, id) || !co_await socks5::ReadFull(*s, hl)) co_return false;
    std::vector<std::byte> host(static_cast<size_t>(uint8_t(hl[0])) + 2);
    if (!co_await socks5::ReadFull(*s, host)) co_return false;
    uint16_t port = uint16_t(uint8_t(host[host.size() - 2]) << 8 | uint8_t(host.back()));
    auto target = co_await dialLoopback(port);
    if (!target) co_return false;
    std::byte ok[1] = {std::byte{0}};
    if (!co_await s->Write(ok)) co_return false;
    using namespace asio::experimental::awaitable_operators;
    net::ConnPtr sc = s, tc = *target;
    auto upEnd = [tc](const Error& e) -> Task<bool> {
      // The client's empty chunk (or, without reuse, its half-close) ends its direction; the
      // target sees a half-close.
      bool clean = e.Is(shadowsocks::shadowaead::ErrZeroChunk()) || e.Is(net::ErrEOF());
      if (clean)
        (void)tc->CloseWrite();
      else
        (void)tc->Close();
      co_return clean;
    };
    auto downEnd = [sc](const Error& e) -> Task<bool> {
      if (!e.Is(net::ErrEOF())) co_return false;
      co_return bool(co_await sc->Write({}));
    };
    auto up = pump(sc, tc, upEnd);
    auto down = pump(tc, sc, downEnd);
    auto [u, d] = co_await (std::move(up) && std::move(down));
    (void)tc->Close();
    co_return u&& d&& h[1] == std::byte{snell::kCommandConnectV2};
  }

  std::string psk_;
  std::atomic<long> accepted_{0};
  LoopbackAcceptor acc_;  // last: it serves as soon as it is made
};

// A ShadowsocksR server of the test server's layers (obfs, stream cipher, protocol frames) that
// relays each stream to the loopback port it names.
class SSRServer {
 public:
  SSRServer(Runtime& rt, ssrtest::ServerConfig cfg)
      : cfg_(std::move(cfg)), keys_(ssrtest::keysOf(cfg_)), acc_(rt, [this](auto c) { return serve(c); }) {}
  uint16_t Port() const { return acc_.Port(); }

 private:
  Task<> serve(std::shared_ptr<asio::ip::tcp::socket> client) {
    client->set_option(asio::ip::tcp::no_delay(true));
    net::ConnPtr raw = net::TcpConn::New(std::move(*client));
    net::ConnPtr c = std::make_shared<ssrtest::ObfsServerConn>(raw, cfg_, keys_.key);
    c = keys_.cipher->StreamConn(c);
    ssr::tools::Bytes iv;
    if (auto* s = dynamic_cast<shadowsocks::shadowstream::Conn*>(c.get())) {
      auto v = co_await s->ObtainReadIV();
      if (!v) co_return (void) raw->Close();
      iv.assign(v->begin(), v->end());
    }
    if (auto codec = ssrtest::serverCodec(cfg_, keys_.key, iv)) {
      c = std::make_shared<ssr::protocol::Conn>(c, std::move(codec));
    }
    auto a = co_await socks5::ReadAddr0(*c);
    if (!a) co_return (void) raw->Close();
    auto target = co_await dialLoopback(a->Port());
    if (!target) co_return (void) raw->Close();
    co_await net::Relay(c, *target);
  }

  ssrtest::ServerConfig cfg_;
  ssrtest::Keys keys_;
  LoopbackAcceptor acc_;
};

Result<constant::ProxyPtr> proxy(const std::string& yaml) {
  auto entry = structure::FromYAML(yaml);
  if (!entry) return Fail(entry.error());
  return adapter::ParseProxy(*entry->If<structure::ValueMap>());
}

using Seconds = std::chrono::duration<double>;

// Payload bytes per second of auth_chain_a: the client's frames encoded and the server's decoded
// (the test server's codec makes and opens the other side, outside the clock), in writes of
// `piece` bytes. The frame payload sizes it used are appended to `sizes`.
double authChainRate(size_t total, size_t piece, std::vector<size_t>* sizes) {
  ssrtest::ServerConfig cfg;
  cfg.cipher = "aes-128-ctr";
  cfg.protocol = "auth_chain_a";
  auto keys = ssrtest::keysOf(cfg);
  ssr::tools::Bytes iv(16, std::byte{3});
  ssr::protocol::Base base{keys.key, 0, "", &ssr::tools::Entropy::System()};
  auto proto = *ssr::protocol::PickProtocol("auth_chain_a", base);
  auto client = proto->Stream(iv);
  auto server = ssrtest::serverCodec(cfg, keys.key, iv);
  std::vector<std::byte> data(piece, std::byte{7});
  ssr::tools::Bytes wire, plain, back;
  Seconds ours{};
  size_t done = 0;
  // The first write carries the address and the authentication: outside the figure.
  auto addr = socks5::ParseAddr("127.0.0.1:80");
  (void)client->Encode(wire, addr.Bytes());
  (void)server->Decode(plain, wire);
  while (done < total) {
    wire.clear();
    plain.clear();
    back.clear();
    auto t0 = std::chrono::steady_clock::now();
    if (!client->Encode(wire, data)) std::abort();
    ours += std::chrono::steady_clock::now() - t0;
    if (!server->Decode(plain, wire) || plain.size() != piece) std::abort();
    wire.clear();
    if (!server->Encode(wire, data)) std::abort();
    t0 = std::chrono::steady_clock::now();
    auto used = client->Decode(back, wire);
    ours += std::chrono::steady_clock::now() - t0;
    if (!used || *used != wire.size() || back.size() != piece) std::abort();
    done += piece;
  }
  // auth_chain cuts a write into frames of at most 2800 bytes.
  for (size_t at = 0; at < piece; at += 2800) sizes->push_back(std::min<size_t>(2800, piece - at));
  return double(done) / ours.count();
}

// The same frame payloads through a bare loop: RC4 over the payload and HMAC-MD5 over the frame
// (length, payload and MAC input as auth_chain has them), once for each direction.
double rc4HmacRate(size_t total, const std::vector<size_t>& sizes) {
  auto rc4 = *shadowsocks::crypto::NewRC4(std::vector<std::byte>(16, std::byte{9}));
  unsigned char key[20] = {1};
  std::vector<std::byte> frame(2 + 2800 + 2);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen;
  size_t done = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (done < total) {
    for (size_t p : sizes) {
      for (int dir = 0; dir < 2; ++dir) {
        rc4->XOR(frame.data() + 2, frame.data() + 2, p);
        HMAC(EVP_md5(), key, sizeof key, reinterpret_cast<const unsigned char*>(frame.data()), p + 2, mac, &macLen);
        frame[0] = std::byte(mac[0]);
      }
      done += p;
    }
  }
  return double(done) / Seconds(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  auto [bytes, rounds, seconds, bulkSeconds, conns] = ParseArgs(argc, argv, "ssr_snell");
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  int sinkFd = listenOn(port("sink-port"));
  std::thread(countingSink, sinkFd).detach();
  gNames[port("ss-gcm")] = "ss-tunnel aes-128-gcm";
  gNames[port("ss-ctr")] = "ss-tunnel aes-128-ctr";
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);

  RunFunc bulk = [&](uint16_t p) { return bulkRate(p, bytes, 1, bulkSeconds); };
  RunFunc warm = [&](uint16_t p) { return bulkRate(p, bytes / 16, 1, 2); };

  // Snell v4: bulk against ss-tunnel aes-128-gcm; connection rate with reuse on over off.
  SnellServer snellServer(rt, "bench psk");
  auto snellEntry = [&](bool reuse) {
    return proxy(
        fmt::format("{{name: snell, type: snell, server: 127.0.0.1, port: {}, psk: 'bench psk', version: 4, "
                    "reuse: {}}}",
                    snellServer.Port(), reuse));
  };
  auto plain = snellEntry(false), reused = snellEntry(true);
  if (plain && reused) {
    OutboundRelay ours(rt, port("sink-port"), *plain);
    gNames[ours.Port()] = "our Snell v4";
    auto m = alternate({ours.Port(), port("ss-gcm")}, rounds, bulk, warm);
    figure("snell.gbps_1", m[0], "%.2f");
    figure("ss-tunnel.aes-128-gcm.gbps_1", m[1], "%.2f");
    figure("snell.ratio_vs_sslocal", m[0] / m[1]);

    OutboundRelay off(rt, port("http-port"), *plain), on(rt, port("http-port"), *reused);
    if (!getOnce(off.Port()) || !getOnce(on.Port())) {
      missing("snell.reuse_conn_ratio", "a GET through Snell failed (a dial error, if any, is printed above)");
    } else {
      int failed = 0;
      long reuseAccepts = 0;
      double reuseGets = 0;
      RunFunc rate = [&](uint16_t p) {
        long a0 = snellServer.Accepted();
        auto t0 = std::chrono::steady_clock::now();
        double r = connRate(p, seconds, conns, &failed);
        if (p == on.Port()) {
          reuseAccepts += snellServer.Accepted() - a0;
          reuseGets += r * Seconds(std::chrono::steady_clock::now() - t0).count();
        }
        return r;
      };
      RunFunc warmRate = [&](uint16_t p) { return connRate(p, 1, conns, &failed); };
      auto c = alternate({on.Port(), off.Port()}, rounds, rate, warmRate);
      if (failed) std::fprintf(stderr, "ssr_snell: %d proxied GETs failed\n", failed);
      figure("snell.reuse.conn_per_second", c[0], "%.0f");
      figure("snell.conn_per_second", c[1], "%.0f");
      figure("snell.reuse_conn_ratio", c[1] > 0 ? c[0] / c[1] : 0);
      figure("snell.reuse.server_accepts_per_1000", reuseGets > 0 ? 1000 * double(reuseAccepts) / reuseGets : 0,
             "%.1f");
    }
  } else {
    auto why = (plain ? reused : plain).error().Message();
    missing("snell.ratio_vs_sslocal", why);
    missing("snell.reuse_conn_ratio", why);
  }

  // ShadowsocksR: bulk against ss-tunnel aes-128-ctr.
  ssrtest::ServerConfig cfg;
  cfg.cipher = "aes-128-ctr";
  cfg.password = "bench password";
  cfg.protocol = "auth_aes128_sha1";
  SSRServer ssrServer(rt, cfg);
  auto ssr =
      proxy(fmt::format("{{name: ssr, type: ssr, server: 127.0.0.1, port: {}, cipher: aes-128-ctr, "
                        "password: '{}', obfs: plain, protocol: auth_aes128_sha1}}",
                        ssrServer.Port(), cfg.password));
  if (ssr) {
    OutboundRelay ours(rt, port("sink-port"), *ssr);
    gNames[ours.Port()] = "our ShadowsocksR";
    auto m = alternate({ours.Port(), port("ss-ctr")}, rounds, bulk, warm);
    figure("ssr.gbps_1", m[0], "%.2f");
    figure("ss-tunnel.aes-128-ctr.gbps_1", m[1], "%.2f");
    figure("ssr.ratio_vs_sslocal", m[0] / m[1]);
  } else {
    missing("ssr.ratio_vs_sslocal", ssr.error().Message());
  }

  // auth_chain_a framing over the bare loop, in 16 KiB writes.
  std::vector<double> ours, bare;
  for (int i = 0; i < rounds; ++i) {
    std::vector<size_t> sizes;
    ours.push_back(authChainRate(bytes / 4, 16384, &sizes));
    bare.push_back(rc4HmacRate(bytes / 4, sizes));
  }
  figure("ssr.auth_chain.gbps", median(ours) * 8 / 1e9, "%.2f");
  figure("ssr.rc4_hmac_loop.gbps", median(bare) * 8 / 1e9, "%.2f");
  figure("ssr.auth_chain_ratio_vs_rc4", median(ours) / median(bare));
  std::_Exit(0);
}
