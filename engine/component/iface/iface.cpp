#include "component/iface/iface.h"

#include <algorithm>
#include <array>

namespace vantorel::iface {

const Error& ErrIfaceNotFound() {
  static const Error& e = *new Error(Error::New("interface not found"));
  return e;
}

const Error& ErrAddrNotFound() {
  static const Error& e = *new Error(Error::New("addr not found"));
  return e;
}

namespace {

IPAddr maskTo(const IPAddr& ip, int bits) {
  auto b = ip.Bytes();
  int width = ip.BitLen();
  for (int i = 0; i < width / 8; i++) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  if (ip.Is4()) return IPAddr::V4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  return IPAddr::V6(b);
}

bool isLinkLocalUnicast(const IPAddr& ip) {
  const auto& b = ip.Bytes();
  if (ip.Is4()) return b[0] == 169 && b[1] == 254;
  if (ip.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

IPAddr fromBytes(const std::vector<uint8_t>& b) {
  if (b.size() == 4) return IPAddr::V4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
  std::array<uint8_t, 16> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return IPAddr::V6(a);
}

// Leading one bits of a mask; a mask that is not ones followed by zeros counts as 0.
int maskLength(const std::vector<uint8_t>& mask) {
  int n = 0;
  bool zeroSeen = false;
  for (uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; bit--) {
      bool one = (byte >> bit) & 1;
      if (one && zeroSeen) return 0;
      if (one)
        n++;
      else
        zeroSeen = true;
    }
  }
  return n;
}

std::optional<Prefix> toPrefix(const platform::SystemAddress& entry) {
  if (entry.addr.size() != 4 && entry.addr.size() != 16) return std::nullopt;
  IPAddr ip = fromBytes(entry.addr);
  int bits;
  if (entry.mask.empty()) {
    ip = ip.Unmap();
    bits = ip.BitLen();
  } else {
    // A 4-byte mask on a 16-byte IPv4-mapped address describes an IPv4 network.
    if (entry.mask.size() == 4 && ip.Is4In6()) ip = ip.Unmap();
    bits = maskLength(entry.mask);
  }
  if (!ip.IsValid() || bits > ip.BitLen()) return std::nullopt;
  return Prefix{ip, bits};
}

template <class Filter>
Result<Prefix> pickAddr(const Interface& ifc, const IPAddr& destination, Filter wanted) {
  const Prefix* fallback = nullptr;
  for (const auto& p : ifc.Addresses) {
    if (!wanted(p.addr)) continue;
    if (fallback == nullptr && !isLinkLocalUnicast(p.addr)) {
      fallback = &p;
      if (!destination.IsValid()) break;
    }
    if (destination.IsValid() && p.Contains(destination)) return p;
  }
  if (fallback == nullptr) return Fail(ErrAddrNotFound());
  return *fallback;
}

}  // namespace

bool Prefix::Contains(const IPAddr& ip) const {
  if (!ip.IsValid() || ip.BitLen() != addr.BitLen()) return false;
  return maskTo(ip, bits) == Masked();
}

IPAddr Prefix::Masked() const { return maskTo(addr, bits); }

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

Result<Prefix> Interface::PickIPv4Addr(const IPAddr& destination) const {
  return pickAddr(*this, destination, [](const IPAddr& a) { return a.Is4(); });
}

Result<Prefix> Interface::PickIPv6Addr(const IPAddr& destination) const {
  // Every valid address that is not a 4-byte IPv4 one, mapped forms included.
  return pickAddr(*this, destination, [](const IPAddr& a) { return a.Is6(); });
}

Table Table::Build(const std::vector<platform::SystemInterface>& system) {
  Table t;
  for (const auto& si : system) {
    auto ifc = std::make_shared<Interface>();
    ifc->Index = si.index;
    ifc->MTU = si.mtu;
    ifc->Name = si.name;
    ifc->HardwareAddr = si.hardwareAddr;
    ifc->Flags = si.flags;
    for (const auto& entry : si.addresses) {
      if (auto p = toPrefix(entry)) ifc->Addresses.push_back(*p);
    }
    InterfacePtr shared = ifc;
    t.byName_[ifc->Name] = shared;
    if (!ifc->Up()) continue;
    // Later interfaces win for an address or prefix that two of them carry.
    for (const auto& p : ifc->Addresses) {
      t.byAddr_[p.addr] = shared;
      (p.addr.Is4() ? t.v4_ : t.v6_)[p.bits][p.Masked()] = shared;
    }
  }
  return t;
}

Result<InterfacePtr> Table::ByName(const std::string& name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return Fail(ErrIfaceNotFound());
  return it->second;
}

Result<InterfacePtr> Table::ByAddr(const IPAddr& addr) const {
  IPAddr ip = addr.WithZone({});
  if (auto it = byAddr_.find(ip); it != byAddr_.end()) return it->second;
  if (ip.IsValid()) {
    for (const auto& [bits, nets] : ip.Is4() ? v4_ : v6_) {
      if (auto it = nets.find(maskTo(ip, bits)); it != nets.end()) return it->second;
    }
  }
  return Fail(ErrIfaceNotFound());
}

bool Table::IsLocal(const IPAddr& addr) const { return byAddr_.contains(addr.WithZone({})); }

Cache::Cache(ListFunc list, NowFunc now) : list_(std::move(list)), now_(std::move(now)) {}

Result<TablePtr> Cache::Get() {
  // The lock is held through the build so that concurrent lookups share one enumeration.
  std::lock_guard lk(mu_);
  auto now = now_();
  if (kept_ && now - builtAt_ < kKeep) return *kept_;
  auto list = list_();
  if (list) {
    kept_ = Result<TablePtr>(std::make_shared<const Table>(Table::Build(*list)));
  } else {
    kept_ = Result<TablePtr>(Fail(list.error()));
  }
  builtAt_ = now_();
  return *kept_;
}

void Cache::Flush() {
  std::lock_guard lk(mu_);
  kept_.reset();
}

namespace {
Cache& defaultCache() {
  static Cache c;
  return c;
}
}  // namespace

Result<InterfacePtr> ResolveInterface(const std::string& name) {
  auto t = defaultCache().Get();
  if (!t) return Fail(t.error());
  return (*t)->ByName(name);
}

Result<InterfacePtr> ResolveInterfaceByAddr(const IPAddr& addr) {
  auto t = defaultCache().Get();
  if (!t) return Fail(t.error());
  return (*t)->ByAddr(addr);
}

Result<bool> IsLocalIp(const IPAddr& addr) {
  auto t = defaultCache().Get();
  if (!t) return Fail(t.error());
  return (*t)->IsLocal(addr);
}

Result<std::unordered_map<std::string, InterfacePtr>> Interfaces() {
  auto t = defaultCache().Get();
  if (!t) return Fail(t.error());
  return (*t)->All();
}

void FlushCache() { defaultCache().Flush(); }

}  // namespace vantorel::iface
