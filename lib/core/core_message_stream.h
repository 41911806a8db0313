#pragma once
// The messages the core pushes on its own (log lines, delay results, new connections, loaded
// providers), handed to whoever listens. Nothing of the app listens yet: messages are decoded and,
// with no listener, dropped.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vantorel::app::core {

class CoreMessageListener {
 public:
  virtual ~CoreMessageListener() = default;
  // {"LogLevel", "Payload"}
  virtual void onLog(const boost::json::value&) {}
  // {"url", "name", "value"}
  virtual void onDelay(const boost::json::value&) {}
  // a tracked connection's record
  virtual void onRequest(const boost::json::value&) {}
  // a provider's name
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
