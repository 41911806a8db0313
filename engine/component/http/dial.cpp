/*
 * Opens TCP connections for requests, trying an installable dial function first and a direct dial
 * second. The function is process-wide state behind a mutex; DialRequestConn copies it for each
 * call and falls back to DialDirect when none is set or it fails. DialDirect turns the address
 * into a list of endpoints and connects to them in turn until one accepts.
 */
#include "component/http/dial.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/netip.h"

namespace vantorel::http {

namespace {

std::mutex innerMu;
InnerDialFunc innerDial;  // guarded by innerMu

// Returns a copy, so the lock is not held while a dial is suspended and SetInnerDial can replace
// the function meanwhile.
InnerDialFunc currentInner() {
  std::lock_guard lk(innerMu);
  return innerDial;
}

}  // namespace

void SetInnerDial(InnerDialFunc fn) {
  std::lock_guard lk(innerMu);
  innerDial = std::move(fn);
}

Task<Result<net::ConnPtr>> DialRequestConn(const Context& ctx, std::string address, std::string specialProxy) {
  if (auto inner = currentInner()) {
    auto c = co_await inner(ctx, address, specialProxy);
    if (c) co_return c;
  }
  // An error from the inner dial is dropped; the caller sees only the outcome of the direct one.
  co_return co_await DialDirect(ctx, std::move(address));
}

Task<Result<net::ConnPtr>> DialDirect(const Context& ctx, std::string address) {
  std::string err;
  auto hp = SplitHostPort(address, &err);
  if (!hp) co_return Fail(Errorf("dial tcp %s: %s", address, err));
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  error_code pec;
  auto ip = asio::ip::make_address(hp->host, pec);
  unsigned port = 0;
  // The five-digit cap keeps stoul from throwing; 70000 still passes here and is stopped by the
  // 65535 check below.
  bool numeric = !hp->port.empty() && hp->port.size() <= 5 &&
                 std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) port = unsigned(std::stoul(hp->port));
  if (!pec && numeric && port <= 65535) {
    endpoints.emplace_back(ip, uint16_t(port));
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await Await(ctx, [&](auto tok) {
      return resolver.async_resolve(hp->host, hp->port, asio::ip::resolver_base::numeric_service, tok);
    });
    if (rec) co_return Fail(Errorf("dial tcp %s: %s", address, ContextError(ctx, rec)));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Reported when resolving gave no endpoints; otherwise the latest connect error replaces it.
  error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    asio::ip::tcp::socket sock(ex);
    auto [ec] = co_await Await(ctx, [&](auto tok) { return sock.async_connect(ep, tok); });
    if (!ec) {
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return net::ConnPtr(net::TcpConn::New(std::move(sock)));
    }
    last = ec;
    if (ctx.Done()) break;
  }
  co_return Fail(Errorf("dial tcp %s: %s", address, ContextError(ctx, last)));
}

}  // namespace vantorel::http
