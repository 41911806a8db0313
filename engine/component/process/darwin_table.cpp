#include <array>
#include <charconv>
#include <cstring>

#include "component/process/process.h"

namespace vantorel::process {

namespace {
constexpr size_t kHeader = 24;
constexpr size_t kPortAt = 18;
constexpr size_t kFlagsAt = 44;
constexpr size_t kAddr6At = 64;
constexpr size_t kAddr4At = 76;
constexpr size_t kPidAt = 172;
constexpr uint8_t kFlagV4 = 0x1, kFlagV6 = 0x2;
}  // namespace

size_t DarwinRecordSize(std::string_view osRelease, bool tcp) {
  auto dot = osRelease.find('.');
  auto major = osRelease.substr(0, dot);
  int v = 0;
  auto [p, ec] = std::from_chars(major.data(), major.data() + major.size(), v);
  if (ec != std::errc() || p != major.data() + major.size()) v = 0;
  size_t base = v < 22 ? 384 : 408;
  return tcp ? base + 208 : base;
}

Result<Owner> FindInDarwinTable(std::string_view table, size_t recordSize, bool udp, const IPAddr& ip, uint16_t port,
                                const std::function<Result<std::string>(uint32_t pid)>& pathOf) {
  // A record must at least reach the last field read; a smaller size would read past it.
  if (recordSize < kPidAt + 4) return Fail(ErrNotFound());
  const bool want4 = ip.Is4();
  std::string fallback;
  for (size_t off = kHeader; table.size() >= recordSize && off <= table.size() - recordSize; off += recordSize) {
    auto rec = reinterpret_cast<const uint8_t*>(table.data() + off);
    uint16_t lport = uint16_t((rec[kPortAt] << 8) | rec[kPortAt + 1]);
    if (lport != port) continue;
    uint8_t flags = rec[kFlagsAt];
    IPAddr local;
    if (want4) {
      if (!(flags & kFlagV4)) continue;
      local =
          IPAddr::V4(std::array<uint8_t, 4>{rec[kAddr4At], rec[kAddr4At + 1], rec[kAddr4At + 2], rec[kAddr4At + 3]});
    } else {
      if (!(flags & kFlagV6)) continue;
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), rec + kAddr6At, 16);
      local = IPAddr::V6(b).Unmap();
    }
    uint32_t pid = 0;
    std::memcpy(&pid, rec + kPidAt, 4);  // the machine's own byte order
    if (local == ip.WithZone({})) {
      auto path = pathOf(pid);
      if (!path) return Fail(path.error());
      return Owner{0, *path};
    }
    if (udp && local.IsUnspecified() && local.BitLen() == ip.BitLen()) {
      auto path = pathOf(pid);
      fallback = path ? *path : std::string();
    }
  }
  if (udp && !fallback.empty()) return Owner{0, fallback};
  return Fail(ErrNotFound());
}

const DiagSocket* PickDiagSocket(const std::vector<DiagSocket>& sockets, bool udp, const IPAddr& ip, uint16_t port) {
  const DiagSocket* fallback = nullptr;
  IPAddr want = ip.WithZone({});
  for (const auto& s : sockets) {
    // A record without an inode (TIME_WAIT, or a socket its process has let go) belongs to no
    // process, and a new connection to another peer may already use its address and port.
    if (s.SrcPort != port || s.Inode == 0) continue;
    IPAddr local = s.Src.Unmap();
    if (local == want.Unmap()) return &s;
    if (udp && local.IsUnspecified() && s.Src.BitLen() >= want.BitLen()) fallback = &s;
  }
  return fallback;
}

}  // namespace vantorel::process
