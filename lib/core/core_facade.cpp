#include "core/core_facade.h"

#include <QStringDecoder>

#include <boost/json/serialize.hpp>

#include "core/json_text.h"
#include "core/proxies_decode.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/worker.h"

namespace vantorel::app::core {

namespace {

using namespace std::chrono_literals;

// No answer from the core is not a success: the profile may not have been checked or applied.
constexpr auto kConfigTimeout = 60s;

// Returns std::string only to fit invoke's on-time-out parameter. The exception leaves invoke at
// the time-out and passes through throwIfError to the caller.
std::string failWithoutAnswer() { throw CoreNoAnswerError("core did not answer"); }

// For these actions the reply text is the error and "" means success. The task is taken by value
// so that it lives in this coroutine's frame while it is awaited.
Task<> throwIfError(Task<std::string> reply) {
  const std::string error = co_await std::move(reply);
  if (!error.empty()) throw AppError(error);
}

}  // namespace

CoreFacade& CoreFacade::instance(CoreClient::Start start) {
  static CoreFacade* facade = new CoreFacade(CoreClient::instance(start));
  return *facade;
}

// Keeps a reference, so the client must outlive the facade and the tasks it hands out.
CoreFacade::CoreFacade(CoreClient& client) : client_(client) {
  consolePrint("zelvoInterface 初始化：：：：：：：：：" + client_.textForm());
}

Task<bool> CoreFacade::initZelvo(const std::string& homeDir) {
  return client_.invoke<bool>(ActionMethod::initZelvo, homeDir.c_str());
}

Task<bool> CoreFacade::getIsInit() { return client_.invoke<bool>(ActionMethod::getIsInit); }

Task<bool> CoreFacade::forceGc() { return client_.invoke<bool>(ActionMethod::forceGc); }

Task<bool> CoreFacade::shutdown() { return client_.invoke<bool>(ActionMethod::shutdown); }

Task<> CoreFacade::validateConfig(const QByteArray& content) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8(content);
  if (utf8.hasError()) throw FormatError("the profile is not UTF-8 text");
  co_await throwIfError(client_.invoke<std::string>(ActionMethod::validateConfig, text.toStdString().c_str(),
                                                    kConfigTimeout, failWithoutAnswer));
}

Task<> CoreFacade::updateConfig(const UpdateConfigParams& params) {
  // The parameters are serialized first and sent as one string, so the core receives JSON text
  // within JSON.
  co_await throwIfError(client_.invoke<std::string>(
      ActionMethod::updateConfig, boost::json::serialize(params.toJson()).c_str(), kConfigTimeout, failWithoutAnswer));
}

Task<std::vector<Group>> CoreFacade::getProxies() {
  std::string text = co_await client_.invoke<std::string>(ActionMethod::getProxies);
  // "" stands for an empty reply as well as for silence after 1 s, and neither is JSON to decode.
  if (text.empty()) co_return std::vector<Group>{};
  // The text moves into the function, so the worker owns what it reads and shares nothing with
  // this coroutine.
  auto decode = [text = std::move(text)] { return decodeProxies(text); };
  co_return co_await runOnWorker(std::move(decode));
}

// The core's text comes back unchanged, and "" is also the result when no answer comes within 1 s.
// The parameters are serialized before the task is returned, so they need not outlive the call.
Task<std::string> CoreFacade::changeProxy(const ChangeProxyParams& params) {
  return client_.invoke<std::string>(ActionMethod::changeProxy, boost::json::serialize(params.toJson()).c_str());
}

Traffic decodeTraffic(std::string_view text) {
  // An empty text is not JSON, so it has to be caught before parsing.
  if (text.empty()) return Traffic();
  return Traffic::fromJson(parseJson(text));
}

Task<Traffic> CoreFacade::getTraffic() {
  co_return decodeTraffic(co_await client_.invoke<std::string>(ActionMethod::getTraffic));
}

Task<Traffic> CoreFacade::getTotalTraffic() {
  co_return decodeTraffic(co_await client_.invoke<std::string>(ActionMethod::getTotalTraffic));
}

Task<boost::json::value> CoreFacade::resetTraffic() {
  return client_.invoke<boost::json::value>(ActionMethod::resetTraffic);
}

Task<std::string> CoreFacade::asyncTestDelay(const std::string& proxyName) {
  boost::json::object params;
  params["proxy-name"] = proxyName;
  params["timeout"] = 5000;
  params["test-url"] = "";
  return client_.invoke<std::string>(ActionMethod::asyncTestDelay, boost::json::serialize(params).c_str(), 6s,
                                     [proxyName] {
                                       return boost::json::serialize(Delay{proxyName, "", -1}.toJson());
                                     });
}

Task<bool> CoreFacade::closeConnections() { return client_.invoke<bool>(ActionMethod::closeConnections); }

std::vector<ExternalProvider> decodeProviders(std::string_view text) {
  std::vector<ExternalProvider> providers;
  if (text.empty()) return providers;
  const auto list = parseJson(text);
  // Only a list will do: "null" or an object fails here, whereas an empty text was already taken
  // as no providers.
  if (!list.is_array()) throw TypeError("providers: not a JSON list");
  for (const auto& p : list.get_array()) providers.push_back(ExternalProvider::fromJson(p));
  return providers;
}

Task<std::vector<ExternalProvider>> CoreFacade::getExternalProviders() {
  std::string text = co_await client_.invoke<std::string>(ActionMethod::getExternalProviders);
  if (text.empty()) co_return std::vector<ExternalProvider>{};
  auto decode = [text = std::move(text)] { return decodeProviders(text); };
  co_return co_await runOnWorker(std::move(decode));
}

Task<boost::json::value> CoreFacade::startLog() { return client_.invoke<boost::json::value>(ActionMethod::startLog); }

Task<bool> CoreFacade::stopLog() { return client_.invoke<bool>(ActionMethod::stopLog); }

Task<std::optional<std::string>> CoreFacade::startListener() {
  // The answer decides whether the connection is made, so it is waited for longer than 1 s: a TUN
  // device may take that. True (or the default of a core without the action) means all opened.
  const boost::json::value answer =
      co_await client_.invoke<boost::json::value>(ActionMethod::startListener, nullptr, std::chrono::seconds(10));
  // Only a text is a failure report. True, null and the null that a time-out yields all end as
  // nullopt.
  if (answer.is_string()) co_return std::string(answer.get_string());
  co_return std::nullopt;
}

Task<bool> CoreFacade::stopListener() { return client_.invoke<bool>(ActionMethod::stopListener); }

}  // namespace vantorel::app::core
