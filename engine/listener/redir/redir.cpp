#include "listener/redir/redir.h"

#include "component/keepalive/keepalive.h"
#include "inbound/inbound.h"

namespace vantorel::listener::redir {

namespace {

Task<> handleRedir(net::ConnPtr conn, constant::TunnelPtr tunnel,
                   std::shared_ptr<const vantorel::inbound::Additions> adds) {
  auto target = OriginalDestination(*conn);
  // Without a redirect the system may report the listener's own address; that is no target.
  auto local = conn->LocalAddr().ap;
  if (!target || (target->IP().Unmap() == local.addr.Unmap() && target->Port() == local.port)) {
    (void)conn->Close();
    co_return;
  }
  keepalive::TCPKeepAlive(*conn);
  auto [c, m] = vantorel::inbound::NewSocket(target->Bytes(), conn, constant::Type::REDIR, *adds);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(m));
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const std::string& addr, constant::TunnelPtr tunnel,
                                                vantorel::inbound::Additions additions) {
  if (additions.empty())
    additions = {vantorel::inbound::WithInName(kDefaultInName), vantorel::inbound::WithSpecialRules("")};
  auto acc = inbound::PlainListen(addr);
  if (!acc) return Fail(acc.error());
  auto adds = std::make_shared<const vantorel::inbound::Additions>(std::move(additions));
  auto l = std::make_shared<Listener>();
  l->addr_ = addr;
  l->acceptor_ = inbound::TCPAcceptor::Start(
      std::move(*acc), [tunnel, adds](net::ConnPtr c) { return handleRedir(std::move(c), tunnel, adds); },
      inbound::TCPAcceptor::Options{.listenKeepAlive = false});
  return l;
}

}  // namespace vantorel::listener::redir
