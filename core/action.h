#pragma once
// The three envelopes of the app socket: requests (`Action`), replies (`ActionResult`) and the
// engine's unprompted messages, each one JSON object on one line.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace vantorel::core {

// ASCII letters compared without regard to case, as request keys are matched.
bool EqualFold(std::string_view a, std::string_view b);

// One request of the app.
struct Action {
  std::string Id;
  std::string Method;
  boost::json::value Data;          // null when absent
  boost::json::value DefaultValue;  // null when absent

  // The data when it is a JSON string, else the empty text.
  std::string_view DataText() const;
};

// Decodes one request line. Keys match their fields without regard to letter case, unknown keys
// are ignored, a missing key leaves its field empty, and the literal null is an empty request.
// Anything else that is not an object, and any value of the wrong type for "id" or "method",
// fails: the caller then ends the session.
Result<Action> DecodeAction(std::string_view line);

// JSON text of the default-value as the reply carries it back: every number passes through a
// 64-bit float and object keys come out in ascending byte order.
std::string EncodeDefaultValue(const boost::json::value& v);

// A reply line without its line feed: {"id":..,"method":..,"data":<data>}; `data` is JSON text.
std::string WrapMessage(std::string_view id, std::string_view method, std::string_view data);
// Same with a text result, sent as a JSON string.
std::string WrapText(std::string_view id, std::string_view method, std::string_view text);

// The kinds of pushed message.
enum class MessageType { Delay, Request, Loaded, Log };
std::string_view String(MessageType t);

// A push line without its line feed: a reply with the empty id and the method "message" whose
// data is the JSON string of {"type":..,"data":<payload>}; `payload` is JSON text.
std::string WrapPush(MessageType type, std::string_view payload);

}  // namespace vantorel::core
