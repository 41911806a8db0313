#pragma once
// A DoQ server for tests, on the engine's QUIC server (no Debian package serves DoQ).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/keypair.h"
#include "component/tls/server.h"
#include "dns/client.h"
#include "dns/doq.h"
#include "tests/support/tunnel_doubles.h"

namespace vantorel::dns::doqtest {

using namespace std::chrono_literals;

// A DoQ server on our QUIC listener. Queries go to `upstream`, or, without one, get an A record
// of 10.9.9.9 for their question; what it does with an answer is set per test.
class DoQServer {
 public:
  enum class Mode {
    Forward,  // the answer in one write
    Split,    // the answer in two writes a moment apart: the client needs more than one read
    Short,    // one byte, then the end of the stream
  };

  DoQServer(ca::KeyPairPtr cert, dnsClientPtr upstream) : upstream_(std::move(upstream)) {
    auto tlsCfg = std::make_shared<tls::ServerConfig>();
    tlsCfg->Certificate = std::move(cert);
    tlsCfg->NextProtos = {"doq"};
    auto cfg = std::make_shared<quic::Config>();
    auto ln = loop_.Run([&]() -> Task<Result<quic::ListenerPtr>> {
      asio::ip::udp::socket s(co_await asio::this_coro::executor,
                              asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      co_return quic::Listen(net::UdpConn::New(std::move(s)), tlsCfg, cfg);
    });
    if (!ln) {
      err_ = ln.error().Message();
      return;
    }
    ln_ = *ln;
    Spawn(loop_.Executor(), [this]() -> Task<> { co_await acceptLoop(); });
  }
  ~DoQServer() {
    if (ln_) {
      loop_.Run([this]() -> Task<> {
        (void)ln_->Close();
        co_return;
      });
    }
  }
  const std::string& Err() const { return err_; }
  std::string Addr() const { return ln_->Addr().String(); }

  std::atomic<Mode> mode{Mode::Forward};
  // The next query's stream closes its connection with the no-error code instead of an answer.
  std::atomic<bool> closeOnNextQuery{false};
  std::atomic<int> conns{0}, queries{0}, nonZeroIDs{0};

  // The close codes clients sent, in the order the connections ended.
  std::vector<uint64_t> ClientCloseCodes() {
    std::lock_guard lk(closes_->mu);
    return closes_->codes;
  }
  // Waits (generously, 10 s) until n connections were closed by their clients, running the
  // clients' loop meanwhile (what ran there may still have something to do).
  std::vector<uint64_t> WaitForCloses(asio::io_context& clientLoop, size_t n) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (ClientCloseCodes().size() < n && std::chrono::steady_clock::now() < end) {
      if (clientLoop.run_for(10ms) == 0) std::this_thread::sleep_for(10ms);
      if (clientLoop.stopped()) clientLoop.restart();
    }
    return ClientCloseCodes();
  }

 private:
  struct CloseLog {
    std::mutex mu;
    std::vector<uint64_t> codes;
  };

  Task<> acceptLoop() {
    for (;;) {
      Context bg = Context::Background();
      auto c = co_await ln_->Accept(bg);
      if (!c) co_return;
      conns++;
      quic::ConnectionPtr conn = *c;
      Spawn(loop_.Executor(), [closes = closes_, conn]() -> Task<> { co_await watch(closes, conn); });
      Spawn(loop_.Executor(), [this, conn]() -> Task<> { co_await streams(conn); });
    }
  }

  // Holds what it records into: closing the listener wakes watchers while the server goes.
  static Task<> watch(std::shared_ptr<CloseLog> closes, quic::ConnectionPtr conn) {
    co_await conn->Ctx().Wait();
    auto err = conn->Ctx().Err();
    if (!err) co_return;
    if (const auto* app = err->As<quic::ApplicationError>(); app && app->Remote) {
      std::lock_guard lk(closes->mu);
      closes->codes.push_back(app->Code);
    }
  }

  Task<> streams(quic::ConnectionPtr conn) {
    for (;;) {
      Context bg = Context::Background();
      auto s = co_await conn->AcceptStream(bg);
      if (!s) co_return;
      quic::StreamPtr st = *s;
      Spawn(loop_.Executor(), [this, conn, st]() -> Task<> { co_await serve(conn, st); });
    }
  }

  Task<> serve(quic::ConnectionPtr conn, quic::StreamPtr st) {
    std::string peer = "client";
    auto q = co_await doqReadMsg(*st, peer);
    if (!q) {
      st->CancelWrite(1);
      co_return;
    }
    queries++;
    if (q->Hdr.Id != 0) nonZeroIDs++;
    if (closeOnNextQuery.exchange(false)) {
      (void)conn->CloseWithError(kDoQNoError, "");
      co_return;
    }
    Context bg = Context::Background();
    Result<Msg> a = Fail(Error::New("no answer"));
    if (upstream_) {
      a = co_await upstream_->ExchangeContext(bg, *q);
    } else {
      Msg m = *q;
      m.Hdr.Response = true;
      const uint8_t ip[] = {10, 9, 9, 9};
      if (!m.Questions.empty()) m.AddRR(m.Answer, std::string(m.NameOf(m.Questions[0])), TypeA, ClassINET, 60, ip);
      a = std::move(m);
    }
    std::vector<uint8_t> wire;
    if (!a || a->Pack(wire) != nullptr) {
      st->CancelWrite(1);
      co_return;
    }
    auto framed = doqFrame(wire);
    std::span<const uint8_t> out(*framed);
    switch (mode.load()) {
      case Mode::Forward: {
        auto all = std::as_bytes(out);
        (void)co_await st->Write(all);
        break;
      }
      case Mode::Split: {
        auto first = std::as_bytes(out.first(out.size() / 2)), rest = std::as_bytes(out.subspan(out.size() / 2));
        (void)co_await st->Write(first);
        co_await Sleep(100ms);
        (void)co_await st->Write(rest);
        break;
      }
      case Mode::Short: {
        auto one = std::as_bytes(out.first(1));
        (void)co_await st->Write(one);
        break;
      }
    }
    (void)st->CloseWrite();
  }

  testing::TestLoop loop_;
  dnsClientPtr upstream_;
  quic::ListenerPtr ln_;
  std::string err_;
  std::shared_ptr<CloseLog> closes_ = std::make_shared<CloseLog>();
};

}  // namespace vantorel::dns::doqtest
