#pragma once
// The machine's network interfaces: by name, by each address of an interface that is up, and by
// longest-prefix match over those addresses' networks. One table serves the whole process; it is
// read from the system at most once per 20 s (FlushCache forces the next lookup to read again),
// so binding each outbound socket does not cost an enumeration of interfaces.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "common/netip.h"
#include "common/platform/interfaces.h"

namespace vantorel::iface {

const Error& ErrIfaceNotFound();  // "interface not found"
const Error& ErrAddrNotFound();   // "addr not found"

// An interface's own address (host bits kept) with its prefix length.
struct Prefix {
  IPAddr addr;
  int bits = 0;

  // Same family and the first `bits` bits equal; the zone is not compared.
  bool Contains(const IPAddr& ip) const;
  IPAddr Masked() const;
  std::string String() const;  // "192.168.1.5/24"
  bool operator==(const Prefix&) const = default;
};

// The flag bit meaning "up"; the other bits are kept as the system gave them.
inline constexpr uint32_t kFlagUp = 1;

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  std::vector<Prefix> Addresses;

  bool Up() const { return (Flags & kFlagUp) != 0; }
  // An IPv4 address to use as the local address towards `destination` (none: no destination),
  // or ErrAddrNotFound.
  Result<Prefix> PickIPv4Addr(const IPAddr& destination) const;
  // The same among the IPv6 addresses.
  Result<Prefix> PickIPv6Addr(const IPAddr& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

// One immutable build of the table.
class Table {
 public:
  static Table Build(const std::vector<platform::SystemInterface>& system);

  Result<InterfacePtr> ByName(const std::string& name) const;
  Result<InterfacePtr> ByAddr(const IPAddr& addr) const;
  bool IsLocal(const IPAddr& addr) const;
  const std::unordered_map<std::string, InterfacePtr>& All() const { return byName_; }

 private:
  std::unordered_map<std::string, InterfacePtr> byName_;
  std::unordered_map<IPAddr, InterfacePtr> byAddr_;
  // Longest-prefix match: per family, per prefix length (longest first), masked network -> owner.
  std::map<int, std::unordered_map<IPAddr, InterfacePtr>, std::greater<>> v4_, v6_;
};
using TablePtr = std::shared_ptr<const Table>;

// Keeps the outcome of one build (the table or its error) for a fixed time. Lookups during a
// build wait for it and share its outcome.
class Cache {
 public:
  using ListFunc = std::function<Result<std::vector<platform::SystemInterface>>()>;
  using NowFunc = std::function<Clock::time_point()>;
  static constexpr Clock::duration kKeep = std::chrono::seconds(20);

  explicit Cache(ListFunc list = platform::ListInterfaces, NowFunc now = Clock::now);
  Result<TablePtr> Get();
  void Flush();

 private:
  ListFunc list_;
  NowFunc now_;
  std::mutex mu_;
  std::optional<Result<TablePtr>> kept_;
  Clock::time_point builtAt_{};
};

// The interface named `name`, or ErrIfaceNotFound (or the table's build error).
Result<InterfacePtr> ResolveInterface(const std::string& name);
// The up interface that owns `addr`, else the one whose network is the longest match for it.
Result<InterfacePtr> ResolveInterfaceByAddr(const IPAddr& addr);
// Whether `addr` is an address of an up interface of this machine.
Result<bool> IsLocalIp(const IPAddr& addr);
// Every interface by name (up or not).
Result<std::unordered_map<std::string, InterfacePtr>> Interfaces();
// Forgets the kept table, so the next lookup reads the system again.
void FlushCache();

}  // namespace vantorel::iface
