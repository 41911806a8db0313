#include "service/message_ports.h"

#include <QMetaObject>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "runtime/completer.h"

namespace vantorel::app::service {

struct ReceivePort::State {
  Handler handler;
  std::atomic<bool> closed{false};
  // Guards receiver against its deletion while another thread posts to it.
  std::mutex mutex;
  // Lives on the opening thread: queued calls to it run there, in posting order. Not touched
  // once closed is set (under mutex).
  QObject* receiver = nullptr;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::int64_t, std::weak_ptr<ReceivePort::State>> ports;
  std::map<std::string, SendPort> names;
  // Port numbers are never reused within a process.
  std::int64_t next = 0x5a0000001;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static port
  return *r;
}

bool postNativeText(std::int64_t port, const char* text) {
  if (!text) return false;
  return postToPort(port, std::string(text));
}

const VantorelNativeApi kNativeApi{1, &postNativeText};

}  // namespace

bool postToPort(std::int64_t port, PortMessage message) {
  std::shared_ptr<ReceivePort::State> state;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(port);
    if (it == r.ports.end()) return false;
    state = it->second.lock();
  }
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  if (state->closed) return false;
  return QMetaObject::invokeMethod(
      state->receiver,
      [state, m = std::move(message)]() mutable {
        if (!state->closed) state->handler(std::move(m));
      },
      Qt::QueuedConnection);
}

ReceivePort::ReceivePort(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->receiver = new QObject;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next++;
  r.ports[id_] = state_;
}

ReceivePort::~ReceivePort() { close(); }

void ReceivePort::close() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.ports.erase(id_);
  }
  std::lock_guard lock(state_->mutex);
  if (state_->closed.exchange(true)) return;
  // Not deleted at once: close may run inside a call the receiver is delivering. Calls still
  // queued go with it.
  state_->receiver->deleteLater();
  state_->receiver = nullptr;
}

bool ReceivePort::closed() const { return state_->closed; }

bool registerPortName(const std::string& name, SendPort port) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.names.emplace(name, port).second;
}

void removePortName(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.names.erase(name);
}

std::optional<SendPort> lookupPortByName(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.names.find(name);
  if (it == r.names.end()) return std::nullopt;
  return it->second;
}

Task<std::string> firstTextOnNewPort(std::function<void(std::int64_t port)> call) {
  Completer<std::string> first;
  auto port = std::make_shared<std::unique_ptr<ReceivePort>>();
  *port = std::make_unique<ReceivePort>([first, port](PortMessage m) mutable {
    auto* text = std::get_if<std::string>(&m);
    if (!text) return;
    if (first.complete(std::move(*text)) && *port) (*port)->close();
  });
  try {
    call((*port)->nativePort());
  } catch (...) {
    port->reset();  // the handler holds the port: let both go
    throw;
  }
  std::string text = co_await first;
  port->reset();
  co_return text;
}

const VantorelNativeApi* nativeApi() { return &kNativeApi; }

}  // namespace vantorel::app::service
