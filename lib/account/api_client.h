#pragma once
// The one HTTP client of the account service. Every request passes the same chain: error report
// (user message, failover, 401 handling), retry of failures that may pass, the request log (no
// secrets), and the token gate that keeps token-needing requests back while no token is valid.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "account/secure_store.h"
#include "control/shell.h"
#include "model/error_codes.h"
#include "net/http_transport.h"
#include "runtime/async.h"
#include "runtime/completer.h"

namespace vantorel::app::desktop {
class PreferencesStore;
}

namespace vantorel::app::account {

// The account service's address when no relay is chosen.
inline constexpr std::string_view kDefaultApiBase = "https://api.vantorel.app/api/v1";
// Where the relay-address document and the network's country come from (settings of the build).
inline constexpr std::string_view kRelayDocumentUrl = "https://storage.vantorel.app/relay/config.json";
inline constexpr std::string_view kGeoIpUrl = "https://geo.vantorel.app/json";
// The host prefix of subscription links, replaced by the relay base while one is in use.
inline constexpr std::string_view kSubscriptionHost = "https://api.vantorel.app";

// The addresses and the key that settle the base at start.
struct BaseSettings {
  std::string defaultBase = std::string(kDefaultApiBase);
  std::string geoIpUrl = std::string(kGeoIpUrl);
  std::string relayDocumentUrl = std::string(kRelayDocumentUrl);
  // PEM of the relay document's RSA private key (PKCS#1); empty: the key of the build setting.
  std::string relayKeyPem;
  // Hosts a relay base may have (a host equal to one or below it); empty: any https host.
  std::vector<std::string> relayHostSuffixes;
  std::string subscriptionHost = std::string(kSubscriptionHost);
  // The geo-IP lookup has no limit of its own; start-up waits at most this long for it.
  std::chrono::milliseconds geoIpTimeout{5000};
};

// Per-call choices of a request.
struct RequestOptions {
  bool silentGlobalErrorToast = false;  // failures make no toast (they are still logged)
  // The request's own status check; unset: every status is a reply for the caller to judge.
  std::function<bool(int)> validateStatus;
  std::optional<std::chrono::milliseconds> sendTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;
  // The stored token's check (its profile request and the refresh): not held by holdRequests.
  bool tokenCheck = false;
};

struct AccountReply {
  int status = 0;
  std::vector<net::HttpHeader> headers;
  std::string text;         // the body as received
  boost::json::value json;  // the decoded body when it is JSON, else null
  // The body as an object: the decoded one, or the text parsed (some answers are JSON sent as
  // text); null when it is neither.
  const boost::json::object* object() const;

 private:
  mutable std::optional<boost::json::value> parsedText_;
};

// Keeps a request's retry state shared by every re-send of it.
struct RequestExtra {
  bool silentGlobalErrorToast = false;
  int retryCount = 0;
  bool suppressErrorHandlerForRetryAttempt = false;
};

// The values of these keys (JSON members at any depth, URL query parameters, the header
// Authorization) never reach a log.
bool isSecretField(std::string_view key);
// Members naming a subscription ("relay_subscription_link"): their texts are links whose path is
// the subscription's secret, shown as maskLink shows them.
bool isSubscriptionField(std::string_view key);
boost::json::value maskSecretFields(const boost::json::value& v);
std::string maskSecretQuery(std::string_view pathOrUrl);
// A link as a log may show it: its origin, the rest replaced ("https://host:port/…").
std::string maskLink(const std::string& link);
// A logged body's lines: the whole text up to 800 characters, else pieces of 800 (the last the rest).
std::vector<std::string> bodyPieces(const std::string& text);
// JSON indented by two spaces.
std::string prettyJson(const boost::json::value& v);

// The request log's time stamp of a wall-clock time in milliseconds since the epoch: local
// "yyyy-MM-dd HH:mm:ss.zzz".
std::string requestLogTime(std::int64_t msSinceEpoch);

class AccountApiClient {
 public:
  static constexpr int kRetries = 2;
  static constexpr int kRetryBaseDelayMs = 1000;

  AccountApiClient(std::shared_ptr<SecureStore> secrets, std::shared_ptr<desktop::PreferencesStore> prefs,
                   std::shared_ptr<AccountUi> ui, net::HttpTransport& transport = net::HttpTransport::instance());
  ~AccountApiClient();

  // The process's client, once start-up has made one (fails with AppError before).
  static AccountApiClient& instance();
  static void setInstance(AccountApiClient* client);

  // Installs base (https only; ArgumentError otherwise) with fresh options, then checks the
  // stored token; completes when that check has ended.
  Task<> configureBaseUrl(std::string base);
  void setBaseSettings(BaseSettings settings) { baseSettings_ = std::move(settings); }
  const BaseSettings& baseSettings() const { return baseSettings_; }

  // Start-up: the network's country, then the relay bases (country "CN") or the default base.
  Task<> detectNetworkAndSetApiBase();
  // Requests from now on wait until the completer given back completes (start-up, while the base
  // and the token are not yet installed), except the token check's own.
  Completer<bool> holdRequests();
  // The country code of the geo-IP answer, or a text saying why there is none.
  Task<std::string> fetchCountryCode();
  // Fetches and decrypts the relay document; installs its primary base, else the default base.
  Task<> loadRelayAddresses();
  // Stores the relay flag and installs the primary relay base (true) or the default base.
  Task<> useRelay(bool relay);
  // After a connect time-out or a 429 while a relay is in use: primary, then secondary, then the
  // default base (started, not awaited, by the error report). With failedBase, only a failure of
  // a request that went to the base now installed moves on.
  void failoverBaseUrl(const RequestError& error, const std::string& message,
                       std::optional<std::string_view> failedBase = std::nullopt);
  // The installed base, or the default base while none is.
  std::string apiBaseUrl() const { return base_.empty() ? baseSettings_.defaultBase : base_; }
  bool relayInUse() const { return relayInUse_; }
  const std::string& primaryBase() const { return primary_; }
  const std::string& secondaryBase() const { return secondary_; }
  // "RX01" for a relay base, "RX02" for the default base, "" for anything else (trailing "/"
  // and white space ignored).
  std::string apiHostCode(std::string_view base) const;

  // PEM certificates trusted besides the system's (tests point this at their own CA).
  void setExtraCaFile(std::string path) { extraCaFile_ = std::move(path); }
  const std::string& extraCaFile() const { return extraCaFile_; }

  Task<AccountReply> get(std::string path, RequestOptions options = {});
  Task<AccountReply> post(std::string path, std::optional<boost::json::value> data = {}, RequestOptions options = {});

  void setAccessToken(const std::string& token);
  void setBearer(const std::string& token);
  // A refused token: it is refreshed; when no valid token is left, onSessionLost runs.
  Task<> onUnauthorized();
  // What the app does once the session is gone for good (the flows: back to the login page).
  std::function<void()> onSessionLost;
  void saveLastProxy(const std::string& name);

  // Token handling (AuthApi's token part).
  Task<std::optional<std::string>> validAccessToken();
  Task<bool> isTokenValid(std::string token);
  // One refresh at a time: a call while one runs waits for its outcome.
  Task<bool> refreshAccessToken();
  Task<> saveTokens(std::string access, std::string refresh);

  bool tokenInvalid() const { return tokenInvalid_; }
  void clearTokenInvalid() { tokenInvalid_ = false; }
  bool refreshFailed() const { return refreshFailed_; }
  std::vector<std::string>& excludedPaths() { return excludedPaths_; }

  SecureStore& secrets() { return *secrets_; }
  desktop::PreferencesStore& prefs() { return *prefs_; }
  AccountUi& ui() { return *ui_; }
  // A toast, shown once when the same text came less than 2 s ago.
  void showErrorToastOnce(const std::string& text);

 private:
  struct Pending;
  Task<AccountReply> send(std::string method, std::string path, std::optional<boost::json::value> data,
                          RequestOptions options);
  Task<AccountReply> dispatch(std::shared_ptr<Pending> req);
  Task<std::optional<AccountReply>> retryOnError(std::shared_ptr<Pending> req, RequestError& error);
  bool shouldRetry(const RequestError& error) const;
  bool isExcludedPath(std::string_view path) const;
  void reportErrorOnError(const Pending& req, const RequestError& error);
  void logRequestError(const RequestError& error) const;
  void logApiRequest(const Pending& req) const;
  // parsed: the body already decoded as JSON, when it was.
  void logApiReply(const Pending& req, const net::HttpResponse& reply, const boost::json::value* parsed) const;
  void logApiError(const Pending& req, const RequestError& error, const net::HttpResponse* reply) const;
  void logBody(const std::string& text) const;
  std::optional<RequestError> tokenGate(const Pending& req) const;
  Task<bool> doRefresh();

  std::shared_ptr<SecureStore> secrets_;
  std::shared_ptr<desktop::PreferencesStore> prefs_;
  std::shared_ptr<AccountUi> ui_;
  net::HttpTransport& transport_;
  std::string base_;
  BaseSettings baseSettings_;
  std::string primary_;
  std::string secondary_;
  std::string extraCaFile_;
  std::vector<net::HttpHeader> headers_;
  bool relayInUse_ = false;
  bool tokenInvalid_ = false;
  bool refreshFailed_ = false;
  bool handlingUnauthorized_ = false;
  std::optional<Completer<bool>> refreshing_;
  std::optional<Completer<bool>> held_;  // see holdRequests
  std::vector<std::string> excludedPaths_;
  // A new user registers signed out: the code request and the registration pass too.
  std::vector<std::string> noTokenWhitelist_{"auth/login", "qr_login/generate", "qr_login/status", "auth/send_verify",
                                             "auth/register"};
  std::string lastToast_;
  std::optional<std::int64_t> lastToastAt_;
};

}  // namespace vantorel::app::account
