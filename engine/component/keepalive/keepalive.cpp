#include "component/keepalive/keepalive.h"

#include <atomic>
#include <cstdint>

#include "common/platform/socket.h"

namespace vantorel::keepalive {
namespace {

std::atomic<int64_t> idleNs{0};
std::atomic<int64_t> intervalNs{0};
std::atomic<bool> disabled{false};

constexpr Duration kDefaultIdle = std::chrono::seconds(15);
constexpr Duration kDefaultInterval = std::chrono::seconds(15);
constexpr int kDefaultCount = 9;

// Socket options count whole seconds: round up so a short time never becomes "unchanged".
int toSeconds(Duration d, Duration dflt) {
  if (d < Duration::zero()) return 0;
  if (d == Duration::zero()) d = dflt;
  // 1500 ms gives 2 and 1 ns gives 1. The limit is applied in 64 bits, before the narrowing to int
  // could overflow.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::min<int64_t>(s, INT32_MAX));
}

KeepAliveConfig current() { return KeepAliveConfig{true, KeepAliveIdle(), KeepAliveInterval(), 0}; }

void setNetConfig(NetKeepAlive& cfg) {
  if (DisableKeepAlive()) {
    // Clearing Enable is not enough: ApplyNetKeepAlive would then fall back to this period and
    // turn keep-alive on for zero or more.
    cfg.KeepAlive = Duration(-1);
    cfg.Config.Enable = false;
  } else {
    cfg.Config = current();
  }
}

}  // namespace

void SetKeepAliveIdle(Duration d) { idleNs.store(d.count(), std::memory_order_relaxed); }
void SetKeepAliveInterval(Duration d) { intervalNs.store(d.count(), std::memory_order_relaxed); }
Duration KeepAliveIdle() { return Duration(idleNs.load(std::memory_order_relaxed)); }
Duration KeepAliveInterval() { return Duration(intervalNs.load(std::memory_order_relaxed)); }

void SetDisableKeepAlive(bool disable) {
  // Stored before the notice, so a callback that calls TCPKeepAlive already acts on the new value.
  disabled.store(disable, std::memory_order_relaxed);
  DisableKeepAliveNotice().Emit(disable);
}

bool DisableKeepAlive() { return disabled.load(std::memory_order_relaxed); }

void SetNetDialer(NetKeepAlive& dialer) { setNetConfig(dialer); }
void SetNetListenConfig(NetKeepAlive& listenConfig) { setNetConfig(listenConfig); }

Result<void> ApplyKeepAliveConfig(int fd, const KeepAliveConfig& cfg) {
  if (auto r = platform::SetKeepAlive(fd, cfg.Enable); !r || !cfg.Enable) return r;
  int count = cfg.Count < 0 ? 0 : (cfg.Count == 0 ? kDefaultCount : cfg.Count);
  return platform::SetKeepAliveParams(fd, toSeconds(cfg.Idle, kDefaultIdle), toSeconds(cfg.Interval, kDefaultInterval),
                                      count);
}

void ApplyNetKeepAlive(int fd, const NetKeepAlive& cfg) {
  // An enabled Config wins over the period. Otherwise the period serves as both idle time and
  // interval, and zero still turns keep-alive on, with the defaults.
  if (cfg.Config.Enable) {
    (void)ApplyKeepAliveConfig(fd, cfg.Config);
  } else if (cfg.KeepAlive >= Duration::zero()) {
    (void)ApplyKeepAliveConfig(fd, KeepAliveConfig{true, cfg.KeepAlive, cfg.KeepAlive, 0});
  }
}

void TCPKeepAlive(int fd) {
  if (fd < 0) return;
  if (DisableKeepAlive()) {
    (void)platform::SetKeepAlive(fd, false);
  } else {
    (void)ApplyKeepAliveConfig(fd, current());
  }
}

void TCPKeepAlive(const net::Conn& conn) { TCPKeepAlive(conn.NativeHandle()); }

utils::Callback<bool>& DisableKeepAliveNotice() {
  static utils::Callback<bool> n;
  return n;
}

}  // namespace vantorel::keepalive
