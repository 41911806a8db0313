#pragma once
// Trackers: wrappers around the outbound connections of the tunnel (and the engine's own
// connections through the rules) that count the bytes passing through, carry a display record
// (TrackerInfo) and stay filed in the manager's connection table while they are open.
//
// Upload is what the engine writes towards the remote side, download what it reads from it.
// Counting is a few atomic additions, no lock and no allocation. The relay may step over a
// stream tracker to the inner connection (and its splice path) through UnwrapReader /
// UnwrapWriter; the counters it gets count exactly as Read / Write would.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "common/atomic/type.h"
#include "common/net/forward_conn.h"
#include "common/utils/uuid.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace vantorel::statistic {

class Manager;

// The display record of one tracked connection; shared between the tracker, the table and
// snapshots, whose JSON reads the live counters.
struct TrackerInfo {
  utils::UUID UUID{};
  constant::MetadataPtr Metadata;
  atomic::Int64 UploadTotal;
  atomic::Int64 DownloadTotal;
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;          // the outbound's chain when the tracker was made
  constant::Chain ProviderChain;  // the providers of that chain
  std::string Rule;               // text form of the matched rule's type; "" without a rule
  std::string RulePayload;

  // {"id", "metadata", "upload", "download", "start", "chains", "providerChains", "rule",
  //  "rulePayload"}; empty chains are null.
  boost::json::object MarshalJSON() const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const TrackerInfo& info);

// A tracked connection, as the table and the control interfaces see it.
class Tracker {
 public:
  virtual ~Tracker() = default;
  // The UUID's canonical text.
  virtual const std::string& ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  // Leaves the table and closes the inner connection, once: later calls do nothing.
  virtual Result<void> Close() = 0;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  // The inner connection's current chain (the info keeps the one at creation).
  virtual constant::Chain Chains() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;

  // The JSON form of a tracker: exactly its info's object.
  boost::json::object MarshalJSON() const { return Info()->MarshalJSON(); }
};
using TrackerPtr = std::shared_ptr<Tracker>;

// A stream connection with counting.
class TCPTracker final : public net::ForwardConn<constant::Conn, constant::Conn>, public Tracker {
 public:
  TCPTracker(constant::ConnPtr conn, TrackerInfoPtr info, Manager& manager, bool pushToManager);

  const std::string& ID() const override { return id_; }
  TrackerInfoPtr Info() const override { return info_; }
  Result<void> Close() override;
  Result<void> Abort() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // Reads and writes must be counted: a copy loop steps over through the counters.
  net::CountFunc UnwrapReader() const override;
  net::CountFunc UnwrapWriter() const override;
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }

  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 private:
  void countDownload(size_t n) const;
  void countUpload(size_t n) const;

  TrackerInfoPtr info_;
  Manager* manager_;
  bool pushToManager_;
  std::string id_;
  std::atomic<bool> closed_{false};
};

// A packet connection with counting.
class UDPTracker final : public constant::PacketConn, public Tracker {
 public:
  UDPTracker(constant::PacketConnPtr conn, TrackerInfoPtr info, Manager& manager, bool pushToManager);

  const std::string& ID() const override { return id_; }
  TrackerInfoPtr Info() const override { return info_; }
  Result<void> Close() override;

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override;
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return conn_.get(); }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override {
    return conn_->ResolveUDP(ctx, metadata);
  }

  void AppendToChains(const constant::ProxyAdapter& adapter) override { conn_->AppendToChains(adapter); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 private:
  void countDownload(size_t n) const;
  void countUpload(size_t n) const;

  constant::PacketConnPtr conn_;
  TrackerInfoPtr info_;
  Manager* manager_;
  bool pushToManager_;
  std::string id_;
  std::atomic<bool> closed_{false};
};

// Wraps conn in a tracker and joins it to manager (which calls the join hook before returning).
// uploadTotal / downloadTotal are bytes that passed before the tracker existed; with
// pushToManager they count into the manager's figures too (client traffic), otherwise only into
// the tracker's own. rule may be null. The metadata's remote destination is set from conn. The
// manager must outlive the tracker.
std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager);
std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

// Makes the proxy dialers file the engine's own connections in the shared table (counted per
// connection only, not into the manager's figures). Called once at start-up.
void InstallDialerTrackers();

}  // namespace vantorel::statistic
