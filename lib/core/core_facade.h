#pragma once
// The actions the app sends to the core, one typed operation each over CoreClient::invoke: the
// action's name, data, time-out and default, and the reply turned into the app's values.
#include <QByteArray>

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/core_client.h"
#include "runtime/async.h"

namespace vantorel::app::core {

class CoreFacade {
 public:
  // The process's facade, made at first use (with the process's CoreClient).
  static CoreFacade& instance();
  explicit CoreFacade(CoreClient& client);

  CoreClient& client() { return client_; }

  Task<bool> initZelvo(const std::string& homeDir);
  Task<bool> getIsInit();
  Task<bool> forceGc();
  Task<bool> shutdown();
  // Fails with the core's error text; with "core did not answer" when no answer comes in 60 s.
  // Content that is not UTF-8 fails before anything is sent.
  Task<> validateConfig(const QByteArray& content);
  // params: the record {"profile-id", "config", "params"}, sent as its JSON text.
  Task<> updateConfig(const boost::json::object& params);
  // The groups, decoded off the UI thread; "" or no answer give none.
  Task<boost::json::array> getProxies();
  Task<std::string> changeProxy(const std::string& groupName, const std::string& proxyName);
  // {"up", "down"} byte counts; "" or no answer give zeros.
  Task<boost::json::object> getTraffic();
  Task<boost::json::object> getTotalTraffic();
  Task<boost::json::value> resetTraffic();
  // The JSON text of the delay result; after 6 s without an answer one with "value" -1.
  Task<std::string> asyncTestDelay(const std::string& proxyName);
  Task<bool> closeConnections();
  // The provider records in the reply's order, decoded off the UI thread.
  Task<boost::json::array> getExternalProviders();
  Task<boost::json::value> startLog();
  Task<bool> stopLog();
  Task<bool> startListener();
  Task<bool> stopListener();
  Task<bool> stopCore() { return client_.stopCore(); }

 private:
  CoreClient& client_;
};

// The traffic reply: "" gives zeros; otherwise an object whose "up" and "down" are integers or
// null (null and absent count as 0). Fails (FormatError, TypeError) on anything else.
boost::json::object decodeTraffic(std::string_view text);
// The providers reply: "" gives none; otherwise a JSON list of objects, kept in order.
boost::json::array decodeProviders(std::string_view text);

}  // namespace vantorel::app::core
