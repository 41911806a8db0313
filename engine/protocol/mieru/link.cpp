// The mierus:// share link: one entry per port and transport pair; and the outbound.
#include "adapter/convert/link.h"
#include "adapter/registry.h"
#include "protocol/mieru/outbound.h"
#include "protocol/mieru/server.h"

namespace vantorel::protocol::mieru {

using namespace convert;

namespace {

// Ports and protocols pair up by position, so unequal counts drop the whole link. Two ports, 443
// and 1000-2000, with TCP and UDP give two entries that share server and credentials.
void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  auto l = Link::Parse(line);
  if (!l || l->server.empty()) return;
  std::string base = l->fragment;
  if (base.empty()) base = l->Q("profile");
  if (base.empty()) base = l->server;
  auto ports = l->All("port");
  auto protocols = l->All("protocol");
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (size_t i = 0; i < ports.size(); i++) {
    std::string name = names.Unique(base) + ":" + ports[i] + "/" + protocols[i];
    ValueMap m;
    m.Set("name", name);
    m.Set("type", "mieru");
    m.Set("server", l->server);
    // Copied as written; validateMieruOption later accepts just the upper-case TCP and UDP.
    m.Set("transport", protocols[i]);
    m.Set("udp", true);
    m.Set("username", l->user);
    m.Set("password", l->password);
    // A dash alone selects the range form; its numbers are checked when the outbound is built.
    if (ports[i].find('-') != std::string::npos) {
      m.Set("port-range", ports[i]);
    } else if (auto p = Decimal(ports[i])) {
      m.Set("port", *p);
    } else {
      // An unreadable port drops its own entry and leaves the others.
      continue;
    }
    SetIf(m, "multiplexing", l->Q("multiplexing"));
    SetIf(m, "handshake-mode", l->Q("handshake-mode"));
    SetIf(m, "traffic-pattern", l->Q("traffic-pattern"));
    out.emplace_back(std::move(m));
  }
}

}  // namespace

void Register(adapter::ProtocolRegistry& r) {
  r.Link("mierus", &parseLink);
  r.Outbound("mieru", adapter::OutboundOf<outbound::MieruOption>(&outbound::NewMieru));
  r.Inbound("mieru", adapter::InboundOf<MieruOption>(&NewInbound));
}

}  // namespace vantorel::protocol::mieru
