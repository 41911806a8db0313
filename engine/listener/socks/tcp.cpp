#include <array>
#include <functional>
#include <memory>

#include "frame/frame.h"
#include "inbound/inbound.h"
#include "listener/socks/association.h"
#include "listener/socks/socks.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace vantorel::listener::socks {

namespace {

// Empty when there is no store or no authenticator. The handlers test for that later to decide
// whether the user name in the request was verified.
socks5::VerifyFunc verifierOf(const auth::AuthStorePtr& store) {
  auto a = store ? store->Authenticator() : nullptr;
  if (!a) return nullptr;
  return [a](std::string_view user, std::string_view pass) { return a->Verify(user, pass); };
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                          vantorel::inbound::Additions additions) {
  auto l = AuthListener::Start(cfg, std::move(tunnel), std::move(additions), kDefaultInName, &HandleSocks);
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>();
  out->l_ = std::move(*l);
  return out;
}

Task<> HandleSocks(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                   vantorel::inbound::Additions additions) {
  (void)frame::SetHeaderDeadline(*conn);
  auto bconn = net::NewBufferedConn(std::move(conn));
  auto head = co_await bconn->Peek(1);
  if (head.data.empty()) {
    (void)bconn->Close();
    co_return;
  }
  switch (static_cast<uint8_t>(head.data[0])) {
    case socks4::kVersion:
      co_await HandleSocks4(std::move(bconn), std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5: co_await HandleSocks5(std::move(bconn), std::move(tunnel), std::move(store), std::move(additions)); break;
    default: (void)bconn->Close();
  }
}

Task<> HandleSocks4(net::BufferedConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                    vantorel::inbound::Additions additions) {
  auto verify = verifierOf(store);
  auto req = co_await socks4::ServerHandshake(*conn, verify);
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  auto addr = socks5::ParseAddr(req->addr);
  if (!addr) {
    (void)conn->Close();
    co_return;
  }
  (void)frame::ClearHeaderDeadline(*conn);
  // The user id is the in-user, checked or not: without users every id is granted.
  additions.push_back(vantorel::inbound::WithInUser(req->user));
  auto [c, m] = vantorel::inbound::NewSocket(addr.Bytes(), conn, constant::Type::SOCKS4, additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(m));
}

Task<> HandleSocks5(net::BufferedConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                    vantorel::inbound::Additions additions) {
  auto verify = verifierOf(store);
  // The association is made before the reply, so that the client's first datagram finds it, and
  // lives as long as this connection: what the client sends here is discarded.
  std::unique_ptr<AssociationGuard> guard;
  std::function<void(const socks5::ServerRequest&)> associate = [&](const socks5::ServerRequest& r) {
    if (r.command != socks5::Command::UDPAssociate) return;
    guard = AddAssociation(conn->LocalAddr().ap.port, conn->RemoteAddr().ap.addr);
  };
  auto req = co_await socks5::ServerHandshake(*conn, verify, associate);
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  (void)frame::ClearHeaderDeadline(*conn);
  if (req->command == socks5::Command::UDPAssociate) {
    std::array<std::byte, 512> sink;
    for (;;) {
      auto r = co_await conn->Read(sink);
      if (!r) break;
    }
    (void)conn->Close();
    co_return;
  }
  // Empty without authentication; a client that insisted on a user name against a listener
  // without users is recorded under it.
  additions.push_back(vantorel::inbound::WithInUser(req->user));
  auto [c, m] = vantorel::inbound::NewSocket(req->addr.Bytes(), conn, constant::Type::SOCKS5, additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(m));
}

}  // namespace vantorel::listener::socks
