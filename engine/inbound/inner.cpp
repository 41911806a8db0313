/*
 * Carries the engine's own streams into the tunnel over an in-memory pipe. New publishes the
 * tunnel atomically and installs a dialer that loads it afresh on each call; HandleTcp gives one
 * pipe end to the tunnel and returns the other.
 */
#include "inbound/inner.h"

#include <atomic>

#include "common/net/pipe.h"
#include "common/runtime.h"
#include "component/http/dial.h"

namespace vantorel::inbound::inner {

namespace {

std::atomic<constant::TunnelPtr>& stored() {
  static auto& t = *new std::atomic<constant::TunnelPtr>();  // in use up to the exit
  return t;
}

}  // namespace

const Error& ErrTunnelUninitialized() {
  static const Error& e = *new Error(Error::New("tunnel uninitialized"));
  return e;
}

void New(constant::TunnelPtr tunnel) {
  // Noted before the move, which leaves the pointer empty.
  bool set = tunnel != nullptr;
  stored().store(std::move(tunnel));
  if (!set) {
    vantorel::http::SetInnerDial(nullptr);
    return;
  }
  vantorel::http::SetInnerDial(
      [](const Context&, std::string address, std::string proxy) -> Task<Result<net::ConnPtr>> {
        auto ex = co_await asio::this_coro::executor;
        co_return HandleTcp(stored().load(), address, proxy, ex);
      });
}

constant::TunnelPtr Tunnel() { return stored().load(); }

Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, const std::string& address, const std::string& proxy,
                               asio::any_io_executor ex) {
  if (!tunnel) return Fail(ErrTunnelUninitialized());
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = kProcessName;
  if (!proxy.empty()) m->SpecialProxy = proxy;
  // A malformed address fails here, before a pipe or a coroutine exists.
  if (auto r = m->SetRemoteAddress(address); !r) return Fail(r.error());
  if (!ex) ex = Runtime::Default().Next();
  auto [near, far] = net::Pipe(ex);
  net::ConnPtr farConn = far;
  // The tunnel runs on its own; the captures keep it, the far end and the metadata alive after
  // this function returns.
  Spawn(ex, [tunnel, farConn, m]() { return tunnel->HandleTCPConn(farConn, m); });
  return net::ConnPtr(near);
}

}  // namespace vantorel::inbound::inner
