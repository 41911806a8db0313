#pragma once
// The per-flow side of the UDP path: the flow's packet queue and sender, the address mappings
// that show replies as coming from the address the client used, and the reply path that follows
// the flow's most recent packet.

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/asio.h"
#include "common/atomic/shared_ptr.h"
#include "common/context.h"
#include "constant/adapters.h"
#include "constant/tunnel.h"
#include "tunnel/udp_queue.h"

namespace vantorel::tunnel {

inline constexpr size_t kFlowQueueSize = 128;
inline constexpr auto kUDPIdleTimeout = std::chrono::seconds(60);

// How long a flow waits without a packet sent or a reply received before it ends
// (kUDPIdleTimeout unless replaced; tests shorten it). Read whenever a deadline is set.
Clock::duration UDPIdleTimeout();
void SetUDPIdleTimeout(Clock::duration d);
// The idle time of the flow a packet belongs to: the listener's own when the packet carries a
// shorter one, else UDPIdleTimeout().
Clock::duration FlowIdleTimeout(const constant::UDPPacket& packet);

class PacketSender final : public constant::PacketSender {
 public:
  explicit PacketSender(asio::any_io_executor ex);
  // Drops what is still queued.
  ~PacketSender() override;

  void AddMapping(const constant::Metadata& original, const constant::Metadata& metadata) override;
  void Close() override;
  Task<Result<void>> DoSniff(constant::Metadata&) override { co_return Result<void>{}; }
  Task<void> Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) override;
  IPAddr RestoreReadFrom(const IPAddr& from) override;
  void Send(constant::PacketAdapterPtr packet) override;

 private:
  PacketSender(asio::any_io_executor ex, std::pair<Context, CancelFunc> c);
  Task<void> processPacket(const constant::PacketConnPtr& pc, const constant::PacketAdapterPtr& packet);
  // Where a packet to pm goes by the mappings made so far, or none.
  std::optional<NetAddr> mappedTarget(const constant::Metadata& pm);
  // Resolves pm's destination and maps it; none (logged) when it has no usable address.
  Task<std::optional<NetAddr>> resolveTarget(const constant::PacketConnPtr& pc, const constant::Metadata& pm);
  void drain();

  Context ctx_;
  CancelFunc cancel_;
  PacketQueue ch_;
  std::shared_mutex mappingMu_;
  // Found by a host name's view as well, so that a packet's look-up builds no key text.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, IPAddr, textHash, std::equal_to<>> originToTarget_;
  std::unordered_map<IPAddr, IPAddr> addressToTarget_;  // originals without a host
  std::unordered_map<IPAddr, IPAddr> targetToOrigin_;
};

// Sends a packet's payload to `to` and extends the connection's read deadline; "udp addr
// invalid" without a destination.
Task<Result<void>> HandleUDPToRemote(const constant::PacketAdapterPtr& packet, constant::PacketConn& pc,
                                     const std::optional<NetAddr>& to);

// A reply path whose target the flow points at each packet's own listener path.
class WriteBackProxy final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override;
  void UpdateWriteBack(constant::WriteBackPtr wb) override { wb_.store(std::move(wb)); }

 private:
  atomic::SharedPtr<constant::WriteBacker> wb_;
};

}  // namespace vantorel::tunnel
