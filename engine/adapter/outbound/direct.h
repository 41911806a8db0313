#pragma once
// Outbounds that need no proxy server: Direct (straight to the destination, refusing loops back
// into the engine's own listeners), Reject (end of stream at once, or after a minute of silence
// in its dropping form; datagrams vanish) and Dns (answers DNS itself, whatever the destination).

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/loopback/detector.h"

namespace vantorel::outbound {

struct DirectOption : BasicOption {
  std::string Name;
};
VANTOREL_RECORD_DERIVED(DirectOption, (BasicOption), (Name, R"(proxy:"name" json:"name")"))

struct RejectOption : BasicOption {
  std::string Name;
};
VANTOREL_RECORD_DERIVED(RejectOption, (BasicOption), (Name, R"(proxy:"name" json:"name")"))

struct DnsOption : BasicOption {
  std::string Name;
};
VANTOREL_RECORD_DERIVED(DnsOption, (BasicOption), (Name, R"(proxy:"name" json:"name")"))

class Direct final : public Base {
 public:
  explicit Direct(BaseOption opt);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;
  // The tunnel resolves names itself, so that Direct dials by IP.
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  loopback::Detector loopBack_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);

class Reject final : public Base {
 public:
  // drop: the REJECT-DROP form.
  Reject(BaseOption opt, bool drop) : Base(std::move(opt)), drop_(drop) {}

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;

 private:
  bool drop_;
};

// The built-in REJECT, REJECT-DROP and PASS, and the adapter of an entry of type "reject".
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

// How long a REJECT-DROP stream stays silent before it ends.
inline constexpr auto kDropTime = std::chrono::seconds(60);

}  // namespace vantorel::outbound
