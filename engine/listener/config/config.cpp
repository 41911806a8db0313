/*
 * Reads one forwarder entry given either as a mapping or as a comma-separated text. A mapping is
 * decoded straight into TunnelMap and copied over, while the text is split, trimmed and checked
 * piece by piece. The pieces are views into a local string, so they are copied into the result.
 */
#include "listener/config/config.h"

#include "common/netip.h"
#include "common/structure/decoder.h"

namespace vantorel::listener {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

struct TunnelMap {
  std::vector<std::string> network;
  std::string address;
  std::string target;
  std::string proxy;
};
VANTOREL_RECORD(TunnelMap, (network, R"(tunnel:"network,omitempty")")(address, R"(tunnel:"address,omitempty")")(
                               target, R"(tunnel:"target,omitempty")")(proxy, R"(tunnel:"proxy,omitempty")"))

}  // namespace

Result<Tunnel> ParseTunnel(const structure::Value& node) {
  if (node.Kind() != structure::ValueKind::String) {
    TunnelMap m;
    structure::Decoder dec({"tunnel", false, nullptr});
    if (auto r = dec.Decode(node, &m); !r) return Fail(r.error());
    return Tunnel{m.network, m.address, m.target, m.proxy};
  }
  std::string text = *node.If<std::string>();
  auto parts = split(text, ',');
  for (auto& p : parts) p = trim(p);
  if (parts.size() < 3 || parts.size() > 4) return Fail(Errorf("invalid tunnel config %s", text));
  Tunnel t;
  // Only the outer parts were trimmed, so "tcp/ udp" fails on " udp", and an empty network part
  // fails as well.
  for (auto n : split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Fail(Errorf("invalid tunnel network %s", std::string(n)));
    t.Network.emplace_back(n);
  }
  // The listen address and the target must both split into host and port; the optional fourth part
  // is taken as it is.
  for (size_t i : {size_t(1), size_t(2)}) {
    if (!SplitHostPort(parts[i])) return Fail(Errorf("invalid tunnel target or address %s", std::string(parts[i])));
  }
  t.Address = std::string(parts[1]);
  t.Target = std::string(parts[2]);
  if (parts.size() == 4) t.Proxy = std::string(parts[3]);
  return t;
}

}  // namespace vantorel::listener
