/*
 * Decodes each pushed text into a typed message and hands it to the registered listeners before
 * add returns. The envelope is parsed first, its type then picks the decoder for the payload, and
 * the matching handler runs on the listeners in the order they were added. Listeners are kept as
 * raw pointers that are not owned, so each must be removed before it is destroyed.
 */
#include "core/core_message_stream.h"

#include <algorithm>

#include "core/json_text.h"
#include "runtime/errors.h"

namespace vantorel::app::core {

CoreMessageStream& CoreMessageStream::instance() {
  static CoreMessageStream s;
  return s;
}

void CoreMessageStream::addListener(CoreMessageListener* l) { listeners_.push_back(l); }

// Drops every entry equal to l, so one call undoes repeated adds; an unknown pointer changes
// nothing.
void CoreMessageStream::removeListener(CoreMessageListener* l) { std::erase(listeners_, l); }

void CoreMessageStream::add(std::string_view text) {
  if (text.empty()) return;
  const auto message = AppMessage::fromJson(parseObject(text));
  // Checked after the envelope is decoded, so a malformed text fails even when nobody listens.
  if (listeners_.empty()) return;
  // A copy: a handler may add or remove listeners.
  auto listeners = listeners_;
  switch (message.type) {
    case AppMessageType::log: {
      const auto log = Log::fromJson(message.data);
      for (auto* l : listeners) l->onLog(log);
      break;
    }
    case AppMessageType::delay: {
      const auto delay = Delay::fromJson(message.data);
      for (auto* l : listeners) l->onDelay(delay);
      break;
    }
    case AppMessageType::request: {
      const auto connection = Connection::fromJson(message.data);
      for (auto* l : listeners) l->onRequest(connection);
      break;
    }
    case AppMessageType::loaded: {
      if (!message.data.is_string()) throw TypeError("message: the data of loaded must be a text");
      const std::string name(message.data.get_string());
      for (auto* l : listeners) l->onLoaded(name);
      break;
    }
  }
}

}  // namespace vantorel::app::core
