/*
 * Wraps the account service's endpoints in coroutines that build the path and body, await the
 * shared client and check the JSON before reading it. A refusal comes back as an empty or false
 * result, often with a toast, while a reply lacking a required member throws TypeError. Password
 * and QR login both give the access token to the client and then save the pair. Profile data goes
 * into the AccountState singleton, whose listener hears of it by event name, and loadPlanCardData
 * adds the usage. QR polling runs detached on timers, with one shared QrPolling as the flag that
 * ends it.
 */
#include "account/endpoints.h"

#include "account/flows.h"

#include <QCoreApplication>
#include <QUrl>
#include <boost/json.hpp>

#include "crypto/app_log.h"
#include "desktop/preferences_store.h"
#include "runtime/console.h"

namespace vantorel::app::account {
namespace json = boost::json;

namespace {

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are accepted. The text
// "1", the number 1.0 and true do not count, nor does a null object.
bool retIsOne(const json::object* o) {
  if (!o) return false;
  const auto* ret = o->if_contains("ret");
  return ret && ((ret->is_int64() && ret->as_int64() == 1) || (ret->is_uint64() && ret->as_uint64() == 1));
}

// The pointer leads into the reply's own JSON, so it is usable only while that reply lives.
const json::value* dataOf(const json::object* o) { return o ? o->if_contains("data") : nullptr; }

// The listener runs inside this call, so whatever it is to read from AccountState has to be stored
// before the event is raised.
void raise(const char* event) {
  auto& s = AccountState::instance();
  if (s.listener) s.listener(event);
}

}  // namespace

AccountState& AccountState::instance() {
  // Built at the first call and shared by the whole process.
  static AccountState state;
  return state;
}

// ---- AuthApi ----

Task<std::optional<json::object>> AuthApi::login(std::string email, std::string password) {
  // Drops the mark left by an earlier refused token before the new attempt, whatever this login's
  // outcome.
  c_.clearTokenInvalid();
  std::optional<json::value> body =
      json::object{{"email", std::string_view(email)}, {"passwd", std::string_view(password)}};
  std::string path = "/auth/login";
  auto task = c_.post(std::move(path), std::move(body));
  AccountReply reply = co_await std::move(task);
  const auto* o = reply.object();
  if (reply.status == 200 && o) {
    const auto* access = o->if_contains("access_token");
    // Tokens are stored only for status 200 with a textual access_token; a missing refresh_token
    // is saved as "". setAccessToken has to come first, since token is moved into saveTokens.
    if (access && access->is_string()) {
      std::string token(access->as_string());
      const auto* refresh = o->if_contains("refresh_token");
      std::string refreshToken = refresh && refresh->is_string() ? std::string(refresh->as_string()) : "";
      c_.setAccessToken(token);
      auto save = c_.saveTokens(std::move(token), std::move(refreshToken));
      co_await std::move(save);
    }
  }
  // The object is returned for a failed status too, so the caller can read the service's own
  // explanation from it.
  if (!o) co_return std::nullopt;
  co_return *o;
}

Task<AuthApi::RegisterAnswer> AuthApi::registerAccount(std::string email, std::string password,
                                                       std::string confirmation, std::string code) {
  std::optional<json::value> body = json::object{{"email", std::string_view(email)},
                                                 {"passwd", std::string_view(password)},
                                                 {"repasswd", std::string_view(confirmation)},
                                                 {"emailcode", std::string_view(code)}};
  std::string path = "/auth/register";
  auto task = c_.post(std::move(path), std::move(body));
  AccountReply reply = co_await std::move(task);
  RegisterAnswer answer;
  const auto* o = reply.object();
  answer.ok = retIsOne(o);
  if (const auto* msg = o ? o->if_contains("msg") : nullptr; !answer.ok && msg && msg->is_string())
    answer.message = std::string(msg->as_string());
  co_return answer;
}

Task<bool> AuthApi::sendVerifyCode(std::string email) {
  std::optional<json::value> body = json::object{{"email", std::string_view(email)}};
  std::string path = "/auth/send_verify";
  auto task = c_.post(std::move(path), std::move(body));
  AccountReply reply = co_await std::move(task);
  co_return retIsOne(reply.object());
}

// ---- QrLoginApi ----

void QrPolling::cancel() {
  // Cancelling the timer stops further ticks, but a request already sent still gets its answer;
  // that late answer finds done_ set.
  done_ = true;
  if (timer_) timer_->cancel();
}

Task<QrCode> QrLoginApi::generateQrCode() {
  std::string path = "/qr_login/generate";
  auto task = c_.post(std::move(path));
  AccountReply reply = co_await std::move(task);
  const auto* o = reply.object();
  consolePrint("二维码接口返回：" + (o ? json::serialize(maskSecretFields(*o)) : std::string("(not JSON)")));
  QrCode qr;
  // A missing device_code leaves code empty, whereas a missing or non-integer expire_time throws.
  if (const auto* code = o ? o->if_contains("device_code") : nullptr; code && code->is_string()) {
    qr.code = std::string(code->as_string());
  }
  const auto* expire = o ? o->if_contains("expire_time") : nullptr;
  if (!expire || !expire->is_int64()) throw TypeError("\"expire_time\" is not a whole number");
  qr.timeout = expire->as_int64();
  co_return qr;
}

Task<QrLoginStatus> QrLoginApi::pollQrStatus(std::string deviceCode) {
  // With no QrPolling this is a single query: a confirmed code still stores the tokens, but there
  // is no series to end.
  auto task = poll(std::move(deviceCode), nullptr);
  co_return co_await std::move(task);
}

Task<QrLoginStatus> QrLoginApi::poll(std::string deviceCode, std::shared_ptr<QrPolling> polling) {
  RequestOptions options;
  options.silentGlobalErrorToast = true;
  // Encoding keeps the code one query value whatever it contains: "a+b&c" is sent as "a%2Bb%26c".
  const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(deviceCode));
  std::string path = "/qr_login/status?device_code=" + encoded.toStdString();
  auto task = c_.get(std::move(path), std::move(options));
  AccountReply reply = co_await std::move(task);
  const auto* o = reply.object();
  const auto* status = o ? o->if_contains("status") : nullptr;
  if (status && status->is_string() && status->as_string() == "confirmed") {
    // A poll that answers after another one completed the login changes nothing.
    if (polling && polling->done_) co_return QrLoginStatus::success;
    const auto* access = o->if_contains("access_token");
    const auto* refresh = o->if_contains("refresh_token");
    // Checked before the polling is cancelled, so a confirmed reply without its tokens throws and
    // leaves the timer running; the next tick asks again.
    if (!access || !access->is_string() || !refresh || !refresh->is_string()) {
      throw TypeError("a confirmed QR login without its tokens");
    }
    // Done before the wait in saveTokens: another confirmed reply that arrives meanwhile finds
    // done_ set and does not store its tokens as well.
    if (polling) polling->cancel();
    std::string accessToken(access->as_string());
    std::string refreshToken(refresh->as_string());
    c_.prefs().setString("login_action", "1");
    c_.setAccessToken(accessToken);
    auto save = c_.saveTokens(std::move(accessToken), std::move(refreshToken));
    co_await std::move(save);
    co_return QrLoginStatus::success;
  }
  // An expired code is only reported. In a running series the ticks go on until cancel() is called
  // or a login is confirmed.
  if (status && status->is_string() && status->as_string() == "expired") co_return QrLoginStatus::timeout;
  co_return QrLoginStatus::pending;
}

Task<AccountReply> QrLoginApi::verifyQrLogin(std::string deviceCode) {
  auto tokenTask = c_.validAccessToken();
  const std::optional<std::string> token = co_await std::move(tokenTask);
  // The token goes in the body to the account base only; the request log masks it.
  boost::json::object body{{"device_code", deviceCode}, {"jwt_token", token.value_or("")}};
  std::string path = "/qr_login/verify";
  auto task = c_.post(std::move(path), boost::json::value(std::move(body)));
  co_return co_await std::move(task);
}

std::shared_ptr<QrPolling> QrLoginApi::startQrStatusPolling(std::string deviceCode, std::function<void()> onLoggedIn,
                                                            std::chrono::milliseconds interval) {
  auto polling = std::make_shared<QrPolling>();
  auto callback = std::make_shared<std::function<void()>>(std::move(onLoggedIn));
  auto code = std::make_shared<std::string>(std::move(deviceCode));
  auto tick = std::make_shared<std::function<void()>>();
  // The tick refers to itself weakly, because a function object owning itself would never be
  // freed. Between ticks the pending timer's callback is what keeps it alive.
  std::weak_ptr<std::function<void()>> weakTick = tick;
  // Held as a bare pointer, so the client must outlive the polling; the QrLoginApi object itself
  // need not.
  AccountApiClient* client = &c_;
  *tick = [polling, callback, code, client, weakTick, interval] {
    if (polling->done_) return;
    // The next tick is set before this poll is sent, so a slow reply does not delay it. At an
    // interval of 5 s, a reply that takes 12 s overlaps with two later polls.
    if (auto next = weakTick.lock()) polling->timer_ = clock().singleShot(interval, [next] { (*next)(); });
    // The lambda captures nothing and takes all it needs as parameters: a coroutine's frame keeps
    // its parameters, but captures would go away with the temporary lambda while the coroutine is
    // still waiting.
    spawn(
        [](AccountApiClient* c, std::shared_ptr<QrPolling> p, std::shared_ptr<std::string> dc,
           std::shared_ptr<std::function<void()>> cb) -> Task<> {
          if (p->done_) co_return;
          QrLoginApi api(*c);
          std::string deviceCode = *dc;
          auto task = api.poll(std::move(deviceCode), p);
          QrLoginStatus status = QrLoginStatus::pending;
          try {
            status = co_await std::move(task);
          } catch (const std::exception& e) {
            // Failures of the poll are silent; the next tick asks again.
            consolePrint(std::string("二维码状态查询失败: ") + e.what());
            co_return;
          }
          // Only the poll that ended the polling calls back.
          if (status == QrLoginStatus::success && p->done_ && *cb) {
            // Moved out and emptied before the call, so a later success finds no callback to run.
            // The explicit nullptr is needed because a moved-from std::function has an unspecified
            // state.
            auto f = std::move(*cb);
            *cb = nullptr;
            f();
          }
        }(client, polling, code, callback),
        "pollQrStatus");
  };
  // The timer's callback holds the tick alive; the first tick comes after one interval.
  polling->timer_ = clock().singleShot(interval, [tick] { (*tick)(); });
  return polling;
}

// ---- user, usage, subscription ----

Task<std::optional<UserInfo>> UserApi::fetchUserProfile() {
  std::string path = "/user/profile";
  auto task = c_.get(std::move(path));
  AccountReply reply = co_await std::move(task);
  consolePrint("QV:Http获取当前用户信息：" +
               json::serialize(maskSecretFields(reply.json.is_null() ? json::value(reply.text) : reply.json)) +
               "   response.statusCode-----" + std::to_string(reply.status) + " ");
  const auto* o = reply.object();
  if (reply.status == 200) {
    const auto* data = dataOf(o);
    // A 200 reply without a data object throws instead of showing the toast, which is left for
    // other statuses and for a ret that is not 1.
    if (!data || !data->is_object()) throw TypeError("the user profile reply has no \"data\" object");
    UserInfo user = readUserInfo(*data);
    // The record is stored before the event, so the listener reads the new user. Both happen for
    // any 200 reply with data, even when ret then makes the result empty.
    AccountState::instance().user = user;
    raise("userInfo");
    if (retIsOne(o)) co_return user;
  }
  c_.ui().toast(withCode("用户信息：", "AU11"));
  co_return std::nullopt;
}

Task<std::optional<UsageInfo>> UsageApi::fetchUsage() {
  std::string path = "/user/usage";
  auto task = c_.get(std::move(path));
  AccountReply reply = co_await std::move(task);
  const auto* o = reply.object();
  if (reply.status == 200) {
    // Raised on the status alone, before the body is read; the usage itself is put into
    // AccountState by loadPlanCardData after this call returns.
    raise("vpnPackageInfo");
    if (retIsOne(o)) {
      const auto* data = dataOf(o);
      if (!data) throw TypeError("the usage reply has no \"data\"");
      co_return readUsageInfo(*data);
    }
  }
  c_.ui().toast(withCode("套餐信息：", "AU11"));
  co_return std::nullopt;
}

Task<std::string> SubscriptionApi::fetchSubscriptionLink() {
  std::string path = "/user/sub";
  auto task = c_.get(std::move(path));
  AccountReply reply = co_await std::move(task);
  const auto* o = reply.object();
  if (reply.status == 200 && retIsOne(o)) {
    const auto* data = dataOf(o);
    // Each level is tested before the next is opened. With ret 1 a missing link throws; the toast
    // and "" are for a refused request.
    const auto* link = data && data->is_object() ? data->get_object().if_contains("relay_subscription_link") : nullptr;
    if (!link || !link->is_string()) throw TypeError("\"relay_subscription_link\" is not a text");
    co_return std::string(link->as_string());
  }
  c_.ui().toast(withCode("订阅失败：", "SB01"));
  co_return std::string();
}

Task<std::optional<json::value>> HeartbeatApi::sendHeartbeat(std::string selectedNode) {
  const DeviceInfo& device = DeviceInfo::current();
  consolePrint("心跳包的版本号参数：" + device.appVersion);
  consolePrint("心跳包的设备Model参数：" + device.model);
  consolePrint("心跳包的设备厂商参数：" + device.brand);
  const auto& user = AccountState::instance().user;
  // The id travels as text: 42 is sent as "42", and the word "null" is sent while no profile has
  // been loaded.
  std::optional<json::value> body = json::object{
      {"user_id", user ? std::to_string(user->id) : "null"},
      {"platform", std::string_view(device.platform)},
      {"app_version", std::string_view(device.appVersion)},
      {"current_ip", "1.1.1.1"},
      {"device_model", std::string_view(device.model)},
      {"device_brand", std::string_view(device.brand)},
      {"selected_node", selectedNode.empty() ? "默认" : selectedNode},
  };
  RequestOptions options;
  options.silentGlobalErrorToast = true;
  std::string path = "/user/heartbeat";
  // The endpoint object may be gone once the reply is in (callers start the heartbeat and drop
  // it): only the client, which lives on, is used after the wait.
  AccountApiClient* client = &c_;
  auto task = client->post(std::move(path), std::move(body), std::move(options));
  AccountReply reply = co_await std::move(task);
  if (reply.status == 401) {
    // The service no longer takes the token of a signed-in, connected user: refreshed now, or
    // the user signs in again, rather than staying signed in on a dead session.
    auto refresh = client->onUnauthorized();
    co_await std::move(refresh);
  }
  // After a 401 this is still the body of the refused reply; the heartbeat is not sent again with
  // the refreshed token.
  if (const auto* o = reply.object()) co_return json::value(*o);
  co_return std::nullopt;
}

Task<PlanCard> loadPlanCardData(AccountApiClient& client) {
  UserApi users(client);
  auto userTask = users.fetchUserProfile();
  std::optional<UserInfo> user = co_await std::move(userTask);
  // The card cannot be built without a user, so this is an error, while missing usage is
  // tolerated: the card gets the empty value and AccountState keeps the usage it had.
  if (!user) throw AppError("the user profile could not be loaded");
  UsageApi usages(client);
  auto usageTask = usages.fetchUsage();
  std::optional<UsageInfo> usage = co_await std::move(usageTask);
  if (usage) AccountState::instance().usage = usage;
  co_return planCardOf(*user, usage);
}

}  // namespace vantorel::app::account
