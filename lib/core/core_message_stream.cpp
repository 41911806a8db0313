#include "core/core_message_stream.h"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "core/json_text.h"
#include "runtime/errors.h"

namespace vantorel::app::core {

CoreMessageStream& CoreMessageStream::instance() {
  static CoreMessageStream s;
  return s;
}

void CoreMessageStream::addListener(CoreMessageListener* l) { listeners_.push_back(l); }

void CoreMessageStream::removeListener(CoreMessageListener* l) { std::erase(listeners_, l); }

void CoreMessageStream::add(std::string_view text) {
  if (text.empty()) return;
  auto message = parseObject(text);
  const auto* type = message.if_contains("type");
  if (!type || !type->is_string()) throw ArgumentError("message: \"type\" must be one of log, delay, request, loaded");
  const std::string_view kind = type->get_string();
  if (kind != "log" && kind != "delay" && kind != "request" && kind != "loaded")
    throw ArgumentError("message: unknown type " + std::string(kind));
  if (listeners_.empty()) return;
  const boost::json::value* found = message.if_contains("data");
  const boost::json::value data = found ? *found : boost::json::value();
  // A copy: a handler may add or remove listeners.
  auto listeners = listeners_;
  for (auto* l : listeners) {
    if (kind == "log") {
      l->onLog(data);
    } else if (kind == "delay") {
      l->onDelay(data);
    } else if (kind == "request") {
      l->onRequest(data);
    } else {
      if (!data.is_string()) throw TypeError("message: the data of loaded must be a text");
      l->onLoaded(std::string(data.get_string()));
    }
  }
}

}  // namespace vantorel::app::core
