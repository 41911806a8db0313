#pragma once
// The actions the app sends to the core, one typed operation each over CoreClient::invoke: the
// action's name, data, time-out and default, and the reply turned into the app's values.
#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/core_client.h"
#include "model/exchange_records.h"
#include "model/state_records.h"
#include "model/traffic.h"
#include "runtime/async.h"
#include "runtime/errors.h"

namespace vantorel::app::core {

// validateConfig and updateConfig got no answer in time: no verdict on the profile.
class CoreNoAnswerError : public AppError {
 public:
  using AppError::AppError;
};

class CoreFacade {
 public:
  // The process's facade, made at first use (with the process's CoreClient, made with start).
  static CoreFacade& instance(CoreClient::Start start = CoreClient::Start::now);
  explicit CoreFacade(CoreClient& client);

  CoreClient& client() { return client_; }

  Task<bool> initZelvo(const std::string& homeDir);
  Task<bool> getIsInit();
  Task<bool> forceGc();
  Task<bool> shutdown();
  // These two fail with the core's error text, and with "core did not answer" when no answer
  // comes in 60 s. Content that is not UTF-8 fails before anything is sent.
  Task<> validateConfig(const QByteArray& content);
  Task<> updateConfig(const UpdateConfigParams& params);
  // The groups, decoded off the UI thread; "" or no answer give none.
  Task<std::vector<Group>> getProxies();
  Task<std::string> changeProxy(const ChangeProxyParams& params);
  // "" or no answer give a zero sample.
  Task<Traffic> getTraffic();
  Task<Traffic> getTotalTraffic();
  Task<boost::json::value> resetTraffic();
  // The JSON text of the delay result; after 6 s without an answer one with "value" -1.
  Task<std::string> asyncTestDelay(const std::string& proxyName);
  Task<bool> closeConnections();
  // The provider records in the reply's order, decoded off the UI thread.
  Task<std::vector<ExternalProvider>> getExternalProviders();
  Task<boost::json::value> startLog();
  Task<bool> stopLog();
  // Opens the core's listeners. None when they all run (or the core gave no word within 10 s);
  // otherwise the core's text naming each listener that did not open and why.
  Task<std::optional<std::string>> startListener();
  Task<bool> stopListener();
  Task<bool> stopCore() { return client_.stopCore(); }

 private:
  CoreClient& client_;
};

// The traffic reply: "" gives a zero sample. Fails (FormatError, TypeError) on anything but an
// object with whole-number or null "up" and "down".
Traffic decodeTraffic(std::string_view text);
// The providers reply: "" gives none; otherwise a JSON list of provider records, kept in order.
std::vector<ExternalProvider> decodeProviders(std::string_view text);

}  // namespace vantorel::app::core
