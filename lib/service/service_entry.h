#pragma once
// The app's second entry, for platforms that run the engine inside the app: a platform service
// starts it in a worker of its own, and it drives the engine library through its exports and
// message ports and the platform's VPN service through the channel "vpn". The desktop build never
// enters it (its engine is the core child over the socket).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async.h"
#include "service/message_ports.h"

namespace vantorel::app::service {

class CoreLibrary;
class VpnService;

// The name under which the UI worker's port would be registered (nothing in the app does).
inline constexpr const char* kMainWorkerPortName = "WendrixMainIsolate";

struct ServiceOptions {
  // The engine library dlopen looks for.
  std::string libraryName = "libzelvo.so";
  // Ends the process (a failed quick start); tests record the status instead.
  std::function<void(int status)> exitProcess;
};

class ServiceWorker {
 public:
  explicit ServiceWorker(ServiceOptions options = {});
  ~ServiceWorker();
  ServiceWorker(const ServiceWorker&) = delete;
  ServiceWorker& operator=(const ServiceWorker&) = delete;

  // The entry's steps; fails when the library cannot be opened or lacks an export. "quick" among
  // the arguments starts the engine at once. The ports it opens stay open while the worker lives.
  Task<> run(std::vector<std::string> arguments);

  // One-shot ports: the first text the library posts back is the answer.
  Task<std::string> quickStartCore(std::string home, std::string parameters, std::string state);
  Task<std::string> invokeCoreAction(std::string request);
  // Requests from the UI worker's port, and the engine's messages forwarded to it.
  void attachToMainWorker();
  // One message of the invoke port: "process" resolves a connection's process, "protect" keeps a
  // socket out of the VPN. A bad message fails alone.
  Task<> handleInvokeMessage(std::string text);
  // {"title": profile name, "content": traffic text} of the foreground notification.
  std::string foregroundParams();

  // Set once quick start has run its course (for tests): the process exit status asked for, if any.
  std::optional<int> exitStatus() const { return exitStatus_; }

 private:
  Task<> finishQuickStart(std::string result);
  CoreLibrary& library();

  ServiceOptions options_;
  CoreLibrary* library_ = nullptr;
  std::unique_ptr<ReceivePort> invokePort_;
  std::unique_ptr<ReceivePort> requestPort_;
  std::unique_ptr<ReceivePort> messagePort_;
  std::optional<int> exitStatus_;
};

// The entry (arguments: the platform's texts); runs the process's one worker.
Task<> _service(std::vector<std::string> arguments);

}  // namespace vantorel::app::service
