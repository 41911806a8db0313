#include "inbound/addition.h"

namespace vantorel::inbound {

void ApplyAdditions(constant::Metadata& metadata, const Additions& additions) {
  for (const auto& a : additions) {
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

void SetSrcAddr(constant::Metadata& metadata, const NetAddr& addr) {
  if (!addr.IsValid()) return;
  // An IP address with a port, as every socket's is, is taken as it is: a scratch record (some
  // 900 bytes of fields to build and tear down) cost a listener a share of each packet.
  if (addr.ap.IsValid() && addr.ap.port != 0) {
    metadata.SrcIP = addr.ap.addr.Unmap();
    metadata.SrcPort = addr.ap.port;
    return;
  }
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) {
    metadata.SrcIP = scratch.DstIP;
    metadata.SrcPort = scratch.DstPort;
  }
}

void SetInAddr(constant::Metadata& metadata, const NetAddr& addr) {
  if (!addr.IsValid()) return;
  if (addr.ap.IsValid() && addr.ap.port != 0) {
    metadata.InIP = addr.ap.addr.Unmap();
    metadata.InPort = addr.ap.port;
    return;
  }
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) {
    metadata.InIP = scratch.DstIP;
    metadata.InPort = scratch.DstPort;
  }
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
