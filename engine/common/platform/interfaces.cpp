/*
 * Builds one record per network interface from the flat getifaddrs list, where an interface shows
 * up once for each of its addresses. Entries are grouped by name in order of first appearance; a
 * link-layer entry supplies the hardware address and an IPv4 or IPv6 entry adds to the address
 * list. MTUs are not part of that list, so a second pass asks for them by ioctl.
 */
#include "common/platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#if defined(__linux__)
#include <linux/if_packet.h>
#elif defined(__APPLE__)
#include <net/if_dl.h>
#endif

namespace vantorel::platform {
namespace {

// Copies the raw address in network byte order. Null or another family gives an empty vector,
// which the caller reads as "skip this entry" or "no mask".
std::vector<uint8_t> addrBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

// The link-layer address, when this entry is the interface's link entry.
bool linkAddress(const sockaddr* sa, std::vector<uint8_t>& out) {
  if (sa == nullptr) return false;
#if defined(__linux__)
  if (sa->sa_family != AF_PACKET) return false;
  auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  // The reported length may exceed the array, so it is capped: 6 copies 6 bytes, 20 copies only
  // the 8 that exist.
  out.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr)));
  // Loopback and tunnels report an all-zero link address: treat it as none.
  bool allZero = true;
  for (uint8_t b : out) allZero = allZero && b == 0;
  if (allZero) out.clear();
  return true;
#elif defined(__APPLE__)
  if (sa->sa_family != AF_LINK) return false;
  auto* dl = reinterpret_cast<const sockaddr_dl*>(sa);
  auto* p = reinterpret_cast<const uint8_t*>(LLADDR(dl));
  out.assign(p, p + dl->sdl_alen);
  return true;
#else
  (void)out;
  return false;
#endif
}

// The name must be shorter than IFNAMSIZ so that the zeroed request still ends it with a NUL. A
// failure gives 0.
int interfaceMTU(int sock, const std::string& name) {
  if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  if (ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

}  // namespace

Result<std::vector<SystemInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Fail(std::error_code(errno, std::system_category()));
  std::vector<SystemInterface> out;
  std::unordered_map<std::string, size_t> pos;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    std::string name = it->ifa_name;
    // The candidate position is the index the next push_back will fill. A name seen before keeps
    // its old position and leaves fresh false.
    auto [p, fresh] = pos.try_emplace(name, out.size());
    if (fresh) {
      SystemInterface si;
      si.name = name;
      si.index = static_cast<int>(if_nametoindex(name.c_str()));
      si.flags = it->ifa_flags;
      out.push_back(std::move(si));
    }
    SystemInterface& si = out[p->second];
    std::vector<uint8_t> hw;
    if (linkAddress(it->ifa_addr, hw)) {
      si.hardwareAddr = std::move(hw);
      si.flags = it->ifa_flags;
      continue;
    }
    auto a = addrBytes(it->ifa_addr);
    if (a.empty()) continue;
    SystemAddress sa;
    sa.addr = std::move(a);
    sa.mask = addrBytes(it->ifa_netmask);
    si.addresses.push_back(std::move(sa));
  }
  freeifaddrs(head);
  // One datagram socket serves every MTU query. If it can't be opened, the MTUs stay 0 and the
  // list is still returned.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  for (auto& si : out) si.mtu = interfaceMTU(sock, si.name);
  if (sock >= 0) close(sock);
  return out;
}

}  // namespace vantorel::platform
