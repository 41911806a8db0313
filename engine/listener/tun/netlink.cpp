/*
 * Builds routing-netlink requests by hand and exchanges them with the kernel, using a new socket
 * for each operation. Msg grows a request in a byte vector and keeps the header's length current;
 * Socket sends it and passes the answers to a callback until an acknowledgement, the end of a dump
 * or an error. A body has to be filled in before attributes are added, because growth may move the
 * bytes. Dumped routes and rules are kept as raw messages, which can be parsed later or sent back
 * as deletes. LinkUp is the exception and works through ioctl.
 */
#include "listener/tun/netlink.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

#ifdef __linux__
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace vantorel::listener::tun::netlink {

namespace {

// The code is a parameter because netlink reports its errors inside a message and not in errno.
Error sysError(const char* what, int err) {
  std::error_code ec(err, std::system_category());
  return Error::FromCode(ec, std::string(what) + ": " + ec.message());
}

}  // namespace

#ifdef __linux__

namespace {

// One request message under construction.
class Msg {
 public:
  Msg(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
    hdr()->nlmsg_len = NLMSG_HDRLEN;
  }
  // Call this once, before any Attr(): the body is taken to lie directly behind the header. The
  // returned pointer holds only until the next append. Fields the caller leaves alone are zero,
  // since the vector grows with zero bytes.
  template <class T>
  T* Body() {
    append(nullptr, NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf_.data() + NLMSG_HDRLEN);
  }
  // The length field covers the attribute's header and data but not the padding. For 6 bytes of
  // data it is 4 + 6 = 10, and 2 zero bytes follow so that the next attribute starts at a multiple
  // of 4.
  void Attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    append(&a, sizeof a);
    append(data, len);
    append(nullptr, RTA_ALIGN(len) - len);
  }
  void Attr32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<uint8_t>& Bytes() { return buf_; }

 private:
  void append(const void* p, size_t n) {
    size_t at = buf_.size();
    buf_.resize(at + n);
    // A null source leaves the zeros from resize() in place, which serves for bodies and padding.
    // The header is looked up again below because resize() may have moved it.
    if (p) std::memcpy(buf_.data() + at, p, n);
    hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
  }
  std::vector<uint8_t> buf_;
};

// Carries one request at a time: Do() reads until the exchange is over before the next request may
// start on the same socket.
class Socket {
 public:
  Socket() { fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends m and reads until its acknowledgement (or, for a dump, until done), handing every
  // data message to fn.
  Result<void> Do(Msg& m, const std::function<void(const nlmsghdr*)>& fn = {}) {
    // The constructor has no way to return a failure, so a socket that did not open is reported by
    // the first request.
    if (fd_ < 0) return Fail(sysError("netlink socket", errno));
    uint32_t seq = ++seq_;
    m.hdr()->nlmsg_seq = seq;
    auto& b = m.Bytes();
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
      return Fail(sysError("netlink send", errno));
    std::vector<uint8_t> rb(1 << 16);
    while (true) {
      ssize_t n = ::recv(fd_, rb.data(), rb.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError("netlink receive", errno));
      }
      auto len = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(rb.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        // A socket can serve several requests in a row, as in FlushStale; the sequence number
        // keeps what belongs to another one out of this exchange.
        if (h->nlmsg_seq != seq) continue;
        // A dump ends with NLMSG_DONE, other requests with an NLMSG_ERROR message whose code 0 is
        // the acknowledgement. A request sent with neither NLM_F_DUMP nor NLM_F_ACK would
        // therefore wait here forever after succeeding. Real errors arrive negated: -17 becomes
        // 17, EEXIST.
        if (h->nlmsg_type == NLMSG_DONE) return {};
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail(Error::New("netlink: short error"));
          auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (e->error == 0) return {};
          return Fail(sysError("netlink", -e->error));
        }
        if (fn) fn(h);
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

int familyOf(const IPAddr& a) { return a.Is4() ? AF_INET : AF_INET6; }
size_t addrLen(const IPAddr& a) { return a.Is4() ? 4 : 16; }

// Attribute `type` of a message body, or null.
const rtattr* findAttr(const nlmsghdr* h, size_t bodyLen, uint16_t type) {
  // What is left after header and body is attributes: a 52-byte message with a 12-byte rtmsg has
  // 52 - 28 = 24 bytes of them. The length is signed so that a message shorter than its body gives
  // a negative value and the loop does not start.
  auto len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(bodyLen));
  auto* a = reinterpret_cast<const rtattr*>(static_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(bodyLen));
  for (; len > 0 && RTA_OK(a, len); a = RTA_NEXT(a, len))
    if (a->rta_type == type) return a;
  return nullptr;
}

uint32_t attrU32(const rtattr* a, uint32_t def) {
  if (!a || RTA_PAYLOAD(a) < sizeof(uint32_t)) return def;
  uint32_t v;
  std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

// Adding and deleting share this builder, so RuleDel describes a rule exactly as RuleAdd created
// it.
Msg ruleMsg(uint16_t type, uint16_t flags, const Rule& r) {
  Msg m(type, flags);
  auto* f = m.Body<fib_rule_hdr>();
  f->family = static_cast<uint8_t>(r.Family);
  f->action = FR_ACT_TO_TBL;
  // The header has one byte for the table. Table 1000 cut to a byte would name table 232, so
  // larger numbers are left unspecified here and travel in full in FRA_TABLE.
  f->table = static_cast<uint8_t>(r.Table < 256 ? r.Table : uint32_t{RT_TABLE_UNSPEC});
  // Marked packets (the engine's own) skip the rule. (The header is written before any
  // attribute: appending moves the message.)
  if (r.Mark != 0) f->flags |= FIB_RULE_INVERT;
  m.Attr32(FRA_PRIORITY, r.Priority);
  m.Attr32(FRA_TABLE, r.Table);
  if (r.Mark != 0) {
    m.Attr32(FRA_FWMARK, r.Mark);
    // The full mask compares all 32 bits, so only a packet with exactly this mark is passed over
    // by the inverted rule.
    m.Attr32(FRA_FWMASK, 0xffffffffu);
  }
  return m;
}

}  // namespace

Result<void> LinkUp(const std::string& name, uint32_t mtu) {
  // The name must leave room for its closing zero, which the zeroed ifreq supplies.
  if (name.size() >= IFNAMSIZ) return Fail(Error::New("interface name too long"));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_mtu = static_cast<int>(mtu);
  Result<void> out;
  // MTU and flags share a union inside ifreq, so the MTU has to be set before the flags are read
  // into the same place. Reading them first keeps the flags already set when the two new ones are
  // added. Errors are collected in out so that the socket is closed on each path.
  if (::ioctl(fd, SIOCSIFMTU, &ifr) < 0) {
    out = Fail(sysError("set mtu", errno));
  } else if (::ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
    out = Fail(sysError("get flags", errno));
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) out = Fail(sysError("set up", errno));
  }
  ::close(fd);
  return out;
}

Result<void> SetGSOMaxSize(int ifindex, uint32_t size) {
  Msg m(RTM_NEWLINK, NLM_F_ACK);
  auto* i = m.Body<ifinfomsg>();
  i->ifi_family = AF_UNSPEC;
  i->ifi_index = ifindex;
  m.Attr32(IFLA_GSO_MAX_SIZE, size);
  Socket s;
  return s.Do(m);
}

Result<uint32_t> GSOMaxSize(int ifindex) {
  Msg m(RTM_GETLINK, NLM_F_ACK);  // one link, then the acknowledgement
  auto* i = m.Body<ifinfomsg>();
  i->ifi_family = AF_UNSPEC;
  i->ifi_index = ifindex;
  Socket s;
  std::optional<uint32_t> size;
  auto r = s.Do(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    if (auto* a = findAttr(h, NLMSG_ALIGN(sizeof(ifinfomsg)), IFLA_GSO_MAX_SIZE)) size = attrU32(a, 0);
  });
  if (!r) return Fail(r.error());
  // A link answer without the attribute is an error, so the caller cannot mistake it for a size of
  // 0.
  if (!size) return Fail(Error::New("netlink: no gso_max_size in the link's answer"));
  return *size;
}

Result<void> AddrAdd(int ifindex, const iface::Prefix& p) {
  // NLM_F_EXCL makes an address that is already on the interface fail with EEXIST.
  Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto* a = m.Body<ifaddrmsg>();
  a->ifa_family = static_cast<uint8_t>(familyOf(p.addr));
  a->ifa_prefixlen = static_cast<uint8_t>(p.bits);
  a->ifa_index = static_cast<uint32_t>(ifindex);
  // No duplicate address detection: the address is usable at once and nobody else is on the link.
  if (p.addr.Is6()) a->ifa_flags = IFA_F_NODAD;
  // Both attributes hold the same address because no separate peer is set; on a point-to-point
  // link IFA_ADDRESS would name the peer.
  m.Attr(IFA_LOCAL, p.addr.Bytes().data(), addrLen(p.addr));
  m.Attr(IFA_ADDRESS, p.addr.Bytes().data(), addrLen(p.addr));
  Socket s;
  return s.Do(m);
}

Result<void> RouteAdd(const Route& r) {
  // NLM_F_REPLACE overwrites a matching route, so adding the same one again succeeds.
  Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* rt = m.Body<rtmsg>();
  rt->rtm_family = static_cast<uint8_t>(familyOf(r.Dst.addr));
  rt->rtm_dst_len = static_cast<uint8_t>(r.Dst.bits);
  rt->rtm_table = static_cast<uint8_t>(r.Table < 256 ? r.Table : uint32_t{RT_TABLE_UNSPEC});
  rt->rtm_protocol = RTPROT_STATIC;
  // A throw route has no device and gets universe scope; other routes lead straight out of the
  // interface without a gateway, which is link scope.
  rt->rtm_scope = static_cast<uint8_t>(r.Throw ? int{RT_SCOPE_UNIVERSE} : int{RT_SCOPE_LINK});
  rt->rtm_type = static_cast<uint8_t>(r.Throw ? int{RTN_THROW} : int{RTN_UNICAST});
  auto dst = r.Dst.Masked();
  // A default route is expressed by its prefix length of 0 alone, without a destination attribute.
  if (r.Dst.bits > 0) m.Attr(RTA_DST, dst.Bytes().data(), addrLen(dst));
  m.Attr32(RTA_TABLE, r.Table);
  if (!r.Throw) m.Attr32(RTA_OIF, static_cast<uint32_t>(r.IfIndex));
  Socket s;
  return s.Do(m);
}

Result<void> RuleAdd(const Rule& r) {
  auto m = ruleMsg(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, r);
  Socket s;
  return s.Do(m);
}

Result<void> RuleDel(const Rule& r) {
  auto m = ruleMsg(RTM_DELRULE, NLM_F_ACK, r);
  Socket s;
  return s.Do(m);
}

namespace {

// Every route of `table` as the raw messages the kernel dumped.
Result<std::vector<std::vector<uint8_t>>> dumpRoutes(Socket& s, uint32_t table) {
  std::vector<std::vector<uint8_t>> out;
  for (int family : {AF_INET, AF_INET6}) {
    Msg m(RTM_GETROUTE, NLM_F_DUMP);
    m.Body<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
    auto r = s.Do(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // The dump can include other tables, so they are filtered here. The attribute takes
      // precedence over the header's one-byte field, which cannot hold a number above 255.
      if (attrU32(findAttr(h, sizeof(rtmsg), RTA_TABLE), rt->rtm_table) != table) return;
      auto* p = reinterpret_cast<const uint8_t*>(h);
      // The message is copied because Do() reuses its receive buffer.
      out.emplace_back(p, p + h->nlmsg_len);
    });
    if (!r) return Fail(r.error());
  }
  return out;
}

}  // namespace

// Rules are removed before routes, so those rules no longer send lookups into the table while it
// is emptied. A failed rule deletion ends the flush with an error, without a count of what was
// already removed.
Result<int> FlushStale(uint32_t table, uint32_t priority) {
  Socket s;
  int removed = 0;
  for (int family : {AF_INET, AF_INET6}) {
    // Matches are only collected during the dump: a delete sent from the callback would read the
    // rest of the dump from the shared socket and drop it.
    std::vector<std::vector<uint8_t>> stale;
    Msg m(RTM_GETRULE, NLM_F_DUMP);
    m.Body<fib_rule_hdr>()->family = static_cast<uint8_t>(family);
    auto r = s.Do(m, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWRULE || h->nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return;
      auto* f = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
      if (attrU32(findAttr(h, sizeof(fib_rule_hdr), FRA_PRIORITY), 0) != priority) return;
      if (attrU32(findAttr(h, sizeof(fib_rule_hdr), FRA_TABLE), f->table) != table) return;
      auto* p = reinterpret_cast<const uint8_t*>(h);
      stale.emplace_back(p, p + h->nlmsg_len);
    });
    if (!r) return Fail(r.error());
    for (auto& raw : stale) {
      // The dumped message, sent back as a delete, names exactly that rule.
      Msg d(RTM_DELRULE, NLM_F_ACK);
      // The copy overwrites the whole request including its header, so type and flags are set
      // again afterwards. The dumped length already fits, and Do() puts in a new sequence number.
      d.Bytes().resize(raw.size());
      std::memcpy(d.Bytes().data(), raw.data(), raw.size());
      d.hdr()->nlmsg_type = RTM_DELRULE;
      d.hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
      if (auto x = s.Do(d); !x) return Fail(x.error());
      ++removed;
    }
  }
  auto routes = dumpRoutes(s, table);
  if (!routes) return Fail(routes.error());
  for (auto& raw : *routes) {
    Msg d(RTM_DELROUTE, NLM_F_ACK);
    d.Bytes().resize(raw.size());
    std::memcpy(d.Bytes().data(), raw.data(), raw.size());
    d.hdr()->nlmsg_type = RTM_DELROUTE;
    d.hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // A route of a device that vanished meanwhile is gone already: not a failure.
    if (s.Do(d)) ++removed;
  }
  return removed;
}

// IPv4 is dumped first, so its first usable default route is returned at once; the first IPv6 one
// is remembered and used only if there is none.
Result<int> DefaultRouteIndex() {
  Socket s;
  auto routes = dumpRoutes(s, RT_TABLE_MAIN);
  if (!routes) return Fail(routes.error());
  int v6 = 0;
  for (auto& raw : *routes) {
    auto* h = reinterpret_cast<const nlmsghdr*>(raw.data());
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // Length 0 alone is not enough: a default route of type unreachable or throw leads to no
    // interface.
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
    int oif = static_cast<int>(attrU32(findAttr(h, sizeof(rtmsg), RTA_OIF), 0));
    // A multipath route lists its devices in a different attribute, so it has no index here and is
    // skipped.
    if (oif == 0) continue;
    if (rt->rtm_family == AF_INET) return oif;
    if (v6 == 0) v6 = oif;
  }
  return v6;
}

Result<std::vector<std::string>> ListRoutes(uint32_t table) {
  Socket s;
  auto routes = dumpRoutes(s, table);
  if (!routes) return Fail(routes.error());
  std::vector<std::string> out;
  for (auto& raw : *routes) {
    auto* h = reinterpret_cast<const nlmsghdr*>(raw.data());
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    IPAddr dst = rt->rtm_family == AF_INET ? IPAddr::V4(uint32_t{0}) : IPAddr::V6({});
    if (auto* a = findAttr(h, sizeof(rtmsg), RTA_DST)) {
      if (rt->rtm_family == AF_INET && RTA_PAYLOAD(a) >= 4) {
        auto* d = static_cast<const uint8_t*>(RTA_DATA(a));
        dst = IPAddr::V4({d[0], d[1], d[2], d[3]});
      } else if (RTA_PAYLOAD(a) >= 16) {
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), RTA_DATA(a), 16);
        dst = IPAddr::V6(b);
      }
    }
    std::string text = dst.String() + "/" + std::to_string(rt->rtm_dst_len);
    out.push_back(rt->rtm_type == RTN_THROW ? "throw " + text : text);
  }
  return out;
}

#else

Result<void> LinkUp(const std::string&, uint32_t) { return Fail(Error::New("not supported on current platform")); }
Result<void> AddrAdd(int, const iface::Prefix&) { return Fail(Error::New("not supported on current platform")); }
Result<void> SetGSOMaxSize(int, uint32_t) { return Fail(Error::New("not supported on current platform")); }
Result<uint32_t> GSOMaxSize(int) { return Fail(Error::New("not supported on current platform")); }
Result<void> RouteAdd(const Route&) { return Fail(Error::New("not supported on current platform")); }
Result<void> RuleAdd(const Rule&) { return Fail(Error::New("not supported on current platform")); }
Result<void> RuleDel(const Rule&) { return Fail(Error::New("not supported on current platform")); }
// The cleanup and the two queries report nothing found where the functions above fail, so a caller
// such as SystemDefaultInterface simply gets no interface.
Result<int> FlushStale(uint32_t, uint32_t) { return 0; }
Result<int> DefaultRouteIndex() { return 0; }
Result<std::vector<std::string>> ListRoutes(uint32_t) { return std::vector<std::string>{}; }

#endif

}  // namespace vantorel::listener::tun::netlink
