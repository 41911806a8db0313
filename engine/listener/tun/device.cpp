#include "listener/tun/device.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#ifdef __linux__
#include <linux/if_tun.h>
#endif

#include "common/cores.h"
#include "common/log/log.h"
#include "common/platform/interfaces.h"
#include "listener/tun/netlink.h"
#include "netstack/offload.h"

namespace vantorel::listener::tun {

namespace {

// The number after "utun" when it is all decimal digits within the signed 16-bit range.
std::optional<int> utunNumber(std::string_view name) {
  if (name.size() <= 4 || name.substr(0, 4) != "utun") return std::nullopt;
  auto digits = name.substr(4);
  int n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || n < 0 || n > 32767) return std::nullopt;
  return n;
}

Error sysError(const char* what, int err) {
  std::error_code ec(err, std::system_category());
  return Error::FromCode(ec, std::string(what) + ": " + ec.message());
}

}  // namespace

Result<std::vector<std::string>> SystemInterfaceNames() {
  auto l = platform::ListInterfaces();
  if (!l) return Fail(l.error());
  std::vector<std::string> out;
  for (auto& i : *l) out.push_back(i.name);
  return out;
}

uint32_t GSOMaxSizeOf(const DeviceOptions& o) { return std::clamp<uint32_t>(o.GSOMaxSize, 1280, 65536u); }

std::string CalculateInterfaceName(const InterfaceLister& list) {
  auto names = list();
  if (!names) return "utun";
  std::vector<int> nums;
  for (auto& n : *names)
    if (auto v = utunNumber(n)) nums.push_back(*v);
  std::sort(nums.begin(), nums.end());
  nums.erase(std::unique(nums.begin(), nums.end()), nums.end());
  int k = 0;
  while (k < static_cast<int>(nums.size()) && nums[k] == k) ++k;
  return "utun" + std::to_string(k);
}

bool checkTunName(const std::string& name) {
  if (utunNumber(name)) return true;
  log::Warnln("[TUN] Unsupported tunName(%s) in %s, force regenerate by ourselves.", name, "darwin");
  return false;
}

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& options) {
  std::unique_ptr<Device> d(new Device(options));
  if (auto r = d->setup(); !r) {
    (void)d->Close();
    return Fail(r.error());
  }
  return d;
}

Device::~Device() { (void)Close(); }

#ifdef __linux__

Result<void> Device::setup() {
  if (options_.FileDescriptor > 0) {
    // An already opened device: adopt it as it is.
    fd_ = options_.FileDescriptor;
    queues_ = {fd_};
    ownsFd_ = false;
  } else {
    if (options_.Name.empty() || options_.Name.size() >= IFNAMSIZ) return Fail(Error::New("invalid interface name"));
    uint32_t queues = options_.Queues;
    if (queues == 0) queues = std::clamp<uint32_t>(UsableCores(), 1, kMaxDeviceQueues);
    // Opens the device with one descriptor per queue (the first creates it, the others attach).
    auto create = [&](short flags, uint32_t n) -> Result<void> {
      if (n > 1) flags |= IFF_MULTI_QUEUE;
      for (uint32_t i = 0; i < n; ++i) {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return Fail(sysError("open /dev/net/tun", errno));
        queues_.push_back(fd);
        fd_ = queues_.front();
        ifreq ifr{};
        ifr.ifr_flags = flags;
        std::memcpy(ifr.ifr_name, options_.Name.data(), options_.Name.size());
        if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return Fail(sysError("create tun", errno));
        // The header size and offloads belong to the device: set once, they hold for every queue.
        if (i == 0 && (flags & IFF_VNET_HDR)) {
          if (auto r = netstack::EnableOffloads(fd); !r) return r;
        }
      }
      return {};
    };
    // Undoes a failed create; the device goes with its last descriptor, so the name is free again.
    auto drop = [&] {
      for (int fd : queues_) ::close(fd);
      queues_.clear();
      fd_ = -1;
    };
    // Where the kernel refuses a variant (offloads, or several queues), the next simpler one serves.
    std::vector<std::pair<short, uint32_t>> tries;
    if (options_.GSO) {
      if (queues > 1) tries.push_back({IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, queues});
      tries.push_back({IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, 1});
    }
    if (queues > 1) tries.push_back({IFF_TUN | IFF_NO_PI, queues});
    tries.push_back({IFF_TUN | IFF_NO_PI, 1});
    for (size_t i = 0; i < tries.size(); ++i) {
      auto [flags, n] = tries[i];
      auto r = create(flags, n);
      if (r) {
        if (flags & IFF_VNET_HDR) vnetLen_ = netstack::kVnetHeaderLen;
        break;
      }
      drop();
      if (i + 1 == tries.size()) return r;
      bool offloadsGone = (flags & IFF_VNET_HDR) && !(tries[i + 1].first & IFF_VNET_HDR);
      if (offloadsGone) log::Warnln("[TUN] offloads unavailable, using the plain device: %s", r.error());
    }
  }
  if (ownsFd_ == false) {
    // An adopted descriptor keeps the headers it was opened with.
    vnetLen_ = netstack::VnetHeaderLenOf(fd_);
    if (vnetLen_ > 64) return Fail(Error::New("tun: virtio-net header size of the descriptor is not supported"));
  }
  for (int fd : queues_) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  index_ = static_cast<int>(::if_nametoindex(options_.Name.c_str()));
  if (index_ == 0) return Fail(sysError("interface index", errno));
  if (auto r = netlink::LinkUp(options_.Name, options_.MTU); !r) return Fail(r.error());
  if (vnetLen_ > 0 && ownsFd_) {
    // The kernel's super-segments toward the device stay within gso-max-size. A kernel that
    // cannot change it keeps its own limit, which the device's reads already fit.
    if (auto r = netlink::SetGSOMaxSize(index_, GSOMaxSizeOf(options_)); !r)
      log::Warnln("[TUN] set gso-max-size %d: %s", GSOMaxSizeOf(options_), r.error());
  }
  for (const auto* list : {&options_.Inet4Address, &options_.Inet6Address})
    for (const auto& p : *list)
      if (auto r = netlink::AddrAdd(index_, p); !r) return Fail(Errorf("add address %s: %w", p.String(), r.error()));
  if (options_.AutoRoute) return addRoutes();
  return {};
}

Result<void> Device::addRoutes() {
  uint32_t table = options_.IPRoute2TableIndex;
  uint32_t prio = options_.IPRoute2RuleIndex;
  // A run that crashed left its rules and routes behind: they would send traffic to a device
  // that no longer exists.
  if (auto r = netlink::FlushStale(table, prio); !r) {
    return Fail(r.error());
  } else if (*r > 0) {
    log::Warnln("[TUN] removed %d stale routes and rules of an earlier run", *r);
  }
  routed_ = true;
  auto family = [&](const std::vector<iface::Prefix>& own, const std::vector<iface::Prefix>& routes,
                    const std::vector<iface::Prefix>& excludes, const char* any, int af) -> Result<void> {
    if (own.empty()) return {};
    std::vector<iface::Prefix> dsts = routes;
    if (dsts.empty()) dsts.push_back({*IPAddr::Parse(any), 0});
    for (auto& p : dsts)
      if (auto r = netlink::RouteAdd({p, table, index_, false}); !r)
        return Fail(Errorf("add route %s: %w", p.String(), r.error()));
    for (auto& p : excludes)
      if (auto r = netlink::RouteAdd({p, table, 0, true}); !r)
        return Fail(Errorf("add route exclusion %s: %w", p.String(), r.error()));
    if (auto r = netlink::RuleAdd({af, prio, table, options_.RoutingMark}); !r)
      return Fail(Errorf("add rule: %w", r.error()));
    ruleFamilies_.push_back(af);
    return {};
  };
  if (auto r = family(options_.Inet4Address, options_.Inet4RouteAddress, options_.Inet4RouteExcludeAddress, "0.0.0.0",
                      AF_INET);
      !r)
    return r;
  return family(options_.Inet6Address, options_.Inet6RouteAddress, options_.Inet6RouteExcludeAddress, "::", AF_INET6);
}

Result<void> Device::Close() {
  Result<void> out;
  for (int af : ruleFamilies_) {
    auto r = netlink::RuleDel({af, options_.IPRoute2RuleIndex, options_.IPRoute2TableIndex, options_.RoutingMark});
    if (!r) out = Fail(r.error());
  }
  ruleFamilies_.clear();
  if (routed_) {
    // Throw routes outlive the device: flush the table (and any rule left by a failed step).
    if (auto r = netlink::FlushStale(options_.IPRoute2TableIndex, options_.IPRoute2RuleIndex); !r)
      out = Fail(r.error());
    routed_ = false;
  }
  if (ownsFd_)
    for (int fd : queues_) ::close(fd);
  queues_.clear();
  fd_ = -1;
  return out;
}

#else

Result<void> Device::setup() { return Fail(Error::New("not supported on current platform")); }
Result<void> Device::addRoutes() { return {}; }
Result<void> Device::Close() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
  return {};
}

#endif

}  // namespace vantorel::listener::tun
