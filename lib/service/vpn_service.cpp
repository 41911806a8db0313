#include "service/vpn_service.h"

#include <atomic>
#include <limits>

#include "model/values.h"
#include "runtime/errors.h"
#include "runtime/platform_error.h"

namespace vantorel::app::service {

namespace {

std::atomic<bool> flag{false};

std::shared_ptr<MethodChannel>& nextChannel() {
  static std::shared_ptr<MethodChannel> c;
  return c;
}

std::unique_ptr<VpnService>& processService() {
  static std::unique_ptr<VpnService> s;
  return s;
}

class UnbuiltChannel final : public MethodChannel {
 public:
  const std::string& name() const override { return name_; }
  Task<boost::json::value> invokeMethod(std::string method, boost::json::value) override {
    throw PlatformChannelError("the platform's VPN service (channel \"vpn\", method \"" + method +
                               "\") is not built yet");
    co_return boost::json::value(nullptr);
  }
  void setMethodCallHandler(Handler) override {}

 private:
  std::string name_ = VpnService::kChannelName;
};

// Null stays distinct from false as nullopt. Other kinds fail, numbers included: 1 is not taken as
// true.
std::optional<bool> optionalBool(const boost::json::value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_null()) return std::nullopt;
  throw TypeError("the VPN service answered a value that is no truth value");
}

}  // namespace

bool serviceFlag() { return flag; }
void setServiceFlag(bool on) { flag = on; }

std::shared_ptr<MethodChannel> makeUnbuiltVpnChannel() { return std::make_shared<UnbuiltChannel>(); }

// The flag is checked on each call, even once the service exists. Building uses up the waiting
// channel, so after resetForTest() a new instance gets the unbuilt one unless another is set.
VpnService& VpnService::instance() {
  if (!serviceFlag()) throw AppError("the VPN service is reachable only in the service worker");
  auto& s = processService();
  if (!s) {
    auto channel = nextChannel() ? nextChannel() : makeUnbuiltVpnChannel();
    nextChannel().reset();
    s = std::make_unique<VpnService>(std::move(channel));
  }
  return *s;
}

void VpnService::setChannelForNextInstance(std::shared_ptr<MethodChannel> channel) {
  nextChannel() = std::move(channel);
}

void VpnService::resetForTest() {
  processService().reset();
  nextChannel().reset();
}

VpnService::VpnService(std::shared_ptr<MethodChannel> channel) : channel_(std::move(channel)) {
  channel_->setMethodCallHandler([this](std::string method, boost::json::value arguments) {
    return answer(std::move(method), std::move(arguments));
  });
}

// The invocation and the await both sit inside the try, so a failure at either point is converted.
// A PlatformChannelError passes unchanged; another std::exception keeps only its message.
Task<boost::json::value> VpnService::call(std::string method, boost::json::value arguments) {
  try {
    auto c = channel_->invokeMethod(std::move(method), std::move(arguments));
    co_return co_await std::move(c);
  } catch (const PlatformChannelError&) {
    throw;
  } catch (const std::exception& e) {
    throw PlatformChannelError(e.what());
  }
}

Task<bool> VpnService::start(const AndroidVpnOptions& options) {
  boost::json::object args;
  args["data"] = toJsonText(options.toJson());
  auto c = call("start", std::move(args));
  const boost::json::value answer = co_await std::move(c);
  // A null answer counts as false. A wrong kind raises TypeError here, outside call(), so it is
  // not turned into PlatformChannelError.
  co_return optionalBool(answer).value_or(false);
}

Task<bool> VpnService::stop() {
  auto c = call("stop", nullptr);
  const boost::json::value answer = co_await std::move(c);
  co_return optionalBool(answer).value_or(false);
}

Task<std::optional<bool>> VpnService::setProtect(int fd) {
  boost::json::object args;
  args["fd"] = fd;
  auto c = call("setProtect", std::move(args));
  const boost::json::value answer = co_await std::move(c);
  // Unlike start() and stop(), this leaves a null answer visible to the caller as nullopt.
  co_return optionalBool(answer);
}

Task<std::optional<std::string>> VpnService::resolverProcess(const ProcessData& data) {
  boost::json::object args;
  args["data"] = toJsonText(data.toJson());
  auto c = call("resolverProcess", std::move(args));
  const boost::json::value answer = co_await std::move(c);
  if (answer.is_string()) co_return std::string(answer.as_string());
  if (answer.is_null()) co_return std::nullopt;
  throw TypeError("the VPN service answered a process that is no text");
}

// A method name that is not handled here is answered with null and is no error.
Task<boost::json::value> VpnService::answer(std::string method, boost::json::value arguments) {
  if (method == "gc") {
    if (gc_) {
      auto gc = gc_();
      co_await std::move(gc);
    }
    co_return boost::json::value(nullptr);
  }
  if (method == "getStartForegroundParams") co_return boost::json::value(foreground_ ? foreground_() : std::string());
  if (method == "started") {
    // The range is checked on the 64-bit value before the cast, which could otherwise change it:
    // 2147483648 is refused, not wrapped to a negative descriptor.
    if (!arguments.is_int64() || arguments.as_int64() < 0 || arguments.as_int64() > std::numeric_limits<int>::max())
      throw TypeError("\"started\" needs a file descriptor");
    const int fd = static_cast<int>(arguments.as_int64());
    // A copy: a listener may add another one.
    const auto listeners = listeners_;
    for (const auto& l : listeners)
      if (l.onStarted) l.onStarted(fd);
    co_return boost::json::value(nullptr);
  }
  if (method == "dnsChanged") {
    if (!arguments.is_string()) throw TypeError("\"dnsChanged\" needs a text");
    const std::string dns(arguments.as_string());
    const auto listeners = listeners_;
    for (const auto& l : listeners)
      if (l.onDnsChanged) l.onDnsChanged(dns);
    co_return boost::json::value(nullptr);
  }
  co_return boost::json::value(nullptr);
}

}  // namespace vantorel::app::service
