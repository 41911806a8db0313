/*
 * Carries the account requests of the app along one path: send waits for a start-up hold and
 * copies the current base and headers into a Pending, dispatch logs it, asks the token gate and
 * sends it. A failure runs three hooks in order: report, retry, log. The report may move the
 * client to another base or start a token refresh beside the request, so base_, headers_ and the
 * token flags can change while requests are under way. configureBaseUrl must come before ordinary
 * requests. Bodies and URLs for the request log go through the masking helpers.
 */
#include "account/api_client.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include <QDateTime>
#include <QString>
#include <QStringDecoder>
#include <QUrl>
#include <boost/json.hpp>

#include "account/relay.h"
#include "crypto/app_log.h"
#include "crypto/crypto.h"
#include "desktop/preferences_store.h"
#include "runtime/clock.h"
#include "runtime/console.h"

namespace vantorel::app::account {
namespace json = boost::json;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTag = "[ApiRequest]";
// In UTF-16 units for bodyPieces, while logBody also uses it as a byte limit for its shortcut.
constexpr int kBodyPiece = 800;
// Not owned: whoever calls setInstance keeps the client alive, and its destructor clears this
// pointer.
AccountApiClient* gInstance = nullptr;

using crypto::appLog;

// Appends the request log's time stamp of msSinceEpoch (see requestLogTime).
void appendLogTime(std::string& out, std::int64_t ms);

std::string timeStamp() { return requestLogTime(clock().nowMicros() / 1000); }

// A line's tag and time stamp.
void startLine(std::string& out) {
  out += kTag;
  out += " [";
  appendLogTime(out, clock().nowMicros() / 1000);
  out += "] ";
}
// The request log's lines are made in place, straight into the request's block (ConsoleLine): a
// request logs a few dozen of them.
void line(std::initializer_list<std::string_view> parts) {
  ConsoleLine l;
  startLine(l.text());
  for (auto p : parts) l.text() += p;
}
// A detail below a heading line: it has the tag and an indent but no time stamp.
void item(std::string_view name, std::string_view value) {
  ConsoleLine l;
  std::string& out = l.text();
  out += kTag;
  out += "   ";
  out += name;
  out += ": ";
  out += value;
}
void closing() { line({"------------------------------------------------------------------------"}); }

std::string joinUrl(const std::string& base, const std::string& path) {
  if (path.rfind("https://", 0) == 0 || path.rfind("http://", 0) == 0) return path;
  std::string_view b = base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string url;
  url.reserve(b.size() + 1 + path.size());
  url += b;
  if (!path.empty() && path.front() != '/') url += '/';
  url += path;
  return url;
}

// json::serialize of v, appended without a string of its own.
template <class T>
void appendSerialized(std::string& out, const T& v) {
  // The serializer hands out its text in parts of at most 256 bytes, so a long value needs several
  // rounds until done().
  json::serializer sr;
  sr.reset(v);
  char buffer[256];
  while (!sr.done()) out += sr.read(buffer, sizeof buffer);
}

// A JSON string: printable ASCII but the quote and the backslash stands as it is between quotes
// (as the serializer writes it), anything else goes through the serializer.
void appendQuoted(std::string& out, std::string_view s) {
  // Bytes of 0x80 and above fail this test whether char is signed (negative, below 0x20) or not
  // (above 0x7f), so UTF-8 text goes to the serializer. An empty string passes and gives two
  // quotes.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  appendSerialized(out, s);
}

void appendScalar(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return appendQuoted(out, v.get_string());
    case json::kind::int64: out += std::to_string(v.get_int64()); return;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::null: out += "null"; return;
    // Doubles end here, because std::to_string would write them differently from the serializer.
    // The serializer takes a whole value by pointer, hence the &.
    default: return appendSerialized(out, &v);
  }
}

// JSON indented by two spaces; with mask, as maskSecretFields would give it (without its copy).
void prettyInto(const json::value& v, std::string& out, int depth, bool mask) {
  // depth is the level of the value being written. Its opening bracket goes where the output
  // stands, behind "key: " for a member, and only the lines inside and the closing bracket are
  // indented.
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  if (const auto* o = v.if_object()) {
    if (o->empty()) return void(out += "{}");
    out += "{\n";
    size_t i = 0;
    for (const auto& [k, member] : *o) {
      indent(depth + 1);
      appendQuoted(out, k);
      out += ": ";
      // The key is tested before going deeper, so an object or array under a secret key disappears
      // as a whole. These branches must stay in step with maskSecretFields.
      if (mask && isSecretField(k)) {
        out += "\"***\"";
      } else if (mask && isSubscriptionField(k) && member.is_string()) {
        appendQuoted(out, maskLink(std::string(member.as_string())));
      } else {
        prettyInto(member, out, depth + 1, mask);
      }
      // i counts the members written, so the last one gets no comma.
      out += ++i < o->size() ? ",\n" : "\n";
    }
    indent(depth);
    out += "}";
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) return void(out += "[]");
    out += "[\n";
    for (size_t i = 0; i < a->size(); ++i) {
      indent(depth + 1);
      prettyInto((*a)[i], out, depth + 1, mask);
      out += i + 1 < a->size() ? ",\n" : "\n";
    }
    indent(depth);
    out += "]";
  } else {
    appendScalar(out, v);
  }
}

// The log's text of a JSON body: indented, secrets masked.
std::string maskedPretty(const json::value& v) {
  std::string out;
  prettyInto(v, out, 0, true);
  return out;
}

// maskedPretty in a buffer of the thread, which the next call reuses: a request logs one or two
// bodies, and a new string grew in a handful of steps for each.
const std::string& maskedPrettyInPlace(const json::value& v) {
  // The reference holds until the next call on this thread. Callers pass it straight on to logBody
  // and must not keep it across a second body.
  thread_local std::string out;
  out.clear();
  prettyInto(v, out, 0, true);
  return out;
}

// The kind comes as its own argument because HttpError and HttpTimeoutError are caught separately.
// path must already be masked: it ends up in log lines.
RequestError fromTransport(const std::exception& e, net::HttpErrorKind kind, const std::string& path) {
  using K = net::HttpErrorKind;
  // A kind without a case below stays Other, which shouldRetry does not repeat.
  RequestErrorKind k = RequestErrorKind::Other;
  switch (kind) {
    case K::ConnectTimeout: k = RequestErrorKind::ConnectTimeout; break;
    case K::SendTimeout: k = RequestErrorKind::SendTimeout; break;
    // Running out of the total time counts as a receive timeout, so a GET is retried and a POST,
    // which may have reached the service, is not.
    case K::ReceiveTimeout:
    case K::TotalTimeout: k = RequestErrorKind::ReceiveTimeout; break;
    case K::Tls: k = RequestErrorKind::Certificate; break;
    case K::Connect: k = RequestErrorKind::Connection; break;
    case K::Cancelled: k = RequestErrorKind::Cancel; break;
    default: break;
  }
  return RequestError(k, e.what(), path);
}

// True for "application/json; charset=utf-8" and for types such as "application/problem+json". No
// header means not JSON.
bool isJsonType(const std::optional<std::string>& type) {
  if (!type) return false;
  // Both marks are ASCII, so lower-casing the ASCII letters finds every way they are written.
  std::string t = *type;
  for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return t.find("application/json") != std::string::npos || t.find("+json") != std::string::npos;
}

// Whole numbers only: a text "1", a double 1.0 or a value above INT64_MAX gives nullopt, so none
// of them equals an expected code.
std::optional<std::int64_t> intOf(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint64());
  return std::nullopt;
}

// The body as text by the charset of its Content-Type (UTF-8 when it names none or an unknown one).
std::string decodedBody(const net::HttpResponse& reply) {
  const QByteArray bytes = QByteArray::fromStdString(reply.body);
  const QString type = QString::fromStdString(reply.header("Content-Type").value_or(""));
  for (const QString& part : type.split(';')) {
    const QString p = part.trimmed();
    if (!p.startsWith("charset=", Qt::CaseInsensitive)) continue;
    // Skips the eight characters of "charset=". The name may stand in quotes, which are removed
    // next.
    QString name = p.mid(8).trimmed();
    if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.mid(1, name.size() - 2);
    QStringDecoder decoder(name.toLatin1().constData());
    // An unknown name does not end the search: the remaining parts are looked at, and then the
    // body is read as UTF-8.
    if (decoder.isValid()) return QString(decoder.decode(bytes)).toStdString();
  }
  return QString::fromUtf8(bytes).toStdString();
}

std::string fullText(const RequestError& e) {
  std::string s = "RequestError [" + std::string(kindName(e.kind())) + "]: " + e.message();
  if (e.status()) s += " (status " + std::to_string(*e.status()) + ")";
  s += " " + e.path();
  return s;
}

}  // namespace

// ---- secrets in logs ----

bool isSecretField(std::string_view key) {
  // Compared exactly, with case, which is why device_code and deviceCode both stand here. JSON
  // bodies and URL queries use the same list, so a new secret field needs its name added here to
  // be hidden in either.
  static constexpr std::array<std::string_view, 10> keys{"passwd",        "repasswd",  "password",  "access_token",
                                                         "refresh_token", "jwt_token", "emailcode", "device_code",
                                                         "deviceCode",    "token"};
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Any key containing the word counts, for example relay_subscription_link.
bool isSubscriptionField(std::string_view key) { return key.find("subscription") != std::string_view::npos; }

std::string maskLink(const std::string& link) {
  const QUrl url(QString::fromStdString(link));
  if (!url.isValid() || url.host().isEmpty()) return link.empty() ? "" : "(hidden)";
  return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
             .toString()
             .toStdString() +
         "/…";
}

// Builds a masked copy and leaves v as it is. A subscription field that is no string is searched
// like any other member, since maskLink works on text.
json::value maskSecretFields(const json::value& v) {
  if (const auto* o = v.if_object()) {
    json::object out;
    for (const auto& [k, member] : *o) {
      if (isSecretField(k))
        out[k] = "***";
      else if (isSubscriptionField(k) && member.is_string())
        out[k] = maskLink(std::string(member.as_string()));
      else
        out[k] = maskSecretFields(member);
    }
    return out;
  }
  if (const auto* a = v.if_array()) {
    json::array out;
    for (const auto& x : *a) out.push_back(maskSecretFields(x));
    return out;
  }
  return v;
}

namespace {
// maskSecretQuery of pathOrUrl, appended to out.
void appendMaskedQuery(std::string& out, std::string_view pathOrUrl) {
  auto q = pathOrUrl.find('?');
  if (q == std::string_view::npos) return void(out += pathOrUrl);
  out += pathOrUrl.substr(0, q + 1);
  std::string_view rest = pathOrUrl.substr(q + 1);
  std::string_view fragment;
  // The fragment is cut off before the pairs are split, or it would be taken for part of the last
  // value. For "/s?x=1&passwd=p#f" the last pair is "passwd=p", and "#f" is put back at the end.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h);
    rest = rest.substr(0, h);
  }
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    // With no further ampersand amp is npos and the pair is all that is left. Empty pairs are
    // written back too, so the query keeps its shape.
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // The name is decoded for the comparison, so "pass%77d=x" is recognised as passwd. The output
    // keeps the name as it was written.
    auto decoded = QUrl::fromPercentEncoding(QByteArray(key.data(), static_cast<int>(key.size()))).toStdString();
    // A name without an equals sign has no value to hide.
    if (eq != std::string_view::npos && isSecretField(decoded)) {
      out += std::string(key) + "=***";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  out += fragment;
}

}  // namespace

std::string maskSecretQuery(std::string_view pathOrUrl) {
  std::string out;
  appendMaskedQuery(out, pathOrUrl);
  return out;
}

std::string requestLogTime(std::int64_t ms) {
  std::string text;
  appendLogTime(text, ms);
  return text;
}

namespace {
void appendLogTime(std::string& text, std::int64_t ms) {
  // A request logs a dozen lines within a millisecond or two: the local date and time of the
  // second are made once (the time-zone look-up behind it read the zone file's status every
  // time), the milliseconds appended.
  std::int64_t second = ms / 1000;
  // Division rounds towards zero, but times before the epoch need the second below: -1 / 1000 is 0
  // with remainder -1, so the second becomes -1 and the milliseconds -1 + 1000 = 999. For -1000
  // the remainder is 0 and nothing changes.
  if (ms % 1000 < 0) --second;
  // No millisecond count divided by 1000 reaches this minimum, so the first call on each thread
  // fills the text.
  thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::string cachedText;
  if (second != cachedSecond) {
    cachedText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString("yyyy-MM-dd HH:mm:ss").toStdString();
    cachedSecond = second;
  }
  // Between 0 and 999 thanks to the rounding above, as the three digits below require.
  const int milli = static_cast<int>(ms - second * 1000);
  text += cachedText;
  text.push_back('.');
  text.push_back(static_cast<char>('0' + milli / 100));
  text.push_back(static_cast<char>('0' + milli / 10 % 10));
  text.push_back(static_cast<char>('0' + milli % 10));
}
}  // namespace

std::string prettyJson(const json::value& v) {
  std::string out;
  prettyInto(v, out, 0, false);
  return out;
}

// The body as an object, also when the service sent JSON under another content type. The pointer
// leads into this reply and ends with it.
const json::object* AccountReply::object() const {
  if (const auto* o = json.if_object()) return o;
  if (!parsedText_) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    // A failed parse is kept as null, so text that is not JSON is parsed once and not on each
    // call.
    parsedText_ = ec ? json::value() : std::move(v);
  }
  return parsedText_->if_object();
}

// ---- the client ----

struct AccountApiClient::Pending {
  std::string method;
  std::string path;  // relative to base, query included
  // The base this request was built with. A report compares it with base_ to spot late failures,
  // and retryOnError replaces it before a re-send.
  std::string base;
  std::string body;  // JSON text; empty: none
  // Kept beside the serialized body so that the log can mask it field by field.
  std::optional<json::value> data;
  std::vector<net::HttpHeader> headers;
  net::HttpOptions http;
  // When empty, any status counts as a reply, a 401 or 503 included, and the error hooks do not
  // run for it.
  std::function<bool(int)> validateStatus;
  // Retry count and flags, shared by all sends of this request, so a nested dispatch sees what the
  // outer retry has set.
  std::shared_ptr<RequestExtra> extra;
};

AccountApiClient::AccountApiClient(std::shared_ptr<SecureStore> secrets,
                                   std::shared_ptr<desktop::PreferencesStore> prefs, std::shared_ptr<AccountUi> ui,
                                   net::HttpTransport& transport)
    : secrets_(std::move(secrets)), prefs_(std::move(prefs)), ui_(std::move(ui)), transport_(transport) {}

AccountApiClient::~AccountApiClient() {
  // Another client may have been registered since, and that one must stay.
  if (gInstance == this) gInstance = nullptr;
}

AccountApiClient& AccountApiClient::instance() {
  if (!gInstance) throw AppError("the account client has not been set up");
  return *gInstance;
}

void AccountApiClient::setInstance(AccountApiClient* client) { gInstance = client; }

// The code names the kind of base in messages: RX02 for the default one, RX01 for either relay.
// The default is compared first, so a relay with the same address counts as the default. An
// unknown base gives no code.
std::string AccountApiClient::apiHostCode(std::string_view base) const {
  const std::string b = normalisedBase(base);
  if (b.empty()) return "";
  if (b == normalisedBase(baseSettings_.defaultBase)) return "RX02";
  if (!primary_.empty() && b == normalisedBase(primary_)) return "RX01";
  if (!secondary_.empty() && b == normalisedBase(secondary_)) return "RX01";
  return "";
}

Task<> AccountApiClient::useRelay(bool relay) {
  // Set before the base is installed: the token check in configureBaseUrl sends requests, and if
  // one of them fails, failoverBaseUrl reads this flag.
  relayInUse_ = relay;
  std::string base = relay ? primary_ : baseSettings_.defaultBase;
  auto task = configureBaseUrl(std::move(base));
  co_await std::move(task);
}

// Leaves a relay base that failed: primary to secondary, secondary to default. failedBase is the
// base the failed request used.
void AccountApiClient::failoverBaseUrl(const RequestError& error, const std::string& message,
                                       std::optional<std::string_view> failedBase) {
  if (!relayInUse_) return;
  // A late failure of a request sent before the last move says nothing of the base now in use.
  if (failedBase && *failedBase != base_) return;
  consolePrint("请求error会掉");
  consolePrint("failover after: " + message + " (" + std::string(kindName(error.kind())) + ")");
  // This function is no coroutine and cannot wait, so the new base with its token check is
  // installed by a task of its own.
  auto install = [this](std::string base) { spawn(configureBaseUrl(std::move(base)), "failoverBaseUrl"); };
  if (base_ == primary_) {
    // With equal addresses the secondary step would install the base that has just failed, so it
    // is left out.
    if (primary_ == secondary_) {
      install(baseSettings_.defaultBase);
    } else {
      install(secondary_);
      consolePrint("更新second proxy");
    }
  } else if (base_ == secondary_) {
    install(baseSettings_.defaultBase);
    // On the default base there is nothing further to move to, and later calls return at the top.
    relayInUse_ = false;
    consolePrint("更新product proxy:" + apiBaseUrl() + "-------productUrl:" + baseSettings_.defaultBase);
  }
}

Task<> AccountApiClient::detectNetworkAndSetApiBase() {
  auto lookup = fetchCountryCode();
  const std::string code = co_await std::move(lookup);
  appLog("当前的网络环境：" + code);
  // fetchCountryCode returns a failure as text, so a lookup that fails, times out or finds no code
  // differs from "CN" and leads to the default base.
  if (code == "CN") {
    auto load = loadRelayAddresses();
    co_await std::move(load);
  } else {
    auto direct = useRelay(false);
    co_await std::move(direct);
  }
}

// Gives the country code or, instead of throwing, a sentence saying why there is none. A caller
// must compare with an exact code and not test for emptiness.
Task<std::string> AccountApiClient::fetchCountryCode() {
  if (baseSettings_.geoIpUrl.empty()) co_return "geo-IP lookup: no address set";
  net::HttpRequest http;
  http.url = baseSettings_.geoIpUrl;
  net::HttpOptions options;
  options.totalTimeout = baseSettings_.geoIpTimeout;
  options.maxBodyBytes = 64 * 1024;
  options.extraCaFile = extraCaFile_;
  try {
    auto task = transport_.send(std::move(http), std::move(options));
    net::HttpResponse reply = co_await std::move(task);
    if (reply.status < 200 || reply.status >= 300) co_return "geo-IP lookup: status " + std::to_string(reply.status);
    boost::system::error_code ec;
    const json::value v = json::parse(decodedBody(reply), ec);
    if (ec) co_return "geo-IP answer is not JSON: " + ec.message();
    const json::value* code = v.is_object() ? v.get_object().if_contains("country_code") : nullptr;
    if (!code || code->is_null()) co_return "country_code not found";
    // A code that is not text is returned as its JSON, so 86 gives "86" and not an error.
    co_return code->is_string() ? std::string(code->get_string()) : json::serialize(*code);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

// Fetches, decrypts and checks the relay addresses. A failure of any of these steps ends in the
// one handler below and from there on the default base, so a start without the document still gets
// a base.
Task<> AccountApiClient::loadRelayAddresses() {
  std::optional<RelayBases> bases;
  std::string failure;
  try {
    // Sent straight through the transport with its own headers: no hold, no token gate, no bearer
    // and no retry, as no base is set up at this point of the start.
    net::HttpRequest http;
    http.url = baseSettings_.relayDocumentUrl;
    http.headers = {{"Content-Type", "application/json"}, {"User-Agent", "VantorelApp/1.0.0"}};
    net::HttpOptions options;
    options.connectTimeout = milliseconds(3000);
    options.receiveTimeout = milliseconds(3000);
    options.maxBodyBytes = 1024 * 1024;
    options.extraCaFile = extraCaFile_;
    appLog("开始下载代理服务器的json：" + timeStamp());
    auto task = transport_.send(std::move(http), std::move(options));
    net::HttpResponse reply = co_await std::move(task);
    appLog("下载代理服务器的json完成：" + timeStamp());
    if (reply.status < 200 || reply.status >= 300) throw AppError("status " + std::to_string(reply.status));
    boost::system::error_code ec;
    const json::value body = json::parse(reply.body, ec);
    if (ec) throw FormatError("the document is not JSON: " + ec.message());
    const json::value* data = body.is_object() ? body.get_object().if_contains("data") : nullptr;
    if (!data || !data->is_string()) throw FormatError("no text \"data\"");
    const crypto::RsaPrivateKey key =
        baseSettings_.relayKeyPem.empty()
            ? crypto::builtInRsaPrivateKey()
            : crypto::parseRsaPrivateKeyPem(QString::fromStdString(baseSettings_.relayKeyPem));
    auto payload = account::decryptRelayFile(std::string_view(data->get_string()), key);
    if (!payload) throw FormatError("the document does not decrypt");
    bases = relayBasesOf(*payload);
    if (!bases) throw FormatError("the payload names no bases");
    appLog("代理服务器1：" + bases->primary);
    appLog("代理服务器2：" + bases->secondary);
    // Tokens and the password go to these bases: only https ones of the allowed hosts.
    for (const auto* b : {&bases->primary, &bases->secondary}) {
      if (auto why = relayBaseRefusal(*b, baseSettings_.relayHostSuffixes); !why.empty())
        throw ArgumentError("relay base refused (" + why + "): " + *b);
    }
  } catch (const std::exception& e) {
    // bases is filled before the addresses are checked, so it must be emptied here. Otherwise a
    // refused address would be installed below.
    bases.reset();
    failure = e.what();
  }
  if (bases) {
    // Both go in before useRelay, which takes its base from primary_, and before failoverBaseUrl
    // can compare with them.
    primary_ = bases->primary;
    secondary_ = bases->secondary;
    auto relay = useRelay(true);
    co_await std::move(relay);
    appLog("开始使用7777代理服务器");
    co_return;
  }
  // The fallback stands outside the handler because co_await is not allowed inside a catch block.
  consolePrint("the relay document was not used: " + failure);
  auto direct = useRelay(false);
  co_await std::move(direct);
  appLog("下载代理服务器Json失败，开始使用原生接口服务器");
}

// Installs a base and settles whether the user is signed in. On return either tokenInvalid_ is set
// and login_action is "0", or the bearer header holds a token the service accepted or has just
// issued.
Task<> AccountApiClient::configureBaseUrl(std::string base) {
  // Tokens and the password travel in these requests: never over plain HTTP.
  if (QUrl(QString::fromStdString(base)).scheme() != "https") {
    throw ArgumentError("the account service base must be an https address: " + base);
  }
  // Set before the token check, whose requests already go to this base.
  base_ = base;
  appLog("设置BaseUrl：" + base);
  // A fresh list also drops the bearer of the previous base. isTokenValid adds the stored token
  // again for its check.
  headers_ = {{"Content-Type", "application/json"}, {"User-Agent", "VantorelApp/1.0.0"}};
  auto check = validAccessToken();
  std::optional<std::string> token = co_await std::move(check);
  consolePrint("设置http的token！！！！--------------");
  if (!token) {
    // From here tokenGate cancels requests whose path is not on the whitelist, until
    // setAccessToken runs.
    tokenInvalid_ = true;
    appLog("长时间未登录，token无法刷新，需要回退登录页！");
    prefs_->setString("login_action", "0");
  } else {
    // Needed even when the check has put a bearer in: after a refresh the header still holds the
    // old token.
    setAccessToken(*token);
  }
}

void AccountApiClient::setBearer(const std::string& token) {
  // The old header goes first, whatever the case of its name, so the list never holds two
  // Authorization entries after this call.
  std::erase_if(headers_, [](const net::HttpHeader& h) { return net::headerNameEquals(h.name, "Authorization"); });
  headers_.push_back({"Authorization", "Bearer " + token});
}

void AccountApiClient::setAccessToken(const std::string& token) {
  setBearer(token);
  tokenInvalid_ = false;
  // Lets shouldRetry repeat requests again, which it refuses after a failed refresh.
  refreshFailed_ = false;
  appLog("刷新token成功：");
}

void AccountApiClient::saveLastProxy(const std::string& name) { prefs_->setString("UserLastProxy", name); }

Task<AccountReply> AccountApiClient::get(std::string path, RequestOptions options) {
  std::string method = "GET";
  auto task = send(std::move(method), std::move(path), std::nullopt, std::move(options));
  co_return co_await std::move(task);
}

Task<AccountReply> AccountApiClient::post(std::string path, std::optional<json::value> data, RequestOptions options) {
  std::string method = "POST";
  auto task = send(std::move(method), std::move(path), std::move(data), std::move(options));
  co_return co_await std::move(task);
}

// Holds requests that start from now on until the returned gate is completed. The caller must
// complete it, or they wait for good. A second call puts in a new gate, while requests already
// waiting stay with the first.
Completer<bool> AccountApiClient::holdRequests() {
  Completer<bool> gate;
  held_ = gate;
  return gate;
}

Task<AccountReply> AccountApiClient::send(std::string method, std::string path, std::optional<json::value> data,
                                          RequestOptions options) {
  // Token checks pass, since the installation that completes the gate waits for them itself.
  if (held_ && !options.tokenCheck && !held_->isCompleted()) {
    // A copy, because held_ may be replaced while this request waits.
    Completer<bool> gate = *held_;
    co_await gate;
  }
  // Looked at after the wait: a request asked for during start-up has no base at first and finds
  // one once it is released.
  if (base_.empty()) throw AppError("the account client has no base address yet");
  auto req = std::make_shared<Pending>();
  req->method = std::move(method);
  req->path = std::move(path);
  req->base = base_;
  // No data means an empty body, while a JSON null given as data is sent as the text null.
  if (data) req->body = json::serialize(*data);
  req->data = std::move(data);
  req->headers = headers_;  // a request keeps the options it started with
  req->http.connectTimeout = milliseconds(5000);
  req->http.receiveTimeout = options.receiveTimeout.value_or(milliseconds(5000));
  if (options.sendTimeout) req->http.sendTimeout = *options.sendTimeout;
  req->http.extraCaFile = extraCaFile_;
  req->validateStatus = std::move(options.validateStatus);
  req->extra = std::make_shared<RequestExtra>();
  req->extra->silentGlobalErrorToast = options.silentGlobalErrorToast;
  auto task = dispatch(req);
  co_return co_await std::move(task);
}

// Returns an error when the request must not be sent, nullopt when it may. The path is logged in
// both cases.
std::optional<RequestError> AccountApiClient::tokenGate(const Pending& req) const {
  {
    ConsoleLine l;
    l.text() += "当前请求的链接是：";
    appendMaskedQuery(l.text(), req.path);
  }
  if (!tokenInvalid_) return std::nullopt;
  for (const auto& fragment : noTokenWhitelist_) {
    // Entries are fragments, so one entry covers the longer paths that contain it.
    if (req.path.find(fragment) != std::string::npos) return std::nullopt;
  }
  // errorCodeOf tells this cancel from a user's by its message, so the text must match there for
  // the user to see AU10.
  return RequestError(RequestErrorKind::Cancel, "Token已失效，拒绝请求", maskSecretQuery(req.path));
}

// One send with its log and error hooks. retryOnError calls it again with the same Pending, so it
// copies from req and must leave it fit for another send.
Task<AccountReply> AccountApiClient::dispatch(std::shared_ptr<Pending> req) {
  std::optional<RequestError> failure;
  {
    ConsoleBatch batch;  // the request's lines and the gate's in one write
    logApiRequest(*req);
    failure = tokenGate(*req);
  }
  std::optional<net::HttpResponse> response;
  if (!failure) {
    net::HttpRequest http;
    http.method = req->method;
    http.url = joinUrl(req->base, req->path);
    http.headers = req->headers;
    http.body = req->body;
    // The two transport exceptions become a RequestError and go through the hooks. Anything else
    // leaves here at once, without report or retry.
    try {
      auto task = transport_.send(std::move(http), req->http);
      response = co_await std::move(task);
    } catch (const net::HttpError& e) {
      failure = fromTransport(e, e.kind(), maskSecretQuery(req->path));
    } catch (const net::HttpTimeoutError& e) {
      failure = fromTransport(e, e.kind(), maskSecretQuery(req->path));
    }
    // response stays filled when the status is refused, so that logApiError can show the headers
    // and the body.
    if (response && req->validateStatus && !req->validateStatus(response->status)) {
      failure =
          RequestError(RequestErrorKind::BadStatus, "Http status error [" + std::to_string(response->status) + "]",
                       maskSecretQuery(req->path), response->status);
    }
  }
  if (!failure) {
    AccountReply reply;
    reply.status = response->status;
    // Parsed once, for the caller and the log.
    const bool asJson = isJsonType(response->header("Content-Type"));
    if (asJson) {
      boost::system::error_code ec;
      auto v = json::parse(response->body, ec);
      // A body that does not parse leaves json null. The caller still has the text and, through
      // object(), a second way in.
      if (!ec) reply.json = std::move(v);
    }
    // Without a parsed value the log works from the raw body instead.
    logApiReply(*req, *response, asJson && !reply.json.is_null() ? &reply.json : nullptr);
    // Moved only after the log has read them.
    reply.headers = std::move(response->headers);
    reply.text = std::move(response->body);
    co_return reply;
  }
  // The error hooks, in order: report, retry (which may answer with a re-send's reply), log.
  RequestError error = *failure;
  reportErrorOnError(*req, error);
  // error goes in by reference: when re-sends fail too, the last failure replaces it, and that one
  // is logged and thrown.
  auto retry = retryOnError(req, error);
  std::optional<AccountReply> resolved = co_await std::move(retry);
  if (resolved) co_return std::move(*resolved);
  logApiError(*req, error, response ? &*response : nullptr);
  logRequestError(error);
  throw error;
}

void AccountApiClient::reportErrorOnError(const Pending& req, const RequestError& error) {
  // Set while a re-send runs. Such a failure is printed and nothing more: toast, change of base
  // and 401 handling belong to the first failure.
  const bool retrying = req.extra->suppressErrorHandlerForRetryAttempt;
  // Taken from the request's own base, since base_ may have moved on by now.
  const std::string host = retrying ? std::string() : apiHostCode(req.base);
  const std::string message = describeRequestError(error, host);
  const std::string text = retrying ? message + " (重试中)" : message;
  consolePrint("错误上报: " + text + " [" + errorCodeOf(error) + "], 详细信息: " + fullText(error));
  if (!req.extra->silentGlobalErrorToast && !retrying) showErrorToastOnce(message);
  if (retrying) return;
  const bool badStatus = error.kind() == RequestErrorKind::BadStatus;
  // A base that does not answer in time or limits the rate is a reason to try the next one. Other
  // failures would follow the client there.
  if (error.kind() == RequestErrorKind::ConnectTimeout || (badStatus && error.status() == 429)) {
    // Moving to the next base only happens while a relay is in use.
    failoverBaseUrl(error, message, req.base);
  }
  // Runs beside this request, which fails without waiting for it. It is reached when
  // validateStatus refuses 401; otherwise a 401 is an ordinary reply.
  if (badStatus && error.status() == 401) spawn(onUnauthorized(), "onUnauthorized");
}

void AccountApiClient::showErrorToastOnce(const std::string& text) {
  const auto now = clock().monotonicMillis();
  // Only the last text is remembered: "a", "b", "a" within two seconds shows all three, "a", "a"
  // shows one. A dropped repeat does not extend the time.
  if (text == lastToast_ && lastToastAt_ && now - *lastToastAt_ < 2000) return;
  lastToast_ = text;
  lastToastAt_ = now;
  ui_->hideLoading();
  ui_->toast(text);
}

bool AccountApiClient::isExcludedPath(std::string_view path) const {
  for (const auto& entry : excludedPaths_) {
    auto t = QString::fromStdString(entry).trimmed().toStdString();
    // Blank entries are skipped because an empty fragment is found in any path and would switch
    // off all retries.
    if (!t.empty() && path.find(t) != std::string_view::npos) return true;
  }
  return false;
}

bool AccountApiClient::shouldRetry(const RequestError& error) const {
  // After a failed refresh the requests would be refused again, so nothing is repeated until a new
  // token is set.
  if (isExcludedPath(error.path()) || refreshFailed_) return false;
  switch (error.kind()) {
    case RequestErrorKind::ConnectTimeout:
    case RequestErrorKind::SendTimeout:
    case RequestErrorKind::ReceiveTimeout:
    case RequestErrorKind::Connection: return true;
    case RequestErrorKind::BadStatus: {
      // Timeouts, rate limits and server faults, which may pass. Other statuses such as 404 would
      // come back the same.
      static constexpr std::array<int, 6> statuses{408, 500, 502, 503, 504, 429};
      return error.status() && std::find(statuses.begin(), statuses.end(), *error.status()) != statuses.end();
    }
    // A bad certificate, a cancel and unknown errors do not change with time.
    default: return false;
  }
}

// Returns the reply of a re-send that worked, or nullopt when the failure stands. error refers to
// a variable in dispatch, which waits for this coroutine, so the reference stays valid.
Task<std::optional<AccountReply>> AccountApiClient::retryOnError(std::shared_ptr<Pending> req, RequestError& error) {
  if (!shouldRetry(error)) co_return std::nullopt;
  // POST bodies are not idempotent (a registration, a QR verification): only a request that
  // never reached the service is sent again.
  if (req->method != "GET" && error.kind() != RequestErrorKind::ConnectTimeout &&
      error.kind() != RequestErrorKind::Connection) {
    co_return std::nullopt;
  }
  req->base = base_;  // a failover that has just happened applies to the re-send
  // Given back when a re-send ends in something other than a RequestError, which has no error to
  // put in its place.
  const RequestError original = error;
  while (true) {
    // The count is shared with the nested dispatch, which retries by itself. With a limit of 2 and
    // a base delay of 1000 ms, the first re-send comes after 1 s; its own failure waits 2 s and
    // sends again. Both fail back to this level, where the count returns to 1, so one more send
    // follows after 2 s. That makes sends at 0, 1, 3 and 5 s.
    const int count = req->extra->retryCount;
    if (count >= kRetries) co_return std::nullopt;
    req->extra->retryCount = count + 1;
    // The delay doubles with the count: base << 0, then base << 1.
    co_await sleepFor(milliseconds(kRetryBaseDelayMs << count));
    req->extra->suppressErrorHandlerForRetryAttempt = true;
    std::optional<AccountReply> reply;
    std::optional<RequestError> again;
    bool other = false;
    try {
      auto task = dispatch(req);
      reply = co_await std::move(task);
    } catch (const RequestError& e) {
      again = e;
    } catch (...) {
      other = true;
    }
    // Cleared on each way out of the re-send, or a later failure would be taken for a retry and
    // show no toast.
    req->extra->suppressErrorHandlerForRetryAttempt = false;
    if (reply) co_return reply;
    if (other) {
      error = original;
      co_return std::nullopt;
    }
    // The nested dispatch has raised the shared count. It goes back to this level's value, which
    // leaves the loop its own further try.
    req->extra->retryCount = count + 1;
    error = *again;
    if (!shouldRetry(error)) co_return std::nullopt;
  }
}

void AccountApiClient::logRequestError(const RequestError& error) const {
  const std::string code = "[" + errorCodeOf(error) + "] ";
  switch (error.kind()) {
    case RequestErrorKind::ConnectTimeout: return consolePrint(code + "Connection Timeout: " + error.message());
    case RequestErrorKind::SendTimeout: return consolePrint(code + "Send Timeout: " + error.message());
    case RequestErrorKind::ReceiveTimeout: return consolePrint(code + "Receive Timeout: " + error.message());
    case RequestErrorKind::Certificate:
    case RequestErrorKind::Connection: return consolePrint(code + "Unexpected Error: " + error.message());
    case RequestErrorKind::Cancel: return consolePrint(code + "Request Canceled: " + error.message());
    case RequestErrorKind::BadStatus:
      return consolePrint(code + "Response Error--url:" + error.path() + ": " +
                          (error.status() ? std::to_string(*error.status()) : "?"));
    case RequestErrorKind::Other: return consolePrint(code + "Other Error: " + error.message());
  }
}

std::vector<std::string> bodyPieces(const std::string& text) {
  // Pieces counted in UTF-16 units, as the console of the desktop shows them.
  const QString all = QString::fromStdString(text);
  // A short text is returned unchanged, and an empty one gives one empty piece rather than none.
  if (all.size() <= kBodyPiece) return {text};
  std::vector<std::string> out;
  for (qsizetype at = 0; at < all.size(); at += kBodyPiece) out.push_back(all.mid(at, kBodyPiece).toStdString());
  return out;
}

void AccountApiClient::logBody(const std::string& text) const {
  auto print = [](std::string_view piece) {
    ConsoleLine l;
    l.text() += kTag;
    l.text() += "   ";
    l.text() += piece;
  };
  // A text of at most a piece's bytes has at most as many UTF-16 units: one piece, as it is.
  if (text.size() <= static_cast<size_t>(kBodyPiece)) return print(text);
  for (const auto& piece : bodyPieces(text)) print(piece);
}

namespace {
std::string bodyText(const std::string& raw, bool asJson) {
  if (!asJson) return raw;
  boost::system::error_code ec;
  auto v = json::parse(raw, ec);
  return ec ? raw : maskedPretty(v);
}

void headerLines(const std::vector<net::HttpHeader>& headers) {
  for (const auto& h : headers) {
    item(h.name, net::headerNameEquals(h.name, "Authorization") ? std::string_view("***") : std::string_view(h.value));
  }
}
}  // namespace

void AccountApiClient::logApiRequest(const Pending& req) const {
  ConsoleBatch batch;
  line({"---------------------------- 请求开始 ----------------------------"});
  line({"请求方法: ", req.method});
  {
    ConsoleLine l;
    startLine(l.text());
    l.text() += "请求URL: ";
    appendMaskedQuery(l.text(), joinUrl(req.base, req.path));
  }
  line({"请求头:"});
  headerLines(req.headers);
  const auto& x = *req.extra;
  line({"额外参数:"});
  item("silentGlobalErrorToast", x.silentGlobalErrorToast ? "true" : "false");
  item("retryCount", std::to_string(x.retryCount));
  // The log shows data for methods other than GET, and nothing when there is none.
  if (req.method != "GET" && req.data) {
    line({"请求体:"});
    logBody(maskedPrettyInPlace(*req.data));
  }
  closing();
}

// parsed is null when the reply was not usable JSON. The raw body is then shown, and parsed once
// more if its type claims JSON.
void AccountApiClient::logApiReply(const Pending&, const net::HttpResponse& reply, const json::value* parsed) const {
  ConsoleBatch batch;
  line({"---------------------------- 响应开始 ----------------------------"});
  line({"响应状态: ", std::to_string(reply.status)});
  line({"响应头:"});
  headerLines(reply.headers);
  line({"响应体:"});
  if (parsed)
    logBody(maskedPrettyInPlace(*parsed));
  else
    logBody(bodyText(reply.body, isJsonType(reply.header("Content-Type"))));
  closing();
}

// reply is null when no answer came, as after a timeout or a cancel by the token gate. The log
// then ends with the URL.
void AccountApiClient::logApiError(const Pending& req, const RequestError& error,
                                   const net::HttpResponse* reply) const {
  ConsoleBatch batch;
  line({"---------------------------- 错误开始 ----------------------------"});
  line({"错误类型: ", kindName(error.kind())});
  line({"错误信息: ", error.message()});
  line({"请求URL: ", maskSecretQuery(joinUrl(req.base, req.path))});
  if (reply) {
    line({"响应状态: ", std::to_string(reply->status)});
    line({"响应头:"});
    headerLines(reply->headers);
    if (!reply->body.empty()) {
      line({"错误响应体:"});
      logBody(bodyText(reply->body, isJsonType(reply->header("Content-Type"))));
    }
  }
  closing();
}

// ---- tokens ----

Task<std::optional<std::string>> AccountApiClient::validAccessToken() {
  std::string key = "access_token";
  auto read = secrets_->read(key);
  std::optional<std::string> token = co_await std::move(read);
  consolePrint("本地的token----------");
  // Without an access token no refresh is tried, even if a refresh token is stored: the user
  // counts as signed out.
  if (!token) co_return std::nullopt;
  auto check = isTokenValid(*token);
  const bool valid = co_await std::move(check);
  consolePrint(std::string("本地的token有效性----------") + (valid ? "true" : "false"));
  if (valid) co_return token;
  auto refresh = refreshAccessToken();
  const bool refreshed = co_await std::move(refresh);
  if (!refreshed) co_return std::nullopt;
  // The refresh returns just success or failure, and has written the new token to the store, so it
  // is read from there.
  auto again = secrets_->read(key);
  co_return co_await std::move(again);
}

Task<bool> AccountApiClient::isTokenValid(std::string token) {
  consolePrint("开始验证token------！！");
  // Before the request, because send copies headers_ when it builds it. The header stays even if
  // the check fails.
  setBearer(token);
  try {
    std::string path = "/user/profile";
    // No validateStatus is set, so a 401 arrives as a plain reply. As an error it would start
    // onUnauthorized, which calls this check itself.
    RequestOptions options;
    options.tokenCheck = true;
    auto task = get(std::move(path), std::move(options));
    AccountReply reply = co_await std::move(task);
    consolePrint("验证token------" + bodyText(reply.text, true));
    const auto* o = reply.object();
    const json::value* ret = o ? o->if_contains("ret") : nullptr;
    // Both are needed: status 200 with ret 0 is a refusal.
    co_return reply.status == 200 && intOf(ret) == 1;
  } catch (const std::exception& e) {
    // A check that could not be made counts as not valid, so the caller goes on to a refresh.
    consolePrint(std::string("验证令牌时发生错误: ") + e.what());
  }
  co_return false;
}

// Lets one refresh run at a time: callers that come meanwhile wait for it and get the same result
// or the same exception.
Task<bool> AccountApiClient::refreshAccessToken() {
  if (refreshing_) {
    // A copy, since refreshing_ is reset before the waiters are woken.
    Completer<bool> running = *refreshing_;
    co_return co_await running;
  }
  Completer<bool> done;
  // Set before the first co_await, so no second caller can slip in between.
  refreshing_ = done;
  bool ok = false;
  try {
    auto task = doRefresh();
    ok = co_await std::move(task);
  } catch (...) {
    refreshing_.reset();
    done.fail(std::current_exception());
    throw;
  }
  // Reset before completing: a waiter that wakes up and needs another refresh must start a new one
  // and not find this finished one.
  refreshing_.reset();
  done.complete(ok);
  co_return ok;
}

// True once a new access token is in the store. It does not touch the header or the token flags;
// that is up to the caller.
Task<bool> AccountApiClient::doRefresh() {
  std::string key = "refresh_token";
  auto read = secrets_->read(key);
  std::optional<std::string> refresh = co_await std::move(read);
  if (!refresh) {
    ui_->toast(withCode("登录失败：", "AU02"));
    co_return false;
  }
  consolePrint("获取刷新token！！！！！！！！！！！！");
  RequestOptions options;
  // One second instead of the usual five, as validAccessToken, and with it start-up, waits for
  // this answer.
  options.sendTimeout = milliseconds(1000);
  options.receiveTimeout = milliseconds(1000);
  // 301 counts as an answer, as its body may carry the token. A 2xx other than 200 gets through
  // here but is turned down with a toast below.
  options.validateStatus = [](int s) { return (s >= 200 && s < 300) || s == 301; };
  // Lets the refresh pass the start-up hold, which would otherwise wait for it without end.
  options.tokenCheck = true;
  std::optional<json::value> body =
      json::object{{"refresh_token", std::string_view(*refresh)}};  // a view: value_ref would move from a plain lvalue
  std::optional<AccountReply> reply;
  try {
    std::string path = "/auth/refresh";
    auto task = post(std::move(path), std::move(body), std::move(options));
    reply = co_await std::move(task);
  } catch (const std::exception& e) {
    consolePrint(std::string("刷新令牌时发生错误: ") + e.what());
    // dispatch has already reported this failure, with its toast, so none is added.
    co_return false;
  }
  if (reply->status == 200 || reply->status == 301) {
    const auto* o = reply->object();
    const json::value* access = o ? o->if_contains("access_token") : nullptr;
    // An answer without a text token fails quietly and leaves the stored tokens as they were.
    if (!access || !access->is_string()) co_return false;
    std::string token(access->as_string());
    // The service keeps the refresh token; the one sent stays.
    auto save = saveTokens(std::move(token), *refresh);
    co_await std::move(save);
    co_return true;
  }
  ui_->toast(withCode("登录失败：", "AU02"));
  co_return false;
}

Task<> AccountApiClient::saveTokens(std::string access, std::string refresh) {
  std::string accessKey = "access_token";
  std::string refreshKey = "refresh_token";
  auto a = secrets_->write(std::move(accessKey), std::move(access));
  co_await std::move(a);
  auto r = secrets_->write(std::move(refreshKey), std::move(refresh));
  co_await std::move(r);
}

Task<> AccountApiClient::onUnauthorized() {
  // The refresh inside may itself be answered 401, which lands here again: that one is dropped,
  // so a service that keeps refusing cannot start an endless round of refreshes.
  if (handlingUnauthorized_) {
    appLog("token刷新进行中，忽略重复的401");
    co_return;
  }
  // Set before the first co_await, so a 401 that arrives during the refresh finds it.
  handlingUnauthorized_ = true;
  appLog("运行期间Token失效401，需要重新刷新token");
  std::optional<std::string> token;
  try {
    auto task = validAccessToken();
    token = co_await std::move(task);
  } catch (...) {
    // Without this an exception would leave the flag set, and later 401s would all be ignored.
    handlingUnauthorized_ = false;
    throw;
  }
  handlingUnauthorized_ = false;
  if (!token) {
    // Stops the retries until setAccessToken clears it on the next sign-in.
    refreshFailed_ = true;
    appLog("token刷新失败，返回登录页");
    if (onSessionLost) {
      // Called through a copy, so the callback may replace or clear onSessionLost while it runs.
      auto lost = onSessionLost;
      lost();
    }
  } else {
    // The stored token was accepted or renewed. Later requests carry it; the one that got the 401
    // has failed and is not sent again.
    setAccessToken(*token);
  }
}

}  // namespace vantorel::app::account
