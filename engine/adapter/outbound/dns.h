#pragma once
// The Dns outbound: answers DNS queries itself with the engine's DNS service, whatever the
// destination of the stream (length-prefixed queries) or datagram.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/direct.h"

namespace vantorel::outbound {

// The engine's DNS service as this outbound uses it: the answer to one query (an error makes a
// SERVFAIL reply). The DNS subsystem installs it; without it every query is answered SERVFAIL.
using ServeDNSFunc =
    std::function<Task<Result<std::vector<std::byte>>>(const Context& ctx, std::vector<std::byte> query)>;
void SetDNSService(ServeDNSFunc f);

// The answer to query (at most limit bytes when limit > 0, truncated answers flagged TC): the
// service's answer with the query's id, or SERVFAIL with the query's question. Fails only when the
// query is not a DNS message.
Task<Result<std::vector<std::byte>>> RelayDnsPacket(const Context& ctx, std::span<const std::byte> query, size_t limit);

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

// Queries longer than this are dropped; answers are cut to it.
inline constexpr size_t kDnsPacketSize = 2048;

}  // namespace vantorel::outbound
