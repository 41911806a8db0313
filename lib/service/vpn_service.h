#pragma once
// The platform's VPN service as the service worker reaches it: the method channel "vpn" (an
// interface: the desktop has no such service, so its channel answers "not built yet"), the
// listeners of the service's events, and the foreground-notification text.
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/state_records.h"
#include "runtime/async.h"

namespace vantorel::app::service {

// True from the start of the service entry on: only then is VpnService reachable.
bool serviceFlag();
void setServiceFlag(bool on);

class MethodChannel {
 public:
  // Answers a call of the platform; a null value is "none".
  using Handler = std::function<Task<boost::json::value>(std::string method, boost::json::value arguments)>;
  virtual ~MethodChannel() = default;
  virtual const std::string& name() const = 0;
  // Calls the platform; the platform's answer (null for none). A call the platform could not
  // serve fails with PlatformChannelError.
  virtual Task<boost::json::value> invokeMethod(std::string method, boost::json::value arguments) = 0;
  virtual void setMethodCallHandler(Handler handler) = 0;
};

// The channel of a platform that has no VPN service: every call fails with "not built yet".
std::shared_ptr<MethodChannel> makeUnbuiltVpnChannel();

struct ServiceListener {
  std::function<void(int fd)> onStarted;
  std::function<void(const std::string& dns)> onDnsChanged;
};

class VpnService {
 public:
  static constexpr const char* kChannelName = "vpn";

  // The process's service, made at first use with channelForNextInstance (else the unbuilt
  // channel). Fails with AppError while the service flag is off.
  static VpnService& instance();
  // The channel the next instance() that makes the service takes (tests put a fake here).
  static void setChannelForNextInstance(std::shared_ptr<MethodChannel> channel);
  static void resetForTest();

  explicit VpnService(std::shared_ptr<MethodChannel> channel);

  Task<bool> start(const AndroidVpnOptions& options);
  Task<bool> stop();
  Task<std::optional<bool>> setProtect(int fd);
  Task<std::optional<std::string>> resolverProcess(const ProcessData& data);

  void addListener(ServiceListener listener) { listeners_.push_back(std::move(listener)); }
  void setForegroundHandler(std::function<std::string()> handler) { foreground_ = std::move(handler); }
  // What "gc" runs (the engine's garbage collection).
  void setGcHandler(std::function<Task<>()> gc) { gc_ = std::move(gc); }

  MethodChannel& channel() { return *channel_; }

 private:
  Task<boost::json::value> answer(std::string method, boost::json::value arguments);
  // The channel's call; whatever fails in it is a failure of the platform channel.
  Task<boost::json::value> call(std::string method, boost::json::value arguments);

  std::shared_ptr<MethodChannel> channel_;
  std::vector<ServiceListener> listeners_;
  std::function<std::string()> foreground_;
  std::function<Task<>()> gc_;
};

}  // namespace vantorel::app::service
