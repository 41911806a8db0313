/*
 * Builds a running TUN inbound from its options and takes it down again. The parsers turn option
 * texts into numbers, ranges and addresses; Listener::New checks these first, then creates the
 * listener with its handler, the network monitors, the device and the stack, in that order. A
 * failure after the listener exists goes through Close, which copes with a half-built one. The
 * listener shares process-wide state with the rest of the engine: the dialer's interface finder
 * and routing mark, and the resolver's blacklist. The finder and mark are claimed by
 * compare-and-swap and given back the same way, so that another owner's value is left alone. Close
 * stops the stack before the device, since the stack holds a bare pointer to it.
 */
#include "listener/tun/tun.h"

#include <cstdlib>
#include <sstream>

#include <array>
#include <charconv>
#include <cstdio>
#include "common/log/log.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"

namespace vantorel::listener::tun {

namespace {

// Unsigned 32-bit number in decimal or with a base prefix ("0x", "0o", "0b", leading 0 = octal).
Result<uint32_t> parseUint32(std::string_view s) {
  // The prefix is cut off before parsing because from_chars does not accept one. "0x1F" gives 31,
  // "010" gives 8, and a lone "0" stays decimal. "0x" without digits falls to the octal case,
  // where "x" is a syntax error.
  int base = 10;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    digits = s.substr(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    digits = s.substr(1);
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // On overflow from_chars still moves p past all the digits, so "4294967296" passes this check
  // and gets the range error below, while "12a" stops at the "a" and is a syntax error.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return Fail(Errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s)));
  if (ec == std::errc::result_out_of_range)
    return Fail(Errorf("strconv.ParseUint: parsing %q: value out of range", std::string(s)));
  return v;
}

// Joins single values and "start:end" texts into one list; a single 1000 becomes the range {1000,
// 1000}. The first bad text ends the call, with `what` naming the option in the error.
template <class T>
Result<std::vector<Range>> rangesOf(const std::vector<T>& singles, const std::vector<std::string>& texts,
                                    const char* what) {
  std::vector<Range> out;
  for (auto v : singles) out.push_back({uint32_t(v), uint32_t(v)});
  for (auto& t : texts) {
    auto r = ParseRange(t);
    if (!r) return Fail(Errorf("%s: %w", what, r.error()));
    out.push_back(*r);
  }
  return out;
}

// Reads hardware addresses written with colons or with dashes, one separator throughout; the first
// bad text fails the whole list.
Result<std::vector<std::array<uint8_t, 6>>> parseMACs(const std::vector<std::string>& texts, const char* what) {
  std::vector<std::array<uint8_t, 6>> out;
  for (auto& t : texts) {
    std::array<uint8_t, 6> m{};
    unsigned v[6];
    char tail = 0;
    // The trailing %c is there to catch extra text: a match makes the count 7 instead of 6. The
    // length check refuses short fields, as "1:2:3:4:5:6" scans as six fields but is not 17
    // characters long.
    int n = std::sscanf(t.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail);
    if (n != 6 || t.size() != 17) {
      n = std::sscanf(t.c_str(), "%2x-%2x-%2x-%2x-%2x-%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail);
      if (n != 6 || t.size() != 17) return Fail(Errorf("%s: %w", what, Errorf("address %s: invalid MAC address", t)));
    }
    for (int i = 0; i < 6; ++i) m[size_t(i)] = static_cast<uint8_t>(v[i]);
    out.push_back(m);
  }
  return out;
}

std::string prefixList(const std::vector<iface::Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) s += " ";
    s += ps[i].String();
  }
  return s + "]";
}

// An unset variable and other spellings, such as "yes", count as false.
bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Appends without clearing, so several lists can be gathered into the same pair of outputs. What
// is not IPv4 goes to v6.
void splitByFamily(const std::vector<iface::Prefix>& in, std::vector<iface::Prefix>& v4,
                   std::vector<iface::Prefix>& v6) {
  for (auto& p : in) (p.addr.Is4() ? v4 : v6).push_back(p);
}

}  // namespace

// The dialer's process-wide finder while a TUN inbound detects the outgoing interface itself.
class cDialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  cDialerInterfaceFinder(std::string tunName, std::shared_ptr<DefaultInterfaceMonitor> monitor)
      : tunName_(std::move(tunName)), monitor_(std::move(monitor)) {}

  // An interface resolved from the address itself wins; the monitor's default is the fallback, and
  // without a monitor the name is empty.
  std::string DefaultInterfaceName(const IPAddr& addr) const {
    if (auto ifc = iface::ResolveInterfaceByAddr(addr)) return (*ifc)->Name;
    return monitor_ ? monitor_->DefaultInterfaceName() : std::string();
  }

  // Tries the destination first, then the IPv4 and IPv6 unspecified addresses. The TUN's own name
  // is passed over, because a socket bound to it would send the engine's traffic back into the
  // device.
  std::string FindInterfaceName(const IPAddr& destination) override {
    static const IPAddr any4 = *IPAddr::Parse("0.0.0.0"), any6 = *IPAddr::Parse("::");
    for (const IPAddr* candidate : {&destination, &any4, &any6}) {
      auto name = DefaultInterfaceName(*candidate);
      if (name == tunName_) {
        log::Warnln("[TUN] Auto detect interface for %s get same name with tun", destination.String());
      } else if (name.empty() || name == "<nil>") {
        log::Warnln("[TUN] Auto detect interface for %s get empty name.", destination.String());
      } else {
        log::Debugln("[TUN] Auto detect interface for %s --> %s", destination.String(), name);
        return name;
      }
    }
    log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback",
                destination.String());
    return "<invalid>";
  }

 private:
  std::string tunName_;
  std::shared_ptr<DefaultInterfaceMonitor> monitor_;
};

// "1000:2000" gives {1000, 2000}. The text is split at the first colon, so in "1:2:3" the end is
// "2:3", which fails as a number.
Result<Range> ParseRange(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(Errorf("missing ':' in range: %s", std::string(text)));
  if (colon == 0) return Fail(Errorf("missing range start: %s", std::string(text)));
  if (colon == text.size() - 1) return Fail(Errorf("missing range end: %s", std::string(text)));
  auto start = parseUint32(text.substr(0, colon));
  if (!start) return Fail(Errorf("parse range start: %w", start.error()));
  auto end = parseUint32(text.substr(colon + 1));
  if (!end) return Fail(Errorf("parse range end: %w", end.error()));
  return Range{*start, *end};
}

Result<AddrPort> ParseHijackAddr(std::string_view text) {
  std::string s(text);
  if (auto i = s.find("://"); i != std::string::npos) s = s.substr(i + 3);
  if (auto i = s.find("any"); i != std::string::npos) s.replace(i, 3, "0.0.0.0");
  std::string err;
  auto hp = SplitHostPort(s, &err);
  if (!hp) return Fail(Error::New(err.empty() ? "invalid address: " + s : err));
  auto ip = IPAddr::Parse(hp->host);
  if (!ip) return Fail(Errorf("ParseAddr(%q): unable to parse IP", hp->host));
  uint32_t port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The port is parsed as 32 bits so that 70000 is seen and refused here; the cast below would
  // turn it into 4464.
  if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535)
    return Fail(Errorf("invalid port %q parsing %q", hp->port, s));
  return AddrPort{*ip, static_cast<uint16_t>(port)};
}

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, vantorel::inbound::Additions additions,
                                                Options options) {
  if (additions.empty())
    additions = {vantorel::inbound::WithInName(kDefaultInName), vantorel::inbound::WithSpecialRules("")};
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;

  // The device's name.
  std::string tunName = options.Device;
  // Descriptor 0 means none was given. A missing or unsuitable name is then replaced, and the new
  // one is stored in the options too, so that both agree.
  if (options.FileDescriptor == 0) {
    if (tunName.empty() || !checkTunName(tunName)) {
      tunName = CalculateInterfaceName();
      options.Device = tunName;
    }
  } else {
    // An adopted descriptor keeps the configured name: this platform cannot ask a descriptor
    // for it.
    log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s", options.FileDescriptor,
                tunName);
  }

  // The general and the per-family options are merged, and each prefix is sorted by its own
  // address, not by the option it came from.
  std::vector<iface::Prefix> route4, route6, exclude4, exclude6;
  for (auto* l : {&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress})
    splitByFamily(*l, route4, route6);
  for (auto* l : {&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress})
    splitByFamily(*l, exclude4, exclude6);
  std::vector<IPAddr> loop4, loop6;
  for (auto& a : options.LoopbackAddress) (a.Is4() ? loop4 : loop6).push_back(a);

  // Ranges and hardware addresses are checked here; the Linux device does not filter by them.
  if (auto r = rangesOf(options.IncludeUID, options.IncludeUIDRange, "parse include_uid_range"); !r)
    return Fail(r.error());
  if (auto r = rangesOf(options.ExcludeUID, options.ExcludeUIDRange, "parse exclude_uid_range"); !r)
    return Fail(r.error());
  if (auto r = rangesOf(options.ExcludeSrcPort, options.ExcludeSrcPortRange, "parse exclude_src_port_range"); !r)
    return Fail(r.error());
  if (auto r = rangesOf(options.ExcludeDstPort, options.ExcludeDstPortRange, "parse exclude_dst_port_range"); !r)
    return Fail(r.error());
  if (auto r = parseMACs(options.IncludeMACAddress, "parse include_mac_address"); !r) return Fail(r.error());
  if (auto r = parseMACs(options.ExcludeMACAddress, "parse exclude_mac_address"); !r) return Fail(r.error());

  // DNS is hijacked at the configured addresses and at port 53 of each of the device's own
  // addresses. The latter also go to dnsServerIp, for the resolver's blacklist.
  std::vector<AddrPort> dnsAdds;
  for (auto& d : options.DNSHijack) {
    auto a = ParseHijackAddr(d);
    if (!a) return Fail(Errorf("parse dns-hijack url error: %w", a.error()));
    dnsAdds.push_back(*a);
  }
  std::vector<std::string> dnsServerIp;
  for (auto* l : {&options.Inet4Address, &options.Inet6Address}) {
    for (auto& p : *l) {
      dnsAdds.push_back({p.addr, 53});
      dnsServerIp.push_back(p.addr.String());
    }
  }

  std::shared_ptr<Listener> l(new Listener());
  // The stacks hand each datagram on by itself; the idle time of its flow goes with it.
  const auto udpTimeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  l->handler_ = std::make_shared<ListenerHandler>(HandlerConfig{tunnel, std::move(additions), std::move(dnsAdds),
                                                                options.Inet4Address, options.Inet6Address,
                                                                options.DisableICMPForwarding, udpTimeout});
  l->tunName_ = tunName;
  l->options_ = options;
  // For failures from here on: releases what the listener has acquired so far. Members not set yet
  // are null or empty, and Close skips them or has nothing to undo.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    l->networkUpdateMonitor_ = std::make_shared<NetworkUpdateMonitor>();
    if (auto r = l->networkUpdateMonitor_->Start(); !r)
      return fail(Errorf("start NetworkUpdateMonitor: %w", r.error()));
    (void)envTrue("DISABLE_OVERRIDE_ANDROID_VPN");  // a setting of another platform
    // Automatic routing alone starts the monitors as well; the dialer's finder is installed only
    // with interface detection.
    l->defaultInterfaceMonitor_ =
        std::make_shared<DefaultInterfaceMonitor>(l->networkUpdateMonitor_, SystemDefaultInterface);
    // Registered before the monitor starts, so that no change it reports can miss the callback.
    // Cached interface data and open resolver connections may belong to the old interface, hence
    // both resets.
    l->defaultInterfaceMonitor_->RegisterCallback([](const std::string& name) {
      if (name.empty()) {
        log::Errorln("[TUN] default interface lost by monitor");
      } else {
        log::Warnln("[TUN] default interface changed by monitor, => %s", name);
      }
      iface::FlushCache();
      resolver::ResetConnection();
    });
    if (auto r = l->defaultInterfaceMonitor_->Start(); !r)
      return fail(Errorf("start DefaultInterfaceMonitor: %w", r.error()));
    if (options.AutoDetectInterface) {
      auto finder = std::make_shared<cDialerInterfaceFinder>(tunName, l->defaultInterfaceMonitor_);
      l->cDialerInterfaceFinder_ = finder;
      // The process has one finder slot, so a second detecting listener fails here. Its Close then
      // compares against its own finder and leaves the first listener's in place.
      if (!dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, finder))
        return fail(Error::New("not allowed two tun listener using auto-detect-interface"));
    }
  }

  DeviceOptions dev;
  dev.Name = tunName;
  dev.Inet4Address = options.Inet4Address;
  dev.Inet6Address = options.Inet6Address;
  // For this and the indexes and marks below, 0 means unset and selects the default, so 0 itself
  // cannot be configured.
  dev.MTU = options.MTU == 0 ? 9000 : options.MTU;
  dev.GSO = options.GSO;
  dev.GSOMaxSize = options.GSOMaxSize;
  dev.AutoRoute = options.AutoRoute;
  dev.IPRoute2TableIndex = options.IPRoute2TableIndex == 0 ? 2022 : options.IPRoute2TableIndex;
  dev.IPRoute2RuleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : options.IPRoute2RuleIndex;
  dev.AutoRedirectInputMark = options.AutoRedirectInputMark == 0 ? 0x2023 : options.AutoRedirectInputMark;
  dev.AutoRedirectOutputMark = options.AutoRedirectOutputMark == 0 ? 0x2024 : options.AutoRedirectOutputMark;
  dev.StrictRoute = options.StrictRoute;
  dev.Inet4RouteAddress = route4;
  dev.Inet6RouteAddress = route6;
  dev.Inet4RouteExcludeAddress = exclude4;
  dev.Inet6RouteExcludeAddress = exclude6;
  dev.Inet4LoopbackAddress = loop4;
  dev.Inet6LoopbackAddress = loop6;
  dev.IncludeInterface = options.IncludeInterface;
  dev.ExcludeInterface = options.ExcludeInterface;
  dev.FileDescriptor = options.FileDescriptor;
  dev.RecvMsgX = options.RecvMsgX;
  dev.SendMsgX = options.SendMsgX;
  if (options.AutoRoute) {
    // The engine's own sockets carry a routing mark that the device's rules skip, so that they
    // never loop back into the device. A configured mark serves; else the output mark is set.
    int32_t zero = 0;
    auto mark = static_cast<int32_t>(dev.AutoRedirectOutputMark);
    // A failed exchange writes the value it found into zero. With a global mark of 100 already
    // set, the device gets 100, and routingMark_ is not recorded, so Close will not clear a mark
    // this listener did not set.
    if (dialer::GlobalRoutingMark().compare_exchange_strong(zero, mark)) {
      l->routingMark_ = mark;
    } else {
      mark = zero;
    }
    dev.RoutingMark = static_cast<uint32_t>(mark);
  }
  // Opened after the mark is settled, since the device's options carry it.
  auto device = Device::Open(dev);
  if (!device) return fail(Errorf("configure tun interface: %w", device.error()));
  l->tunIf_ = std::move(*device);

  l->dnsServerIp_ = dnsServerIp;
  resolver::AddSystemDnsBlacklist(dnsServerIp);

  StackOptions so;
  so.Tun = l->tunIf_.get();
  // The stack gets just the first prefix of each family; the system stack takes its rewriting
  // addresses from it. The device and the handler get the full lists.
  if (!options.Inet4Address.empty()) so.Inet4 = options.Inet4Address.front();
  if (!options.Inet6Address.empty()) so.Inet6 = options.Inet6Address.front();
  so.EndpointIndependentNat = options.EndpointIndependentNat;
  so.UDPTimeout = udpTimeout;
  so.Handler = l->handler_;
  std::string stackName(constant::String(options.Stack));
  // NewStack compares against lower-case names exactly.
  for (auto& c : stackName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto stack = NewStack(stackName, std::move(so));
  if (!stack) return fail(stack.error());
  // The stack is not yet a member, so Close of the listener would not reach it. Start can fail
  // after its TCP listener is already running, so the stack is closed here, before fail closes the
  // device under it.
  if (auto r = (*stack)->Start(); !r) {
    (void)(*stack)->Close();
    return fail(r.error());
  }
  l->tunStack_ = *stack;

  if (!options.AutoDetectInterface) resolver::ResetConnection();

  std::string display = tunName;
  if (options.FileDescriptor != 0) display = tunName + "(fd=" + std::to_string(options.FileDescriptor) + ")";
  // Shows the values in effect: an unset MTU appears as 9000, and an adopted descriptor 5 as
  // "(fd=5)" after the name.
  l->addrStr_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", display,
                            prefixList(options.Inet4Address), prefixList(options.Inet6Address), dev.MTU,
                            options.AutoRoute, false, constant::String(options.Stack));
  return l;
}

Listener::~Listener() { (void)Close(); }

// Puts the finder and the mark back if their global slots have become empty; a value someone else
// has set meanwhile stays.
void Listener::OnReload() {
  if (cDialerInterfaceFinder_) (void)dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, cDialerInterfaceFinder_);
  if (routingMark_ != 0) {
    int32_t zero = 0;
    dialer::GlobalRoutingMark().compare_exchange_strong(zero, routingMark_);
  }
}

// The first call does the work; later ones, the destructor's included, return success at once,
// whatever the first returned.
Result<void> Listener::Close() {
  if (closed_.exchange(true)) return {};
  resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
  if (cDialerInterfaceFinder_) (void)dialer::GlobalInterfaceFinder().CompareAndSwap(cDialerInterfaceFinder_, nullptr);
  if (routingMark_ != 0) {
    // Cleared only while it still holds this listener's mark; a value set since then stays.
    int32_t mine = routingMark_;
    dialer::GlobalRoutingMark().compare_exchange_strong(mine, 0);
  }
  // Each step runs even if an earlier one failed, and the last error is returned. The stack goes
  // first because its closing resets still leave through the device; the interface monitor goes
  // before the update monitor it was built on.
  Result<void> out;
  if (tunStack_)
    if (auto r = tunStack_->Close(); !r) out = r;
  if (tunIf_)
    if (auto r = tunIf_->Close(); !r) out = r;
  if (defaultInterfaceMonitor_)
    if (auto r = defaultInterfaceMonitor_->Close(); !r) out = r;
  if (networkUpdateMonitor_)
    if (auto r = networkUpdateMonitor_->Close(); !r) out = r;
  return out;
}

}  // namespace vantorel::listener::tun
