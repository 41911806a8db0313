#include "constant/adapters.h"

#include <array>

#include <boost/json.hpp>

#include "common/text/strings.h"

namespace vantorel::constant {

namespace {

constexpr std::array<std::string_view, 32> kAdapterText = {
    "Direct",   "Reject",  "RejectDrop",  "Compatible",  "Pass",         "Dns",       "Relay",     "Selector",
    "Fallback", "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",     "Socks5",    "Http",
    "Vmess",    "Vless",   "Trojan",      "Hysteria",    "Hysteria2",    "WireGuard", "Tuic",      "Ssh",
    "Mieru",    "AnyTLS",  "Sudoku",      "Masque",      "TrustTunnel",  "OpenVPN",   "Tailscale", "GostRelay"};

// Parameters are taken by value so the coroutine frame owns them across suspension; references
// could dangle.
Task<Result<net::ConnPtr>> dialWith(DialerPtr d, Context ctx, std::string network, std::string address) {
  co_return co_await d->DialContext(ctx, std::move(network), std::move(address));
}

}  // namespace

std::string_view String(AdapterType t) {
  int v = int(t);
  // The negative test comes before the cast, which would turn -1 into a huge index.
  if (v < 0 || size_t(v) >= kAdapterText.size()) return "Unknown";
  return kAdapterText[size_t(v)];
}

std::string Chain::String() const {
  if (empty()) return {};
  if (size() == 1) return front();
  // Middle layers are dropped: a, b, c gives "c[a]".
  return back() + "[" + front() + "]";
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const DelayHistory& h) {
  boost::json::object o;
  o["time"] = text::FormatRFC3339Nano(h.Time);
  o["delay"] = h.Delay;
  jv = std::move(o);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProxyState& s) {
  boost::json::object o;
  o["alive"] = s.Alive;
  if (s.History.empty()) {
    o["history"] = nullptr;
  } else {
    boost::json::array a;
    for (const auto& h : s.History) a.push_back(boost::json::value_from(h));
    o["history"] = std::move(a);
  }
  jv = std::move(o);
}

DialFunc BindDialContext(DialerPtr d) {
  // The lambda is no coroutine itself: each call copies d into dialWith's frame, so a dial
  // outlives the callable.
  return [d = std::move(d)](const Context& ctx, std::string network, std::string address) {
    return dialWith(d, ctx, std::move(network), std::move(address));
  };
}

}  // namespace vantorel::constant
