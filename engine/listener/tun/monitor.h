#pragma once
// The two monitors of the system's network state: one that reports every change of links,
// addresses and routes, and one over it that follows the default interface (the interface of the
// main table's default route) and reports when it changes or goes away.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace vantorel::listener::tun {

class NetworkUpdateMonitor {
 public:
  NetworkUpdateMonitor() = default;
  ~NetworkUpdateMonitor();
  NetworkUpdateMonitor(const NetworkUpdateMonitor&) = delete;
  NetworkUpdateMonitor& operator=(const NetworkUpdateMonitor&) = delete;

  // Called on the monitor's thread after each batch of changes.
  void RegisterCallback(std::function<void()> fn);
  Result<void> Start();
  // Stops the thread; idempotent.
  Result<void> Close();

 private:
  void run();
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
  int fd_ = -1, stopFd_ = -1;
  std::thread thread_;
};

class DefaultInterfaceMonitor {
 public:
  // Name of the current default interface, "" for none.
  using Lookup = std::function<std::string()>;
  // name: the new default interface, "" when it is lost.
  using Callback = std::function<void(const std::string& name)>;

  DefaultInterfaceMonitor(std::shared_ptr<NetworkUpdateMonitor> updates, Lookup lookup);
  void RegisterCallback(Callback fn);
  // Reads the default interface once and follows the update monitor from then on.
  Result<void> Start();
  Result<void> Close();
  std::string DefaultInterfaceName() const;

 private:
  void update();
  std::shared_ptr<NetworkUpdateMonitor> updates_;
  Lookup lookup_;
  mutable std::mutex mu_;
  std::string current_;
  std::vector<Callback> callbacks_;
  bool closed_ = false;
};

// The interface of the main table's default route (IPv4 first, then IPv6), "" for none.
std::string SystemDefaultInterface();

}  // namespace vantorel::listener::tun
