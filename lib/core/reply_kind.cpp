/*
 * Sorts the core's actions by the form their reply data must take; a plain switch without state.
 */
#include "core/reply_kind.h"

namespace vantorel::app::core {

ReplyKind replyKindOf(ActionMethod method) {
  using enum ActionMethod;
  switch (method) {
    case message: return ReplyKind::Message;
    case initZelvo:
    case getIsInit:
    case shutdown:
    case resetTraffic:
    case closeConnections:
    case closeConnection:
    case stopListener: return ReplyKind::Truth;
    case forceGc:
    case startLog:
    case stopLog:
    case setFdMap:
    case setProcessMap:
    case setState:
    case startTun:
    case stopTun:
    case getRunTime:
    case updateDns:
    case getAndroidVpnOptions:
    case getCurrentProfileName:
    case startListener:  // true, or the text of the listeners that did not open
      return ReplyKind::PassThrough;
    // Methods not named above must answer with a text, so a new action with another kind of reply
    // needs its own case.
    default: return ReplyKind::Text;
  }
}

}  // namespace vantorel::app::core
