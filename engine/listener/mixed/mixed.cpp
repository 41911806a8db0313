#include "listener/mixed/mixed.h"

#include "common/net/buffered_conn.h"
#include "frame/frame.h"
#include "listener/http/http.h"
#include "listener/socks/socks.h"

namespace vantorel::listener::mixed {

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                          vantorel::inbound::Additions additions) {
  auto l = AuthListener::Start(cfg, std::move(tunnel), std::move(additions), kDefaultInName, &HandleConn);
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>();
  out->l_ = std::move(*l);
  return out;
}

Task<> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                  vantorel::inbound::Additions additions) {
  (void)frame::SetHeaderDeadline(*conn);
  auto bconn = net::NewBufferedConn(std::move(conn));
  auto head = co_await bconn->Peek(1);
  if (head.data.empty()) {
    (void)bconn->Close();
    co_return;
  }
  switch (static_cast<uint8_t>(head.data[0])) {
    case 4:
      co_await socks::HandleSocks4(std::move(bconn), std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(std::move(bconn), std::move(tunnel), std::move(store), std::move(additions));
      break;
    default: co_await http::HandleConn(std::move(bconn), std::move(tunnel), std::move(store), std::move(additions));
  }
}

}  // namespace vantorel::listener::mixed
