#include "adapter/convert/link.h"
#include "adapter/registry.h"
#include "listener/named/inbound.h"
#include "protocol/http/outbound.h"

namespace vantorel::protocol::http {

namespace {

void parseLink(convert::Names& names, std::string_view line, std::vector<structure::Value>& out) {
  convert::AppendUserPassLink(names, line, "http", convert::Lower(line.substr(0, line.find("://"))) == "https", out);
}

}  // namespace

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("http", adapter::OutboundOf<outbound::HttpOption>(&outbound::NewHttp));
  r.Inbound("http", adapter::InboundOf<vantorel::listener::named::HTTPOption>(&vantorel::listener::named::NewHTTP));
  r.Link("http", &parseLink);
  r.Link("https", &parseLink);
}

}  // namespace vantorel::protocol::http
