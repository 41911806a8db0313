#pragma once
// The TUN device of the stack service: its name, the options it is opened with, and the open
// device with its addresses, MTU and (with auto-route) the routes and policy rules that send the
// machine's traffic into it. On Linux the device is a /dev/net/tun interface; routes live in a
// table of their own, reached by one rule per family that every packet without the engine's
// routing mark takes, so the engine's own sockets never loop back into the device.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "component/iface/iface.h"

namespace vantorel::listener::tun {

// What the device is opened with (only what this platform uses).
struct DeviceOptions {
  std::string Name;
  std::vector<iface::Prefix> Inet4Address, Inet6Address;
  uint32_t MTU = 9000;
  bool GSO = false;
  // With offloads on, the largest TCP super-segment the kernel hands the device and the stack
  // writes to it (at most 64 KiB: the device's reads are sized for that).
  uint32_t GSOMaxSize = 65536;
  bool AutoRoute = false;
  uint32_t IPRoute2TableIndex = 2022;
  uint32_t IPRoute2RuleIndex = 9000;
  uint32_t AutoRedirectInputMark = 0x2023;
  uint32_t AutoRedirectOutputMark = 0x2024;
  // The mark the engine's own sockets carry; packets with it bypass the device's routes.
  uint32_t RoutingMark = 0;
  bool StrictRoute = false;
  std::vector<iface::Prefix> Inet4RouteAddress, Inet6RouteAddress;
  std::vector<iface::Prefix> Inet4RouteExcludeAddress, Inet6RouteExcludeAddress;
  std::vector<IPAddr> Inet4LoopbackAddress, Inet6LoopbackAddress;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  int FileDescriptor = 0;
  bool RecvMsgX = true, SendMsgX = false;
  // Queues of the device, each with a descriptor (and a reader) of its own; the kernel keeps a
  // flow on one queue. 0: one per hardware thread up to kMaxDeviceQueues. An adopted descriptor
  // is one queue.
  uint32_t Queues = 0;
};

inline constexpr uint32_t kMaxDeviceQueues = 4;

// gso-max-size as the device applies it: within what one packet of the device can carry, and
// no smaller than an IPv6 minimum MTU.
uint32_t GSOMaxSizeOf(const DeviceOptions& o);

// The names of the system's interfaces.
using InterfaceLister = std::function<Result<std::vector<std::string>>()>;
Result<std::vector<std::string>> SystemInterfaceNames();

// The first free "utunN" among the listed interfaces; "utun" when the list cannot be read.
std::string CalculateInterfaceName(const InterfaceLister& list = SystemInterfaceNames);
// Whether a configured name is usable ("utun" and a number that fits 16 bits, signed); logs a
// warning when it is not.
bool checkTunName(const std::string& name);

class Device {
 public:
  // Opens (or, with a descriptor, adopts) the device and applies the options. On failure every
  // step taken is undone.
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const { return options_.Name; }
  int Index() const { return index_; }
  // The first queue's descriptor.
  int Fd() const { return fd_; }
  // Every queue's descriptor (the first is Fd()); a packet may be written to any of them.
  const std::vector<int>& QueueFds() const { return queues_; }
  const DeviceOptions& Options() const { return options_; }
  // The virtio-net header's length in front of each packet: 0 without offloads (GSO off, the
  // kernel refused them, or an adopted descriptor opened without headers).
  size_t VnetHeaderLen() const { return vnetLen_; }

  // Removes the rules and routes and closes the device; idempotent. The last failure is
  // returned, but every step is taken.
  Result<void> Close();

 private:
  explicit Device(DeviceOptions o) : options_(std::move(o)) {}
  Result<void> setup();
  Result<void> addRoutes();

  DeviceOptions options_;
  int fd_ = -1;
  std::vector<int> queues_;
  bool ownsFd_ = true;
  int index_ = 0;
  size_t vnetLen_ = 0;
  bool routed_ = false;
  std::vector<int> ruleFamilies_;
};

}  // namespace vantorel::listener::tun
