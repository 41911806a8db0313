#pragma once
// The UDP flow table: one entry per client address (the flow key) holding the flow's sender,
// and the per-destination sockets and locks of transparent-proxy listeners.

#include <memory>
#include <string>

#include "common/xsync/map.h"
#include "constant/local_conn_cond.h"
#include "constant/tunnel.h"

namespace vantorel::tunnel {

class FlowTable final : public constant::NatTable {
 public:
  bool AddForLocalConn(const std::string& key, const std::string& lAddr, net::PacketConnPtr conn) override;
  void Delete(const std::string& key) override;
  void DeleteForLocalConn(const std::string& key, const std::string& lAddr) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& lAddr) override;
  net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& lAddr) override;
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  std::pair<std::shared_ptr<constant::LocalConnCond>, bool> GetOrCreateLockForLocalConn(
      const std::string& key, const std::string& lAddr) override;
  void RangeForLocalConn(const std::string& key,
                         const std::function<bool(const std::string&, const net::PacketConnPtr&)>& fn) override;

  // The number of flows.
  int64_t Size() const { return flows_.Size(); }

 private:
  struct entry {
    constant::PacketSenderPtr sender;
    xsync::Map<std::string, net::PacketConnPtr> localConns;
    xsync::Map<std::string, std::shared_ptr<constant::LocalConnCond>> localLocks;
  };
  std::shared_ptr<entry> get(const std::string& key) const;

  xsync::Map<std::string, std::shared_ptr<entry>> flows_;
};

}  // namespace vantorel::tunnel
