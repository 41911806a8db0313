/*
 * Answers the account routes over HTTPS from state held in memory, on one background thread.
 * start() binds the port and runs an accept loop; each connection becomes a session coroutine that
 * reads requests, sends "/admin/" paths to admin() and the rest through the fault table to
 * route(), then writes the answer. Requests outside "/admin/" are logged and journaled before
 * their answer goes out. The test's thread and the service thread share the users, tokens, codes,
 * faults and journal under one mutex. A service runs once: after stop() it cannot be started
 * again.
 */
#include "tests/fake_account/fake_account.h"

#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "component/ca/test_certs.h"
#include "tests/fake_account/text_parse.h"

namespace vantorel::fake_account {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// ---- certificates ----

Certificates makeCertificates() {
  using ca::testing::MakeCert;
  // The root signs the leaf below, so a client that trusts caPem accepts the server. The root's
  // key is not part of the result, so nothing more can be signed from it later.
  auto root = MakeCert("Vantorel fake account CA", "", nullptr, true, -3600, 30L * 86400);
  // Both names are needed: a client checks the certificate against the host it dialled, and base()
  // builds its links from the numeric address by default.
  auto leaf = MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", &root, false, -3600, 30L * 86400);
  return {root.certPEM, leaf.certPEM, leaf.keyPEM};
}

namespace {

// A file that cannot be opened reads as an empty string, not as an error, so readCertificates
// checks that the files exist before it calls this.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed before it is tested, because buffered data may reach the disk only then: a
// full disk shows up as a failed close, not as a failed write.
void writeFile(const std::filesystem::path& p, const std::string& data, bool secret) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
  if (secret) std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

// Missing parent directories are made too, and files from an earlier run are overwritten. The
// three files belong together: a key from one set does not fit a certificate from another.
void writeCertificates(const Certificates& certs, const std::string& dir) {
  std::filesystem::create_directories(dir);
  writeFile(std::filesystem::path(dir) / "ca.pem", certs.caPem, false);
  writeFile(std::filesystem::path(dir) / "server.pem", certs.serverCertPem, false);
  writeFile(std::filesystem::path(dir) / "server.key", certs.serverKeyPem, true);
}

std::optional<Certificates> readCertificates(const std::string& dir) {
  std::filesystem::path d(dir);
  if (!std::filesystem::is_regular_file(d / "server.pem") || !std::filesystem::is_regular_file(d / "server.key"))
    return std::nullopt;
  Certificates c;
  if (std::filesystem::is_regular_file(d / "ca.pem")) c.caPem = readFile(d / "ca.pem");
  c.serverCertPem = readFile(d / "server.pem");
  c.serverKeyPem = readFile(d / "server.key");
  return c;
}

// ---- the service ----

namespace {

// A row of the user table, filled by position in the constructor and in the register route, so a
// new field must go at the end or both places must change. The e-mail is the key that tokens and
// QR codes refer to.
struct User {
  int64_t id = 0;
  std::string email;
  std::string password;
  std::string username;
  int planClass = 0;
  std::string classExpire;
  std::string subToken;  // the secret part of the user's subscription path
};

// A code goes from pending to confirmed and is erased when its tokens are fetched. Expiry is not
// stored as a state but worked out from expires at each query.
struct QrCode {
  std::chrono::steady_clock::time_point expires;
  std::string confirmedFor;  // e-mail; empty while pending
};

// Gives two lower-case digits a byte, high half first: the byte 0xA7 becomes "a7", and 16 bytes
// make 32 characters. Throws when OpenSSL has no random bytes to give.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), int(b.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

constexpr int64_t kGiB = int64_t(1) << 30;

// A double-quoted YAML scalar: the password and cipher come from the command line.
std::string yamlQuoted(const std::string& v) {
  // Quotes and backslashes get a backslash in front, so a"b comes out as "a\"b".
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    // The cast matters where char is signed: the bytes of a Chinese node name are 0x80 and above,
    // would compare as negative and would be dropped as control characters.
    if (static_cast<unsigned char>(c) < 0x20) continue;  // no control characters in a profile
    out += c;
  }
  return out + "\"";
}

// What route() and admin() hand back to session(), which alone turns it into an HTTP response. It
// is built by position in several places, so the order of the fields counts.
struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer jsonAnswer(int status, const json::value& v) { return {status, "application/json", json::serialize(v)}; }
// Refuses with an HTTP error status and "ret" 0 together. The registration routes do not use it:
// they refuse with status 200 and "ret" 0.
Answer refusal(int status, const char* msg) { return jsonAnswer(status, {{"ret", 0}, {"msg", msg}}); }

}  // namespace

// Methods here differ in who locks mu. route(), admin() and record() take it themselves;
// userByEmail(), bearer(), issueTokens(), subscriptionYaml() and confirmLocked() expect the caller
// to hold it. The mutex is not recursive, so calling one of the first group with the lock held
// would hang the service.
struct FakeAccountService::State {
  Options options;
  // The context outlives the io_context, whose destruction frees the streams of open sessions.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // One thread runs this context, so sessions never run at the same moment; they take turns at
  // each co_await. The 1 tells Asio so.
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  // The port really bound, read back in start(); 0 until then.
  uint16_t port = 0;

  // Also covers options.ssPorts and options.nodeNames, which admin() replaces while the service
  // runs and subscriptionYaml() reads.
  mutable std::mutex mu;  // everything below
  std::vector<User> users;
  std::map<std::string, std::string> accessTokens;   // token -> e-mail
  std::map<std::string, std::string> refreshTokens;  // token -> e-mail
  std::map<std::string, QrCode> qrCodes;
  std::map<std::string, std::string> emailCodes;  // e-mail -> code
  std::map<std::string, Fault> faults;
  std::map<std::string, std::pair<std::string, std::string>> files;  // path -> type, body
  std::vector<JournalEntry> journal;

  // Called by session() without the lock, on the service thread, so the callback must do its own
  // locking for whatever it shares with other threads.
  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Gives a usable address only after start(), because the port is not known earlier.
  std::string base() const { return "https://" + options.host + ":" + std::to_string(port); }

  // The pointer leads into the users vector and goes stale when a registration makes it grow, so
  // it must not be kept beyond the lock. The match is exact, upper and lower case included.
  User* userByEmail(const std::string& email) {
    for (auto& u : users)
      if (u.email == email) return &u;
    return nullptr;
  }

  // The signed-in user of a request (its "Authorization: Bearer" token), or null.
  User* bearer(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return nullptr;
    std::string_view v = it->value();
    if (!v.starts_with("Bearer ")) return nullptr;
    // The prefix "Bearer " is seven characters long; what follows must match a stored token
    // exactly.
    auto t = accessTokens.find(std::string(v.substr(7)));
    return t == accessTokens.end() ? nullptr : userByEmail(t->second);
  }

  // Earlier tokens of the same user stay valid, so several sign-ins can live side by side until
  // expireTokens() clears them.
  json::object issueTokens(const std::string& email) {
    std::string access = "at-" + randomHex(16), refresh = "rt-" + randomHex(16);
    accessTokens[access] = email;
    refreshTokens[refresh] = email;
    return {{"access_token", access}, {"refresh_token", refresh}};
  }

  // Builds one node for each port. With three ports and no names given, the nodes are "香港 01", "日本
  // 02" and "美国 03"; a seventh port starts the regions again as "香港 07". The same name must appear
  // in the node and in the group's list, since the group refers to nodes by name.
  std::string subscriptionYaml() const {
    static const char* regions[] = {"香港", "日本", "美国", "新加坡", "台湾", "英国"};
    std::string proxies, names;
    for (size_t i = 0; i < options.ssPorts.size(); ++i) {
      std::string num = std::to_string(i + 1);
      if (num.size() < 2) num.insert(0, "0");
      std::string name = i < options.nodeNames.size() ? options.nodeNames[i]
                                                      : std::string(regions[i % std::size(regions)]) + " " + num;
      proxies += "  - {name: " + yamlQuoted(name) +
                 ", type: ss, server: 127.0.0.1, port: " + std::to_string(options.ssPorts[i]) +
                 ", cipher: " + yamlQuoted(options.ssCipher) + ", password: " + yamlQuoted(options.ssPassword) +
                 ", udp: true}\n";
      names += "      - " + yamlQuoted(name) + "\n";
    }
    // With no ports the group still needs a member, so it falls back to the built-in DIRECT.
    if (names.empty()) names = "      - DIRECT\n";
    return "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n" +
           std::string(proxies.empty() ? "proxies: []\n" : "proxies:\n" + proxies) +
           "proxy-groups:\n  - name: \"节点选择\"\n    type: select\n    proxies:\n" + names +
           "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,节点选择\n";
  }

  // Holds the lock for the whole request, so a lookup and the change that follows it cannot be
  // split by a call from the test's thread. The order of the checks matters: served files win over
  // the built-in routes, and the exact "/user/version/" paths must come before the "/user/" block.
  Answer route(const http::request<http::string_body>& req, const std::string& path) {
    std::lock_guard lock(mu);
    const bool post = req.method() == http::verb::post, get = req.method() == http::verb::get;
    json::object body;
    // A POST with an empty body counts as an empty object, and a body on any other method is
    // ignored.
    if (post && !req.body().empty()) {
      boost::system::error_code ec;
      auto v = json::parse(req.body(), ec);
      if (ec || !v.is_object()) return refusal(400, "请求格式错误");
      body = v.get_object();
    }
    // A missing field and one that is not a string both read as "", so the routes below need just
    // one check for either.
    auto text = [&](const char* key) -> std::string {
      auto* v = body.if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };

    if (auto f = files.find(path); f != files.end() && get) return {200, f->second.first, f->second.second, {}};
    if (path == "/auth/login" && post) {
      User* u = userByEmail(text("email"));
      // An unknown e-mail and a wrong password get the same answer.
      if (!u || u->password != text("passwd")) return refusal(401, "邮箱或者密码错误");
      json::object out{{"ret", 1}, {"msg", "登录成功"}};
      for (auto& [k, v] : issueTokens(u->email)) out[k] = v;
      return jsonAnswer(200, out);
    }
    if (path == "/auth/refresh" && post) {
      // Only a new access token is made here. The refresh token keeps its entry and can be used
      // again.
      auto it = refreshTokens.find(text("refresh_token"));
      if (it == refreshTokens.end()) return refusal(401, "refresh token 无效");
      std::string access = "at-" + randomHex(16);
      accessTokens[access] = it->second;
      return jsonAnswer(200, {{"ret", 1}, {"access_token", access}});
    }
    // The two registration calls answer JSON as text: the client parses the body itself.
    auto textJson = [](const json::value& v) { return Answer{200, "text/html; charset=UTF-8", json::serialize(v)}; };
    if (path == "/auth/send_verify" && post) {
      std::string email = text("email");
      auto at = email.find('@');
      // Wants something on both sides of the first '@': "@b" and "a@" are refused, "a@b" passes.
      if (at == std::string::npos || at == 0 || at + 1 == email.size())
        return textJson({{"ret", 0}, {"msg", "邮箱格式错误"}});
      if (userByEmail(email)) return textJson({{"ret", 0}, {"msg", "此邮箱已经注册"}});
      // Four random bytes give up to 4294967295; the remainder by 900000 plus 100000 lies in
      // 100000 to 999999, so the code has six digits and no leading zero. For ffffffff the
      // remainder is 167295 and the code 267295.
      std::string code = std::to_string(100000 + std::stoul(randomHex(4), nullptr, 16) % 900000);
      // A second request for the same address replaces the code, and the earlier one stops
      // working.
      emailCodes[email] = code;
      return textJson({{"ret", 1}, {"msg", "验证码发送成功，请查收邮件。"}});
    }
    if (path == "/auth/register" && post) {
      std::string email = text("email"), pw = text("passwd");
      if (userByEmail(email)) return textJson({{"ret", 0}, {"msg", "邮箱已经被注册了"}});
      if (pw.empty() || pw != text("repasswd")) return textJson({{"ret", 0}, {"msg", "两次密码输入不符"}});
      // A wrong code leaves the stored one in place, so the user can try again; it is erased only
      // once registration goes through.
      auto code = emailCodes.find(email);
      if (code == emailCodes.end() || code->second != text("emailcode"))
        return textJson({{"ret", 0}, {"msg", "邮箱验证码不正确"}});
      emailCodes.erase(code);
      // Users are never removed, so the count plus one is a free id: the demo user is 1 and the
      // first to register gets 2. The name is the part of the e-mail before '@', and the plan
      // starts at class 0 with no expiry.
      User u{int64_t(users.size()) + 1, email, pw, email.substr(0, email.find('@')), 0, "", randomHex(12)};
      users.push_back(u);
      return textJson({{"ret", 1}, {"msg", "注册成功！正在进入登录界面"}});
    }
    if (path == "/qr_login/generate" && post) {
      std::string code = randomHex(16);
      qrCodes[code] = {std::chrono::steady_clock::now() + std::chrono::seconds(options.qrExpireSeconds), ""};
      return jsonAnswer(200, {{"ret", 1}, {"device_code", code}, {"expire_time", options.qrExpireSeconds}});
    }
    if (path == "/qr_login/status" && get) {
      auto it = qrCodes.find(queryParam(req.target(), "device_code"));
      if (it == qrCodes.end()) return jsonAnswer(404, {{"ret", 0}, {"status", "not_found"}});
      // Checked before expiry, so a code confirmed in time still yields its tokens when the client
      // asks after the deadline.
      if (!it->second.confirmedFor.empty()) {
        json::object out{{"ret", 1}, {"status", "confirmed"}};
        for (auto& [k, v] : issueTokens(it->second.confirmedFor)) out[k] = v;
        // Must follow the loop, which still reads the e-mail from this entry. A later poll with
        // the same code gets "not_found".
        qrCodes.erase(it);  // the tokens are handed out once
        return jsonAnswer(200, out);
      }
      // Reaching the deadline counts as expired, so a lifetime of 0 seconds gives a code that is
      // expired from the start.
      if (std::chrono::steady_clock::now() >= it->second.expires)
        return jsonAnswer(200, {{"ret", 1}, {"status", "expired"}});
      return jsonAnswer(200, {{"ret", 1}, {"status", "pending"}});
    }
    if (path == "/qr_login/verify" && post) {
      // The confirming device sends its access token in the body, not in the Authorization header.
      // The code is then confirmed for the user that token belongs to.
      auto t = accessTokens.find(text("jwt_token"));
      if (t == accessTokens.end()) return refusal(401, "登录已失效");
      if (!confirmLocked(text("device_code"), t->second)) return refusal(404, "二维码无效或已过期");
      return jsonAnswer(200, {{"ret", 1}, {"msg", "授权成功"}});
    }
    // Stands ahead of the "/user/" block because that one demands a token, and the version check
    // is answered without one.
    if ((path == "/user/version/macos" || path == "/user/version/linux") && get) {
      // The client reads the version from the file name: "_v" and the version with "-" for ".".
      std::string dashed = options.version;
      // Version "1.0.0" becomes "1-0-0", so the macOS link ends in
      // "/download/VantorelApp_v1-0-0.dmg".
      std::replace(dashed.begin(), dashed.end(), '.', '-');
      const bool mac = path.ends_with("macos");
      return jsonAnswer(
          200, {{"ret", 1},
                {"data",
                 {{"download_url", base() + (mac ? "/download/VantorelApp_v" : "/download/Vantorel_linux_v") + dashed +
                                       (mac ? ".dmg" : ".tar.gz")},
                  {"force_update", options.forceUpdate}}}});
    }
    // Needs no token: the secret in the path names the user. The figures match those of
    // "/user/usage": 40 of 100 GiB used, 60 left.
    if (path.starts_with("/sub/") && get) {
      for (const auto& u : users)
        if (path == "/sub/" + u.subToken) {
          // The plan figures and file name a subscription download reads from the headers.
          std::string info = "upload=0; download=" + std::to_string(40 * kGiB) +
                             "; total=" + std::to_string(100 * kGiB) + "; expire=1830297599";
          return {
              200,
              "text/yaml; charset=utf-8",
              subscriptionYaml(),
              {{"subscription-userinfo", info}, {"content-disposition", "attachment; filename*=UTF-8''Vantorel.yaml"}}};
        }
      return refusal(404, "订阅不存在");
    }
    // The token is checked before the path, so an unknown path under "/user/" gives 401 without a
    // valid token and 404 with one.
    if (path.starts_with("/user/")) {
      User* u = bearer(req);
      if (!u) return refusal(401, "登录已失效，请重新登录");
      if (path == "/user/profile" && get) {
        return jsonAnswer(200, {{"ret", 1},
                                {"data",
                                 {{"id", u->id},
                                  {"email", u->email},
                                  {"username", u->username},
                                  {"class", u->planClass},
                                  {"class_expire", u->classExpire},
                                  {"total_traffic", 100 * kGiB},
                                  {"unused_traffic", "60.00GB"}}}});
      }
      // total_traffic goes out as a floating-point number here but as an integer in the profile,
      // so a client has to read both kinds.
      if (path == "/user/usage" && get) {
        return jsonAnswer(200, {{"ret", 1},
                                {"data",
                                 {{"class", u->planClass},
                                  {"class_expire", u->classExpire},
                                  {"unused_traffic", "60.00GB"},
                                  {"last_used_traffic", "40.00GB"},
                                  {"today_used_traffic", "1.50GB"},
                                  {"total_traffic", double(100 * kGiB)},
                                  {"unused_traffic_percent", 60.0},
                                  {"node_speedlimit", 0},
                                  {"node_iplimit", 3}}}});
      }
      if (path == "/user/sub" && get)
        return jsonAnswer(200, {{"ret", 1}, {"data", {{"relay_subscription_link", base() + "/sub/" + u->subToken}}}});
      if (path == "/user/heartbeat" && post) return jsonAnswer(200, {{"ret", 1}, {"msg", "ok"}});
    }
    return refusal(404, "not found");
  }

  // The caller holds mu. Refuses an unknown or expired code and an e-mail without a user, and
  // changes nothing then. Confirming does not push tokens to anyone: the waiting client gets them
  // at its next status poll.
  bool confirmLocked(const std::string& code, const std::string& email) {
    auto it = qrCodes.find(code);
    if (it == qrCodes.end() || !userByEmail(email) || std::chrono::steady_clock::now() >= it->second.expires)
      return false;
    it->second.confirmedFor = email;
    return true;
  }

  // The admin calls: the test's and the operator's handle on the service (never journaled).
  Answer admin(const http::request<http::string_body>& req, const std::string& path) {
    boost::system::error_code ec;
    // Admin calls without a body, such as the journal query, work as if they had sent an empty
    // object.
    json::value v = req.body().empty() ? json::value(json::object()) : json::parse(req.body(), ec);
    if (ec || !v.is_object()) return refusal(400, "bad JSON");
    const auto& o = v.get_object();
    auto text = [&](const char* key) -> std::string {
      auto* x = o.if_contains(key);
      return x && x->is_string() ? std::string(x->get_string()) : std::string();
    };
    // An absent field or one that is not an integer reads as 0, which in a fault means that this
    // part is off.
    auto num = [&](const char* key) -> int {
      auto* x = o.if_contains(key);
      return x && x->is_int64() ? int(x->get_int64()) : 0;
    };
    auto flag = [&](const char* key) {
      auto* x = o.if_contains(key);
      return x && x->is_bool() && x->get_bool();
    };
    std::lock_guard lock(mu);
    if (path == "/admin/fault") {
      std::string p = text("path");
      if (!p.starts_with("/")) return refusal(400, "path must start with /");
      Fault f{num("status"), num("delay_ms"), flag("drop"), flag("malformed"), ""};
      // The scripted body may be any JSON value and is kept as text. It is used only together with
      // a status other than 0.
      if (const auto* b = o.if_contains("body")) f.body = json::serialize(*b);
      // Replaces the path's earlier fault as a whole; knobs from two calls do not add up.
      faults[p] = f;
      return jsonAnswer(200, {{"ret", 1}});
    }
    if (path == "/admin/nodes") {
      // The subscription's nodes from now on, [{"name", "port"}...]: a provider that adds, drops
      // or renames servers between two downloads.
      const auto* list = o.if_contains("nodes");
      if (!list || !list->is_array()) return refusal(400, "nodes must be a list");
      // The new lists are gathered aside and swapped in at the end, so a bad entry halfway through
      // leaves the old nodes in place.
      std::vector<uint16_t> ports;
      std::vector<std::string> names;
      for (const auto& n : list->get_array()) {
        // if_object() gives null for an entry that is not an object, and the two lookups pass that
        // null on, so one test below catches each kind of bad entry.
        const auto* e = n.if_object();
        const auto* name = e ? e->if_contains("name") : nullptr;
        const auto* port = e ? e->if_contains("port") : nullptr;
        if (!name || !name->is_string() || !port || !port->is_int64() || port->get_int64() < 1 ||
            port->get_int64() > 65535)
          return refusal(400, "each node needs a name and a port");
        names.emplace_back(name->get_string());
        ports.push_back(uint16_t(port->get_int64()));
      }
      options.ssPorts = std::move(ports);
      options.nodeNames = std::move(names);
      return jsonAnswer(200, {{"ret", 1}});
    }
    if (path == "/admin/faults/clear") {
      faults.clear();
      return jsonAnswer(200, {{"ret", 1}});
    }
    if (path == "/admin/qr_confirm") {
      // Without an e-mail the code is confirmed for the demo user.
      std::string email = text("email").empty() ? kDemoEmail : text("email");
      if (!confirmLocked(text("device_code"), email)) return refusal(404, "unknown or expired code");
      return jsonAnswer(200, {{"ret", 1}});
    }
    if (path == "/admin/email_code") {
      auto it = emailCodes.find(queryParam(req.target(), "email"));
      return jsonAnswer(200, {{"ret", 1}, {"code", it == emailCodes.end() ? "" : it->second}});
    }
    if (path == "/admin/expire_tokens") {
      accessTokens.clear();
      if (flag("refresh")) refreshTokens.clear();
      return jsonAnswer(200, {{"ret", 1}});
    }
    if (path == "/admin/journal") {
      json::array out;
      for (const auto& e : journal) {
        json::object h;
        for (const auto& [k, x] : e.headers) h[k] = x;
        out.push_back(
            {{"method", e.method}, {"target", e.target}, {"headers", h}, {"body", e.body}, {"status", e.status}});
      }
      return jsonAnswer(200, out);
    }
    return refusal(404, "not found");
  }

  // Serves one connection from handshake to close, for as many requests as the client keeps it
  // open. Network errors come back as values in tuples, not as exceptions, so each await is
  // followed by a check or may be ignored.
  asio::awaitable<void> session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto tuple = asio::as_tuple(asio::use_awaitable);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
    if (hec) co_return;
    // Lives outside the loop because a read may already take in the start of the next request,
    // while a parser handles a single message and is made anew each time.
    beast::flat_buffer buf;
    while (true) {
      http::request_parser<http::string_body> parser;
      // A body over 1 MiB fails the read, which ends the session without an answer.
      parser.body_limit(1 << 20);
      auto [rec, n] = co_await http::async_read(stream, buf, parser, tuple);
      if (rec) break;
      auto req = parser.release();
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));
      // Branches off before the fault lookup and the journal, so a fault can never block the call
      // that clears it.
      if (path.starts_with("/admin/")) {
        Answer a = admin(req, path);
        if (!co_await send(stream, req, a)) break;
        if (!req.keep_alive()) break;
        continue;
      }
      JournalEntry entry{std::string(req.method_string()), target, path, {}, req.body(), 0};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        entry.headers[name] = std::string(f.value());
      }
      std::optional<Fault> fault;
      {
        // The fault is copied out so that the lock is not held across the awaits below. With a
        // single service thread, another session waiting for mu would otherwise stop the thread
        // that has to release it. A request already delayed keeps its fault even if the table is
        // cleared meanwhile.
        std::lock_guard lock(mu);
        if (auto it = faults.find(path); it != faults.end()) fault = it->second;
      }
      if (fault && fault->delayMs > 0) {
        // Holds up this session alone, and combines with the other knobs: a delay of 250 with drop
        // waits 250 ms and then closes.
        asio::steady_timer t(stream.get_executor(), std::chrono::milliseconds(fault->delayMs));
        co_await t.async_wait(tuple);
      }
      Answer a;
      if (fault && fault->drop) {
        // Recorded before the close, so the entry is there by the time the client notices. The TCP
        // socket is closed with no TLS goodbye and no response.
        record(std::move(entry), 0);
        boost::system::error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
        co_return;
      }
      // A status wins over malformed when both are set. The malformed answer is a 200 whose JSON
      // breaks off in the middle.
      if (fault && fault->status) {
        a = fault->body.empty() ? jsonAnswer(fault->status, {{"ret", 0}, {"msg", "injected fault"}})
                                : Answer{fault->status, "application/json", fault->body, {}};
      } else if (fault && fault->malformed) {
        a = {200, "application/json", R"({"ret":1,"data":{"id":)"};
      } else {
        a = route(req, path);
      }
      // Must come before record(), which moves the entry away. A profile is left out because it
      // holds the node password.
      log(entry.method + " " + path + " " + std::to_string(a.status) + " " + maskedForConsole(entry.body) + " -> " +
          (a.contentType.starts_with("text/yaml") ? "<profile>" : maskedForConsole(a.body)));
      // Journaled before sending, so a test that has its answer also finds the entry in journal().
      record(std::move(entry), a.status);
      if (!co_await send(stream, req, a)) break;
      if (!req.keep_alive()) break;
    }
    // A client that never answers the close_notify does not hold the session for ever.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(stream.get_executor(), std::chrono::seconds(1));
    // Whichever finishes first cancels the other. An error in the shutdown counts as finished too,
    // because it arrives as a value.
    co_await (stream.async_shutdown(tuple) || limit.async_wait(tuple));
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }

  void record(JournalEntry e, int status) {
    e.status = status;
    std::lock_guard lock(mu);
    journal.push_back(std::move(e));
  }

  // Returns false when the write fails, and the session then ends. The response repeats the
  // request's keep-alive choice, which session() also follows when it decides whether to read on.
  asio::awaitable<bool> send(asio::ssl::stream<tcp::socket>& stream, const http::request<http::string_body>& req,
                             const Answer& a) {
    http::response<http::string_body> res(static_cast<http::status>(a.status), req.version());
    res.set(http::field::server, "vantorel-fake-account");
    res.set(http::field::content_type, a.contentType);
    for (const auto& [name, value] : a.headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = a.body;
    // Sets Content-Length from the body, so the body has to be in place by now.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  asio::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A closed or cancelled acceptor ends the loop; other errors concern a single connection
        // and the loop goes on.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      // As a real service answers: the reply's pieces go at once. With Nagle's algorithm the first
      // answer on a new connection waited about 40 ms for the client's delayed acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

// The demo user gets a fresh subscription secret in each service, so a link from one instance does
// not work in another.
FakeAccountService::FakeAccountService(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->users.push_back(User{1, kDemoEmail, kDemoPassword, "demo", 1, "2027-12-31 23:59:59", randomHex(12)});
}

FakeAccountService::~FakeAccountService() { stop(); }

// Does nothing when already running. Binding and listening happen on the caller's thread, so bind
// errors reach the caller and clients can connect as soon as this returns.
void FakeAccountService::start() {
  auto& s = *state_;
  if (s.thread.joinable()) return;
  if (s.io.stopped()) throw std::logic_error("a stopped fake account service cannot start again");
  // Certificates made here are not handed out by any public method, so a client that verifies the
  // server needs a set made beforehand and passed in Options.
  if (s.options.certs.serverCertPem.empty()) s.options.certs = makeCertificates();
  s.tls.use_certificate_chain(asio::buffer(s.options.certs.serverCertPem));
  s.tls.use_private_key(asio::buffer(s.options.certs.serverKeyPem), asio::ssl::context::pem);
  // The host must be a numeric address; a name such as "localhost" throws here.
  tcp::endpoint ep(asio::ip::make_address(s.options.host), s.options.port);
  s.acceptor.emplace(s.io);
  s.acceptor->open(ep.protocol());
  s.acceptor->set_option(tcp::acceptor::reuse_address(true));
  s.acceptor->bind(ep);
  s.acceptor->listen();
  // When the option is 0 the system picks the port, so it has to be read back from the socket.
  s.port = s.acceptor->local_endpoint().port();
  // Queued before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
  // The thread holds its own share of the state, so the state outlasts run().
  s.thread = std::thread([st = state_] { st->io.run(); });
}

// May be called again without effect, but not from the log callback, which runs on the thread that
// is joined here. Open sessions are cut off unanswered, and the acceptor is closed only after the
// join, when no other thread uses it.
void FakeAccountService::stop() {
  auto& s = *state_;
  if (!s.thread.joinable()) return;
  s.io.stop();
  s.thread.join();
  boost::system::error_code ignored;
  if (s.acceptor) s.acceptor->close(ignored);
}

uint16_t FakeAccountService::port() const { return state_->port; }
std::string FakeAccountService::baseUrl() const { return state_->base(); }

// The path is compared without the query, so it must be given without one. A fault set on the same
// path still comes first.
void FakeAccountService::serveFile(const std::string& path, const std::string& contentType, const std::string& body) {
  std::lock_guard lock(state_->mu);
  state_->files[path] = {contentType, body};
}

void FakeAccountService::setFault(const std::string& path, const Fault& fault) {
  std::lock_guard lock(state_->mu);
  state_->faults[path] = fault;
}

void FakeAccountService::clearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

bool FakeAccountService::confirmQr(const std::string& deviceCode, const std::string& email) {
  std::lock_guard lock(state_->mu);
  return state_->confirmLocked(deviceCode, email);
}

std::string FakeAccountService::emailCode(const std::string& email) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->emailCodes.find(email);
  return it == state_->emailCodes.end() ? "" : it->second;
}

void FakeAccountService::expireTokens(bool refreshToo) {
  std::lock_guard lock(state_->mu);
  state_->accessTokens.clear();
  if (refreshToo) state_->refreshTokens.clear();
}

// Returns a copy taken under the lock, so the caller can walk it while new requests arrive.
std::vector<JournalEntry> FakeAccountService::journal() const {
  std::lock_guard lock(state_->mu);
  return state_->journal;
}

void FakeAccountService::clearJournal() {
  std::lock_guard lock(state_->mu);
  state_->journal.clear();
}

}  // namespace vantorel::fake_account
