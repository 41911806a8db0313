/*
 * Sends TCP and UDP dials down one path: pick or make a client, run the operation on it, and try
 * once more on a fresh client if the stream limit refused it. A client made for a dial that then
 * fails is dropped again. Each list has its own mutex, which is not held while a client is made,
 * dialled or closed, so a slow dial does not block other choices.
 */
#include "protocol/tuic/pool_client.h"

#include "common/net/packet.h"
#include "common/net/wrappers.h"

namespace vantorel::tuic {

PoolClient::PoolClient(NewClientFunc newClient, std::function<VisitTime()> now)
    : newClientFn_(std::move(newClient)), now_(std::move(now)) {
  if (!now_) now_ = [] { return VisitClock::now(); };
}

PoolClient::~PoolClient() = default;

std::vector<ClientPtr> PoolClient::Clients(bool udp) {
  auto& l = listOf(udp);
  std::lock_guard g(l.mu);
  return l.clients;
}

std::pair<ClientPtr, bool> PoolClient::getClient(bool udp) {
  auto& l = listOf(udp);
  const auto now = now_();
  ClientPtr chosen;
  std::vector<ClientPtr> retired;
  {
    std::lock_guard g(l.mu);
    std::erase(l.clients, nullptr);
    // New clients go in at the front and the comparison is strict, so a tie keeps the newest: open
    // counts of 2, 2 and 5 choose the first.
    for (const auto& c : l.clients) {
      if (!chosen || c->OpenStreams() < chosen->OpenStreams()) chosen = c;
    }
    std::erase_if(l.clients, [&](const ClientPtr& c) {
      // The chosen client stays however long it was idle, and so does one idle for exactly 1800
      // seconds.
      if (c == chosen || c->OpenStreams() != 0 || now - c->LastVisited() <= kIdleRetire) return false;
      retired.push_back(c);
      return true;
    });
  }
  // Closed outside the lock: the last release ends the client.
  for (auto& c : retired) c->Close();
  retired.clear();
  if (!chosen) return {newClient(udp), true};
  chosen->SetLastVisited(now);
  return {chosen, false};
}

ClientPtr PoolClient::newClient(bool udp) {
  auto c = newClientFn_(udp);
  c->SetLastVisited(now_());
  auto& l = listOf(udp);
  std::lock_guard g(l.mu);
  l.clients.insert(l.clients.begin(), c);
  return c;
}

void PoolClient::dropClient(bool udp, const ClientPtr& c) {
  {
    auto& l = listOf(udp);
    std::lock_guard g(l.mu);
    std::erase(l.clients, c);
  }
  c->Close();
}

template <class T>
Task<Result<T>> PoolClient::dial(bool udp, const std::function<Task<Result<T>>(Client&)>& op) {
  auto [c, made] = getClient(udp);
  auto r = co_await op(*c);
  // An older client at its limit stays in the list, since its streams still run; only one made for
  // this dial is dropped before the retry.
  if (!r && r.error().Is(ErrTooManyOpenStreams())) {
    if (made) dropClient(udp, c);
    c = newClient(udp);
    made = true;
    r = co_await op(*c);
  }
  if (!r && made) dropClient(udp, c);
  co_return r;
}

Task<Result<net::ConnPtr>> PoolClient::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto self = shared_from_this();
  const std::function<Task<Result<net::ConnPtr>>(Client&)> op = [&](Client& c) { return c.DialContext(ctx, metadata); };
  auto conn = co_await dial(false, op);
  if (!conn) co_return Fail(conn.error());
  co_return net::NewRefConn(std::move(*conn), self);
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacket(const Context& ctx, const constant::Metadata& metadata) {
  auto self = shared_from_this();
  const std::function<Task<Result<net::PacketConnPtr>>(Client&)> op = [&](Client& c) {
    return c.ListenPacket(ctx, metadata);
  };
  auto pc = co_await dial(true, op);
  if (!pc) co_return Fail(pc.error());
  co_return net::NewRefPacketConn(std::move(*pc), self);
}

}  // namespace vantorel::tuic
