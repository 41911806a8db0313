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

std::string failWithoutAnswer() { throw AppError("core did not answer"); }

Task<> throwIfError(Task<std::string> reply) {
  const std::string error = co_await std::move(reply);
  if (!error.empty()) throw AppError(error);
}

}  // namespace

CoreFacade& CoreFacade::instance() {
  static CoreFacade* facade = new CoreFacade(CoreClient::instance());
  return *facade;
}

CoreFacade::CoreFacade(CoreClient& client) : client_(client) {
  consolePrint("zelvoInterface 初始化：：：：：：：：：" + client_.textForm());
}

Task<bool> CoreFacade::initZelvo(const std::string& homeDir) { return client_.invoke<bool>("initZelvo", homeDir.c_str()); }

Task<bool> CoreFacade::getIsInit() { return client_.invoke<bool>("getIsInit"); }

Task<bool> CoreFacade::forceGc() { return client_.invoke<bool>("forceGc"); }

Task<bool> CoreFacade::shutdown() { return client_.invoke<bool>("shutdown"); }

Task<> CoreFacade::validateConfig(const QByteArray& content) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8(content);
  if (utf8.hasError()) throw FormatError("the profile is not UTF-8 text");
  co_await throwIfError(
      client_.invoke<std::string>("validateConfig", text.toStdString().c_str(), kConfigTimeout, failWithoutAnswer));
}

Task<> CoreFacade::updateConfig(const boost::json::object& params) {
  co_await throwIfError(client_.invoke<std::string>("updateConfig", boost::json::serialize(params).c_str(),
                                                    kConfigTimeout, failWithoutAnswer));
}

Task<boost::json::array> CoreFacade::getProxies() {
  std::string text = co_await client_.invoke<std::string>("getProxies");
  if (text.empty()) co_return boost::json::array();
  co_return co_await runOnWorker([text = std::move(text)] { return decodeProxies(text); });
}

Task<std::string> CoreFacade::changeProxy(const std::string& groupName, const std::string& proxyName) {
  boost::json::object params;
  params["group-name"] = groupName;
  params["proxy-name"] = proxyName;
  return client_.invoke<std::string>("changeProxy", boost::json::serialize(params).c_str());
}

boost::json::object decodeTraffic(std::string_view text) {
  boost::json::object sample{{"up", 0}, {"down", 0}};
  if (text.empty()) return sample;
  const auto reply = parseObject(text);
  for (const char* key : {"up", "down"}) {
    const auto* v = reply.if_contains(key);
    if (!v || v->is_null()) continue;
    if (v->is_int64()) {
      sample[key] = v->get_int64();
    } else if (v->is_uint64()) {
      sample[key] = v->get_uint64();
    } else {
      throw TypeError(std::string("traffic: \"") + key + "\" is not an integer");
    }
  }
  return sample;
}

Task<boost::json::object> CoreFacade::getTraffic() {
  co_return decodeTraffic(co_await client_.invoke<std::string>("getTraffic"));
}

Task<boost::json::object> CoreFacade::getTotalTraffic() {
  co_return decodeTraffic(co_await client_.invoke<std::string>("getTotalTraffic"));
}

Task<boost::json::value> CoreFacade::resetTraffic() { return client_.invoke<boost::json::value>("resetTraffic"); }

Task<std::string> CoreFacade::asyncTestDelay(const std::string& proxyName) {
  boost::json::object params;
  params["proxy-name"] = proxyName;
  params["timeout"] = 5000;
  params["test-url"] = "";
  return client_.invoke<std::string>("asyncTestDelay", boost::json::serialize(params).c_str(), 6s, [proxyName] {
    return boost::json::serialize(boost::json::object{{"name", proxyName}, {"url", ""}, {"value", -1}});
  });
}

Task<bool> CoreFacade::closeConnections() { return client_.invoke<bool>("closeConnections"); }

boost::json::array decodeProviders(std::string_view text) {
  if (text.empty()) return {};
  auto list = parseJson(text);
  if (!list.is_array()) throw TypeError("providers: not a JSON list");
  for (const auto& p : list.get_array())
    if (!p.is_object()) throw TypeError("providers: an entry is not an object");
  return std::move(list.get_array());
}

Task<boost::json::array> CoreFacade::getExternalProviders() {
  std::string text = co_await client_.invoke<std::string>("getExternalProviders");
  if (text.empty()) co_return boost::json::array();
  co_return co_await runOnWorker([text = std::move(text)] { return decodeProviders(text); });
}

Task<boost::json::value> CoreFacade::startLog() { return client_.invoke<boost::json::value>("startLog"); }

Task<bool> CoreFacade::stopLog() { return client_.invoke<bool>("stopLog"); }

Task<bool> CoreFacade::startListener() { return client_.invoke<bool>("startListener"); }

Task<bool> CoreFacade::stopListener() { return client_.invoke<bool>("stopListener"); }

}  // namespace vantorel::app::core
