/*
 * Holds the process-wide objects and carries engine events to the app as pushes. Both the lock and
 * the limiter are channels filled with tokens: taking one means receiving, giving it back means
 * sending. Hooks and the log pump look up the connection at each event, so they can be installed
 * or started before there is one. A log pump runs until its subscription yields no more events.
 */
#include "core/common.h"

#include <boost/json.hpp>

#include "common/runtime.h"
#include "core/action.h"
#include "core/server.h"
#include "hub/bridge/bridge.h"
#include "hub/hub.h"

namespace vantorel::core {

// The one token in the channel means unlocked, so the constructor has to put it there or the first
// `Lock` would wait forever.
AsyncLock::AsyncLock() : tokens_(Runtime::Default().Next(), 1) { tokens_.TrySend(0); }

Task<void> AsyncLock::Lock() { co_await tokens_.Receive(); }

// Nothing records which task holds the lock, which is what lets another task release it; call this
// once for each completed `Lock`.
void AsyncLock::Unlock() { tokens_.TrySend(0); }

// With n at 50, fifty tasks pass `Acquire` at once and the next is suspended until a `Release`.
Limiter::Limiter(size_t n) : tokens_(Runtime::Default().Next(), n) {
  for (size_t i = 0; i < n; ++i) tokens_.TrySend(0);
}

Task<void> Limiter::Acquire() { co_await tokens_.Receive(); }

void Limiter::Release() { tokens_.TrySend(0); }

Bridge& State() {
  static Bridge* b = new Bridge();  // used by tasks that may outlive main's return
  return *b;
}

namespace {

std::string delayJSON(const std::string& url, const std::string& name, int32_t value) {
  boost::json::object o;
  o["url"] = url;
  o["name"] = name;
  o["value"] = value;
  return boost::json::serialize(o);
}

}  // namespace

hub::Engine& Engine() {
  static hub::Engine* engine = new hub::Engine();
  return *engine;
}

void InstallHooks() {
  hub::bridge::InstallHooks(
      Engine(), {
                    .delay = [](const std::string& url, const std::string& name,
                                int32_t delay) { SendLine(WrapPush(MessageType::Delay, delayJSON(url, name, delay))); },
                    // Asked inside connection set-up: the request's line is built only when it would be sent.
                    .wanted =
                        [] {
                          const auto& c = Connection();
                          return c && !c->Full();
                        },
                    .request =
                        [](std::string json) {
                          // The connection is tested again because it may have gone since `wanted`
                          // was asked.
                          if (const auto& c = Connection()) c->Send(WrapPush(MessageType::Request, json), true);
                        },
                    .loaded =
                        [](const std::string& name) {
                          // Serialising the bare name yields a quoted, escaped JSON string, as
                          // `WrapPush` needs JSON text.
                          std::string payload = boost::json::serialize(boost::json::value(name));
                          SendLine(WrapPush(MessageType::Loaded, payload));
                        },
                });
}

namespace {

// The subscription is taken by value, so the pump keeps its own handle after `StopLog` resets the
// shared one.
Task<void> logPump(log::Subscription sub) {
  for (;;) {
    auto ev = co_await sub->Receive();
    if (!ev) co_return;
    // The level is read for each event, so a change applies to a pump already running.
    if (static_cast<int32_t>(ev->LogLevel) < static_cast<int32_t>(log::CurrentLevel())) continue;
    const auto& c = Connection();
    if (!c || c->Full()) continue;
    c->Send(WrapPush(MessageType::Log, ev->MarshalJSON()), true);
  }
}

}  // namespace

void StartLog() {
  auto& s = State();
  // Held across the swap, so two overlapping starts cannot both replace the same subscription.
  std::lock_guard lk(s.logMu);
  if (s.logSub) log::UnSubscribe(s.logSub);
  s.logSub = log::Subscribe();
  Spawn(Runtime::Default().Next(), logPump(s.logSub));
}

void StopLog() {
  auto& s = State();
  std::lock_guard lk(s.logMu);
  if (!s.logSub) return;
  log::UnSubscribe(s.logSub);
  s.logSub.reset();
}

void FreeOSMemory() { hub::bridge::FreeOSMemory(); }

}  // namespace vantorel::core
