/*
 * Finds a flow's entry by its key and then works on the maps inside it, so local sockets and locks
 * can be stored only while the flow exists. GetOrCreate is the only method that adds entries, and
 * Delete removes one together with its sender and both maps. Nothing here closes a connection,
 * which is why handleUDPToLocal walks RangeForLocalConn before it calls Delete.
 */
#include "tunnel/udp_nat.h"

namespace vantorel::tunnel {

// The returned shared_ptr keeps the entry usable even if another thread deletes the flow
// meanwhile.
std::shared_ptr<FlowTable::entry> FlowTable::get(const std::string& key) const {
  auto [e, ok] = flows_.Load(key);
  return ok ? e : nullptr;
}

std::pair<constant::PacketSenderPtr, bool> FlowTable::GetOrCreate(
    const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) {
  auto [e, loaded] = flows_.LoadOrStoreFn(key, [&] {
    auto made = std::make_shared<entry>();
    made->sender = maker();
    return made;
  });
  return {e->sender, loaded};
}

void FlowTable::Delete(const std::string& key) { flows_.LoadAndDelete(key); }

bool FlowTable::AddForLocalConn(const std::string& key, const std::string& lAddr, net::PacketConnPtr conn) {
  auto e = get(key);
  if (!e) return false;
  auto [cur, loaded] = e->localConns.LoadOrStore(lAddr, std::move(conn));
  // True only if conn was stored; a socket already held for lAddr stays in place.
  return !loaded;
}

net::PacketConnPtr FlowTable::GetForLocalConn(const std::string& key, const std::string& lAddr) {
  auto e = get(key);
  if (!e) return nullptr;
  auto [c, ok] = e->localConns.Load(lAddr);
  return ok ? c : nullptr;
}

void FlowTable::DeleteForLocalConn(const std::string& key, const std::string& lAddr) {
  if (auto e = get(key)) e->localConns.LoadAndDelete(lAddr);
}

void FlowTable::DeleteLockForLocalConn(const std::string& key, const std::string& lAddr) {
  if (auto e = get(key)) e->localLocks.LoadAndDelete(lAddr);
}

std::pair<std::shared_ptr<constant::LocalConnCond>, bool> FlowTable::GetOrCreateLockForLocalConn(
    const std::string& key, const std::string& lAddr) {
  auto e = get(key);
  // A null lock tells the caller that the flow is gone.
  if (!e) return {nullptr, false};
  return e->localLocks.LoadOrStoreFn(lAddr, [] { return std::make_shared<constant::LocalConnCond>(); });
}

void FlowTable::RangeForLocalConn(const std::string& key,
                                  const std::function<bool(const std::string&, const net::PacketConnPtr&)>& fn) {
  auto e = get(key);
  if (!e) return;
  e->localConns.Range([&](const std::string& k, const net::PacketConnPtr& c) { return fn(k, c); });
}

}  // namespace vantorel::tunnel
