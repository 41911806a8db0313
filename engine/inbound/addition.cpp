#include "inbound/addition.h"

#include <optional>
#include <tuple>
#include <utility>

namespace vantorel::inbound {

void ApplyAdditions(constant::Metadata& metadata, const Additions& additions) {
  for (const auto& a : additions) {
    // Calling an empty std::function throws, so unset slots are skipped.
    if (a) a(metadata);
  }
}

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}

Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}

Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](constant::Metadata& m) { m.SpecialRules = rules; };
}

Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](constant::Metadata& m) { m.SpecialProxy = proxy; };
}

Addition WithDstAddr(NetAddr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { (void)m.SetRemoteAddr(addr); };
}

namespace {

// addr's IP address and port, when it has them. An IP address with a port, as every socket's
// is, is taken as it is: a scratch record (some 900 bytes of fields to build and tear down) cost a
// listener a share of each packet; any other form is read as a destination would be.
std::optional<std::pair<IPAddr, uint16_t>> ipAndPort(const NetAddr& addr) {
  if (!addr.IsValid()) return std::nullopt;
  if (addr.ap.IsValid() && addr.ap.port != 0) return std::pair{addr.ap.addr.Unmap(), addr.ap.port};
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return std::nullopt;
  return std::pair{scratch.DstIP, scratch.DstPort};
}

}  // namespace

void SetSrcAddr(constant::Metadata& metadata, const NetAddr& addr) {
  if (auto a = ipAndPort(addr)) std::tie(metadata.SrcIP, metadata.SrcPort) = *a;
}

void SetInAddr(constant::Metadata& metadata, const NetAddr& addr) {
  if (auto a = ipAndPort(addr)) std::tie(metadata.InIP, metadata.InPort) = *a;
}

Addition WithSrcAddr(NetAddr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { SetSrcAddr(m, addr); };
}

Addition WithInAddr(NetAddr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { SetInAddr(m, addr); };
}

Addition Placeholder() {
  return [](constant::Metadata&) {};
}

}  // namespace vantorel::inbound
