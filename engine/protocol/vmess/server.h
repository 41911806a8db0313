#pragma once
// The server side of VMess: authenticates a request (AEAD auth id, or the legacy table of
// time-keyed HMACs), parses its header and hands a stream connection, a packet connection or a
// mux session to the inbound's handler. The response header leaves with the first response write.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "protocol/vmess/client.h"
#include "transport/mux/server.h"

namespace vantorel::vmess {

struct ServiceOptions {
  // The time source of every time stamp; the engine clock (ntp::Now) when empty.
  ClockFunc now;
  // Header protection (on by default): the first read alone must hold the minimum header.
  bool disableHeaderProtection = false;
};

// Authentication ids seen in the last 120 seconds (at least), in two buckets of 120 seconds.
class ReplayFilter {
 public:
  // False when id was seen within the window; otherwise remembers it.
  bool Check(std::span<const std::byte, 16> id, int64_t now);

 private:
  std::mutex mu_;
  int64_t start_ = 0;
  std::unordered_set<std::string> cur_, prev_;
};

class VmessService : public std::enable_shared_from_this<VmessService> {
 public:
  // The handler must outlive the service and the connections it was given.
  static std::shared_ptr<VmessService> New(mux::ServerHandler* handler, ServiceOptions o = {});
  ~VmessService();

  // Replaces every user at once (three lists of one length) and builds the legacy table for now.
  Result<void> UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                           const std::vector<int>& alterIds);
  // With legacy users, rebuilds their table every 10 seconds on ex until Close.
  void Start(asio::any_io_executor ex);
  void Close();
  // One refresh of the legacy table for the present second (what the task runs).
  void RefreshLegacy();

  // Serves one accepted connection; an error leaves `conn` for the caller to close. The user's
  // name reaches the handler in the context's additions.
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr source);

  struct User {
    std::string name;
    Bytes16 cmdKey{}, authKey{};
    std::vector<Bytes16> alterIds;  // the legacy alternative ids
  };
  struct Legacy {
    size_t user = 0;
    int64_t second = 0;
  };
  struct LegacyTable {
    std::unordered_map<std::string, Legacy> byAuth;  // 16-byte HMAC -> user and second
    std::vector<int64_t> lastRefresh;                // per user
  };

 private:
  VmessService(mux::ServerHandler* handler, ServiceOptions o);
  int64_t now() const;

  mux::ServerHandler* handler_;
  ServiceOptions o_;
  mutable std::mutex mu_;  // guards the two table references
  std::shared_ptr<const std::vector<User>> users_;
  std::shared_ptr<const LegacyTable> legacy_;
  std::mutex refreshMu_;  // one refresh at a time
  ReplayFilter replay_;
  struct Ticker;
  std::shared_ptr<Ticker> ticker_;
  std::once_flag warned_;
};

}  // namespace vantorel::vmess
