#pragma once
// The wrapper every outbound is handed around in: it forwards the adapter's operations and adds
// liveness and delay history, for the wrapper as a whole and per test URL, and URLTest, the
// measurement itself (an HTTP HEAD request through the outbound, timed in milliseconds).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/atomic/type.h"
#include "common/collections/queue.h"
#include "common/xsync/map.h"
#include "constant/adapters.h"

namespace vantorel::adapter {

// Told every measured delay (0: the test failed): test URL, proxy name, delay in milliseconds.
using DelayHookFunc = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
// Installs the hook (the bridge program does, once, at start-up); empty: none.
void SetDelayHook(DelayHookFunc hook);

// Unified delay: time only a second request over the kept-alive connection, leaving out the dial
// and handshakes. Off until configuration sets it.
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

// The destination of a test URL: its port, else 80 for http and 443 for https.
Result<constant::Metadata> URLToMetadata(const std::string& rawURL);

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  // Forwarded to the adapter; dialing neither reads nor changes liveness.
  std::string Addr() const override { return adapter_->Addr(); }
  Result<void> Close() override { return adapter_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override {
    return adapter_->DialContext(ctx, metadata);
  }
  bool IsL3Protocol(const constant::Metadata& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override {
    return adapter_->ListenPacketContext(ctx, metadata);
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }

  // The adapter's JSON with the wrapper's keys, every object's keys in ascending order.
  Result<boost::json::object> MarshalJSON() const override;

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  // The result of the last test of any URL (true before the first).
  bool Alive() const { return alive_.Load(); }
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(const std::string& url) const override;
  Task<Result<uint16_t>> URLTest(const Context& ctx, std::string url,
                                 utils::IntRanges<uint16_t> expectedStatus) override;

 private:
  struct UrlState {
    atomic::Bool alive{true};
    collections::Queue<constant::DelayHistory> history;
  };
  using UrlStatePtr = std::shared_ptr<UrlState>;

  Task<Result<uint16_t>> measure(const Context& ctx, const std::string& url, const utils::IntRanges<uint16_t>& expected,
                                 bool& satisfied);
  void record(const std::string& url, const Result<uint16_t>& r, bool satisfied);

  constant::ProxyAdapterPtr adapter_;
  atomic::Bool alive_{true};
  collections::Queue<constant::DelayHistory> history_;
  xsync::Map<std::string, UrlStatePtr> extra_;
};

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

}  // namespace vantorel::adapter
