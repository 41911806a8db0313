#pragma once
// The messages the core pushes on its own (log lines, delay results, new connections, loaded
// providers), handed to whoever listens. Nothing of the app listens yet: messages are decoded and,
// with no listener, dropped.
#include <string>
#include <string_view>
#include <vector>

#include "model/exchange_records.h"
#include "model/traffic.h"

namespace vantorel::app::core {

class CoreMessageListener {
 public:
  virtual ~CoreMessageListener() = default;
  virtual void onLog(const Log&) {}
  virtual void onDelay(const Delay&) {}
  // A connection the engine started tracking.
  virtual void onRequest(const Connection&) {}
  // The name of a provider that finished its first load.
  virtual void onLoaded(const std::string&) {}
};

class CoreMessageStream {
 public:
  static CoreMessageStream& instance();

  // The data text of one pushed message. An empty text is ignored; one that does not decode, or
  // whose "type" is none of the four kinds, fails (TypeError, FormatError or ArgumentError).
  void add(std::string_view text);

  void addListener(CoreMessageListener* l);
  void removeListener(CoreMessageListener* l);

 private:
  std::vector<CoreMessageListener*> listeners_;
};

}  // namespace vantorel::app::core
