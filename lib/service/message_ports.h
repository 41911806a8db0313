#pragma once
// Message ports inside one process: a receive port is a queue that hands each message, in order,
// to its handler on the thread that opened it; its native number lets any thread (the engine
// library's among them) post to it. Messages are texts or the sending end of another port.
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/async.h"
#include "service/native_api.h"

namespace vantorel::app::service {

// The sending end of a port; posting to a closed port does nothing.
struct SendPort {
  std::int64_t id = 0;
  bool operator==(const SendPort&) const = default;
};

using PortMessage = std::variant<std::string, SendPort>;

// Thread-safe: queues message for the port's handler; false when the port is closed or unknown.
bool postToPort(std::int64_t port, PortMessage message);
inline bool send(SendPort to, PortMessage message) { return postToPort(to.id, std::move(message)); }

class ReceivePort {
 public:
  using Handler = std::function<void(PortMessage)>;
  // Opens the port on the calling thread (which must run a Qt event loop).
  explicit ReceivePort(Handler handler);
  ~ReceivePort();
  ReceivePort(const ReceivePort&) = delete;
  ReceivePort& operator=(const ReceivePort&) = delete;

  std::int64_t nativePort() const { return id_; }
  SendPort sendPort() const { return {id_}; }
  // Idempotent; messages still queued are dropped. Safe inside the port's own handler.
  void close();
  bool closed() const;

  struct State;  // shared with the posting side

 private:
  std::int64_t id_;
  std::shared_ptr<State> state_;
};

// The process-wide names of ports (the registry a worker looks its peer up in).
bool registerPortName(const std::string& name, SendPort port);
void removePortName(const std::string& name);
std::optional<SendPort> lookupPortByName(const std::string& name);

// Opens a one-shot port, hands its native number to call, and completes with the first text that
// arrives on it; the port then closes and later arrivals are dropped.
Task<std::string> firstTextOnNewPort(std::function<void(std::int64_t port)> call);

// The table handed to the engine library: posting goes to postToPort.
const VantorelNativeApi* nativeApi();

}  // namespace vantorel::app::service
