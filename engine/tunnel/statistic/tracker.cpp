/*
 * Puts a counting layer around a connection. A maker gathers the info, builds the tracker, pushes
 * the starting amounts and files it with the manager; from then on reads and writes pass through
 * to the connection and their sizes go to the tracker's info and, when pushing is on, to the
 * manager. Closing takes the tracker out of the table first and then ends the connection, once
 * only. The manager is held by plain pointer and must outlive its trackers.
 */
#include "tunnel/statistic/tracker.h"

#include <boost/json/array.hpp>

#include "common/text/strings.h"
#include "tunnel/statistic/manager.h"

namespace vantorel::statistic {
namespace {

// An empty chain becomes null rather than an empty array.
boost::json::value chainJSON(const constant::Chain& c) {
  if (c.empty()) return nullptr;
  boost::json::array a;
  a.reserve(c.size());
  for (const auto& s : c) a.emplace_back(s);
  return a;
}

// Steps 1-3 of making a tracker, shared by both kinds.
template <class C>
TrackerInfoPtr newInfo(const C& conn, constant::MetadataPtr& metadata, const constant::Rule* rule, int64_t uploadTotal,
                       int64_t downloadTotal) {
  // The pointer is taken by reference, so a null one is replaced for the caller too. Otherwise the
  // caller's own object is shared, and the next line writes into it.
  if (!metadata) metadata = std::make_shared<constant::Metadata>();
  metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Metadata = metadata;
  info->Start = std::chrono::system_clock::now();
  // The chains are taken once, here; later changes to the connection's chain do not reach the
  // info.
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  // Stored as given, negative values included; pushInitial does the filtering for the manager.
  info->UploadTotal.Store(uploadTotal);
  info->DownloadTotal.Store(downloadTotal);
  // Without a rule both texts stay empty. With one, its texts are stored and the info keeps no
  // pointer to it.
  if (rule) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

// Gives the manager only positive amounts: 120 up and -5 down push 120 and nothing.
void pushInitial(Manager& m, bool push, int64_t uploadTotal, int64_t downloadTotal) {
  if (!push) return;
  if (uploadTotal > 0) m.PushUploaded(uploadTotal);
  if (downloadTotal > 0) m.PushDownloaded(downloadTotal);
}

}  // namespace

// The order of insertion is the order of the output. The counters are read one after the other, so
// under traffic upload and download may belong to slightly different moments.
boost::json::object TrackerInfo::MarshalJSON() const {
  boost::json::object o;
  o["id"] = utils::UUIDString(UUID);
  if (Metadata) {
    o["metadata"] = Metadata->MarshalJSON();
  } else {
    o["metadata"] = nullptr;
  }
  o["upload"] = UploadTotal.Load();
  o["download"] = DownloadTotal.Load();
  o["start"] = text::FormatRFC3339Nano(Start);
  o["chains"] = chainJSON(Chain);
  o["providerChains"] = chainJSON(ProviderChain);
  o["rule"] = Rule;
  o["rulePayload"] = RulePayload;
  return o;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const TrackerInfo& info) {
  jv = info.MarshalJSON();
}

// ---- TCPTracker ----

TCPTracker::TCPTracker(constant::ConnPtr conn, TrackerInfoPtr info, Manager& manager, bool pushToManager)
    : ForwardConn(std::move(conn)),
      info_(std::move(info)),
      manager_(&manager),
      pushToManager_(pushToManager),
      id_(utils::UUIDString(info_->UUID)) {}

// Const because the counting functions handed out by UnwrapReader need it; what changes lies
// behind the two pointers.
void TCPTracker::countDownload(size_t n) const {
  auto v = static_cast<int64_t>(n);
  if (pushToManager_) manager_->PushDownloaded(v);
  info_->DownloadTotal.Add(v);
}

void TCPTracker::countUpload(size_t n) const {
  auto v = static_cast<int64_t>(n);
  if (pushToManager_) manager_->PushUploaded(v);
  info_->UploadTotal.Add(v);
}

Result<void> TCPTracker::Close() {
  // The exchange lets exactly one caller through, on whatever thread. A later one gets success at
  // once, perhaps before the first has finished closing.
  if (closed_.exchange(true)) return {};
  // Leaving may drop the last reference to this tracker: only locals are used after it.
  auto conn = conn_;
  manager_->Leave(*this);
  return conn->Close();
}

// Shares the flag with Close, so whichever comes first decides how the connection ends and the
// other does nothing.
Result<void> TCPTracker::Abort() {
  if (closed_.exchange(true)) return {};
  auto conn = conn_;
  manager_->Leave(*this);
  return conn->Abort();
}

// The count follows the wait, so the tracker must stay alive until the read has finished.
Task<Result<size_t>> TCPTracker::Read(std::span<std::byte> b) {
  auto r = co_await conn_->Read(b);
  if (r) countDownload(*r);
  co_return r;
}

Task<Result<size_t>> TCPTracker::Write(std::span<const std::byte> b) {
  auto r = co_await conn_->Write(b);
  // Counts the size reported by the connection, not the size of the span.
  if (r) countUpload(*r);
  co_return r;
}

Task<Result<void>> TCPTracker::ReadBuffer(buf::Buffer& b) {
  size_t before = b.Len();
  auto r = co_await conn_->ReadBuffer(b);
  // Goes by the buffer's growth, not by the result, so bytes that arrived before an error still
  // count. From 4 to 64 bytes counts 60.
  if (b.Len() > before) countDownload(b.Len() - before);
  co_return r;
}

Task<Result<void>> TCPTracker::WriteBuffer(buf::Buffer b) {
  // Taken before the buffer is moved away, after which its length can no longer be relied on.
  size_t n = b.Len();
  auto r = co_await conn_->WriteBuffer(std::move(b));
  // Bytes of a failed write are not counted: they may never have left.
  if (r) countUpload(n);
  co_return r;
}

// Lets a relay copy beneath the tracker and still report the bytes. The function holds a bare
// pointer to the tracker, so it must not be called once the tracker is gone.
net::CountFunc TCPTracker::UnwrapReader() const {
  return [this](size_t n) { countDownload(n); };
}

// Bound to the tracker's lifetime in the same way as the reader's function.
net::CountFunc TCPTracker::UnwrapWriter() const {
  return [this](size_t n) { countUpload(n); };
}

// ---- UDPTracker ----

UDPTracker::UDPTracker(constant::PacketConnPtr conn, TrackerInfoPtr info, Manager& manager, bool pushToManager)
    : conn_(std::move(conn)),
      info_(std::move(info)),
      manager_(&manager),
      pushToManager_(pushToManager),
      id_(utils::UUIDString(info_->UUID)) {}

void UDPTracker::countDownload(size_t n) const {
  auto v = static_cast<int64_t>(n);
  if (pushToManager_) manager_->PushDownloaded(v);
  info_->DownloadTotal.Add(v);
}

void UDPTracker::countUpload(size_t n) const {
  auto v = static_cast<int64_t>(n);
  if (pushToManager_) manager_->PushUploaded(v);
  info_->UploadTotal.Add(v);
}

// Works like the TCP close: first caller only, out of the table, then the connection.
Result<void> UDPTracker::Close() {
  if (closed_.exchange(true)) return {};
  // Leaving may drop the last reference to this tracker: only locals are used after it.
  auto conn = conn_;
  manager_->Leave(*this);
  return conn->Close();
}

Task<Result<std::pair<size_t, NetAddr>>> UDPTracker::ReadFrom(std::span<std::byte> b) {
  auto r = co_await conn_->ReadFrom(b);
  // The pair's first part is the payload size; the sender's address adds nothing.
  if (r) countDownload(r->first);
  co_return r;
}

Task<Result<size_t>> UDPTracker::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  auto r = co_await conn_->WriteTo(b, to);
  if (r) countUpload(*r);
  co_return r;
}

Task<Result<net::Packet>> UDPTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  if (r) countDownload(r->data.Len());
  co_return r;
}

Task<Result<void>> UDPTracker::WritePacket(buf::Buffer b, const NetAddr& to) {
  // Read before the move, as in WriteBuffer.
  size_t n = b.Len();
  auto r = co_await conn_->WritePacket(std::move(b), to);
  if (r) countUpload(n);
  co_return r;
}

// ---- makers ----

std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager) {
  // Has to come before conn is moved into the tracker, since it reads the destination and chains
  // from it; conn must not be null.
  auto info = newInfo(*conn, metadata, rule, uploadTotal, downloadTotal);
  auto t = std::make_shared<TCPTracker>(std::move(conn), std::move(info), manager, pushToManager);
  // Comes before Join, so the join hook already finds the starting amounts in the manager's
  // totals.
  pushInitial(manager, pushToManager, uploadTotal, downloadTotal);
  manager.Join(t);
  return t;
}

std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  auto info = newInfo(*conn, metadata, rule, uploadTotal, downloadTotal);
  auto t = std::make_shared<UDPTracker>(std::move(conn), std::move(info), manager, pushToManager);
  pushInitial(manager, pushToManager, uploadTotal, downloadTotal);
  // From here the tracker can be found, and closed, by others, even before the caller receives it.
  manager.Join(t);
  return t;
}

}  // namespace vantorel::statistic
