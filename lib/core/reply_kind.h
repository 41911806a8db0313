#pragma once
// How the core's reply to each action is delivered to the waiting request.
#include "model/enums.h"

namespace vantorel::app::core {

enum class ReplyKind {
  Message,      // a pushed message: its data is the JSON text of the message
  Truth,        // the data must be a truth value
  PassThrough,  // the data is handed on unchanged
  Text,         // the data must be a text
};

ReplyKind replyKindOf(ActionMethod method);

}  // namespace vantorel::app::core
