#pragma once
// The account service's calls. The objects hold no state: make one per use.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "account/api_client.h"
#include "account/replies.h"
#include "runtime/clock.h"

namespace vantorel::app::account {

// What the account calls keep for the screens: the last user record, usage and subscription
// link, and one listener for "userInfo" and "vpnPackageInfo".
struct AccountState {
  std::optional<UserInfo> user;
  std::optional<UsageInfo> usage;
  std::string subscriptionLink;
  std::function<void(const std::string& event)> listener;
  static AccountState& instance();
};

class AuthApi {
 public:
  explicit AuthApi(AccountApiClient& client = AccountApiClient::instance()) : c_(client) {}
  // The reply body, whatever the status; none when it is not an object.
  Task<std::optional<boost::json::object>> login(std::string email, std::string password);
  // Success when "ret" is 1; otherwise the service's "msg" (may be empty) says why.
  struct RegisterAnswer {
    bool ok = false;
    std::string message;
  };
  Task<RegisterAnswer> registerAccount(std::string email, std::string password, std::string confirmation,
                                       std::string code);
  Task<bool> sendVerifyCode(std::string email);

 private:
  AccountApiClient& c_;
};

enum class QrLoginStatus { success, timeout, pending };

struct QrCode {
  std::string code;
  std::int64_t timeout = 0;  // seconds
};

// A running status poll of a QR code; it ends at its first success and calls back once.
class QrPolling {
 public:
  void cancel();
  bool active() const { return !done_; }

 private:
  friend class QrLoginApi;
  bool done_ = false;
  TimerPtr timer_;
};

class QrLoginApi {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{5000};
  explicit QrLoginApi(AccountApiClient& client = AccountApiClient::instance()) : c_(client) {}
  Task<QrCode> generateQrCode();
  Task<QrLoginStatus> pollQrStatus(std::string deviceCode);
  // Polls every 5 s without waiting for the previous poll. However many polls see the code
  // confirmed, the tokens are stored and onLoggedIn runs once.
  std::shared_ptr<QrPolling> startQrStatusPolling(std::string deviceCode, std::function<void()> onLoggedIn,
                                                  std::chrono::milliseconds interval = kPollInterval);
  // The signed-in phone approves another device's code: {"device_code", "jwt_token"} to
  // "/qr_login/verify" with the valid access token ("" when there is none). Returns the body.
  Task<AccountReply> verifyQrLogin(std::string deviceCode);

 private:
  Task<QrLoginStatus> poll(std::string deviceCode, std::shared_ptr<QrPolling> polling);
  AccountApiClient& c_;
};

class UserApi {
 public:
  explicit UserApi(AccountApiClient& client = AccountApiClient::instance()) : c_(client) {}
  // The user record when the service gave it with "ret" 1; none (after the AU11 toast) otherwise.
  Task<std::optional<UserInfo>> fetchUserProfile();

 private:
  AccountApiClient& c_;
};

class UsageApi {
 public:
  explicit UsageApi(AccountApiClient& client = AccountApiClient::instance()) : c_(client) {}
  Task<std::optional<UsageInfo>> fetchUsage();

 private:
  AccountApiClient& c_;
};

class SubscriptionApi {
 public:
  explicit SubscriptionApi(AccountApiClient& client = AccountApiClient::instance()) : c_(client) {}
  // "" after the SB01 toast when there is none.
  Task<std::string> fetchSubscriptionLink();

 private:
  AccountApiClient& c_;
};

class HeartbeatApi {
 public:
  explicit HeartbeatApi(AccountApiClient& client = AccountApiClient::instance()) : c_(client) {}
  Task<std::optional<boost::json::value>> sendHeartbeat(std::string selectedNode);

 private:
  AccountApiClient& c_;
};

// The plan card of the home screens: user record, then usage (kept in AccountState).
Task<PlanCard> loadPlanCardData(AccountApiClient& client = AccountApiClient::instance());

}  // namespace vantorel::app::account
