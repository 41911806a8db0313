#include "adapter/convert/link.h"
#include "adapter/registry.h"
#include "listener/named/inbound.h"
#include "protocol/socks/outbound.h"

namespace vantorel::protocol::socks {

namespace {

void parseLink(convert::Names& names, std::string_view line, std::vector<structure::Value>& out) {
  convert::AppendUserPassLink(names, line, "socks5", false, out);
}

}  // namespace

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("socks5", adapter::OutboundOf<outbound::Socks5Option>(&outbound::NewSocks5));
  r.Inbound("socks", adapter::InboundOf<vantorel::listener::named::SocksOption>(&vantorel::listener::named::NewSocks));
  // The mixed inbound answers SOCKS and HTTP on one port; its SOCKS side decides its keys.
  r.Inbound("mixed", adapter::InboundOf<vantorel::listener::named::MixedOption>(&vantorel::listener::named::NewMixed));
  for (const char* scheme : {"socks", "socks5", "socks5h"}) r.Link(scheme, &parseLink);
}

}  // namespace vantorel::protocol::socks
