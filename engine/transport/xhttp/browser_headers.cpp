#include "transport/xhttp/browser_headers.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>
#include <random>

#include "component/http/client.h"

namespace vantorel::xhttp {
namespace {

using Days = std::chrono::days;

// Whole days since 1970-01-01 00:00 UTC.
int64_t daysOf(SysTime t) { return std::chrono::floor<Days>(t).time_since_epoch().count(); }

// Same unit as the overload above, so the difference of the two is a number of days. The date is
// not checked; it must be a real one.
int64_t daysOf(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))
      .time_since_epoch()
      .count();
}

// floor(k * r^p) as a whole number of days.
int64_t drawDays(double k, double r, int p) { return int64_t(std::floor(k * std::pow(r, p))); }

constexpr std::array<std::string_view, 11> kGreaseChars = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::array<std::string_view, 3> kGreaseVersions = {"8", "99", "24"};
constexpr std::array<std::array<int, 3>, 6> kOrders = {
    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
// Safari's minor version by half-month step since its yearly release.
constexpr std::array<int, 25> kSafariMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                              4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};
constexpr int64_t kHalfMonthSeconds = 1'296'000;

std::string brandItem(std::string_view name, std::string_view version) {
  return fmt::format("\"{}\";v=\"{}\"", name, version);
}

enum class Profile { Chrome, Edge, Firefox, Safari, Curl, Plain };

// Replaces all earlier values of the header and uses the name as spelled, without canonicalising
// it.
void setExact(HeaderMap& h, const char* name, std::string value) { h[name] = {std::move(value)}; }

// A name with an empty list counts as missing.
bool hasValue(const HeaderMap& h, const char* name) {
  auto it = h.find(name);
  return it != h.end() && !it->second.empty();
}

void applyMasqueradedHeaders(HeaderMap& h, Profile p, std::string_view kind, const BrowserTexts& t) {
  switch (p) {
    case Profile::Chrome:
    case Profile::Edge:
      setExact(h, "User-Agent", p == Profile::Chrome ? t.ChromeUA : t.EdgeUA);
      setExact(h, "Accept-Language", "en-US,en;q=0.9");
      setExact(h, "Sec-CH-UA", p == Profile::Chrome ? t.ChromeChUa : t.EdgeChUa);
      setExact(h, "Sec-CH-UA-Mobile", "?0");
      setExact(h, "Sec-CH-UA-Platform", "\"Windows\"");
      setExact(h, "DNT", "1");
      break;
    case Profile::Firefox:
      setExact(h, "User-Agent", t.FirefoxUA);
      setExact(h, "Accept-Language", "en-US,en;q=0.5");
      setExact(h, "DNT", "1");
      break;
    case Profile::Safari:
      setExact(h, "User-Agent", t.SafariUA);
      setExact(h, "Accept-Language", "en-US,en;q=0.9");
      break;
    case Profile::Curl: setExact(h, "User-Agent", t.CurlUA); return;
    case Profile::Plain: h.erase("User-Agent"); return;
  }
  if (kind != kRequestKindFetch) return;
  setExact(h, "Sec-Fetch-Mode", "cors");
  setExact(h, "Sec-Fetch-Dest", "empty");
  setExact(h, "Sec-Fetch-Site", "same-origin");
  if (!hasValue(h, "Priority")) {
    setExact(h, "Priority", p == Profile::Firefox ? "u=4" : p == Profile::Safari ? "u=3, i" : "u=1, i");
  }
  if (!hasValue(h, "Cache-Control")) setExact(h, "Cache-Control", "no-cache");
  if (!hasValue(h, "Pragma")) setExact(h, "Pragma", "no-cache");
  if (!hasValue(h, "Accept")) setExact(h, "Accept", "*/*");
}

}  // namespace

// The draw delays the update by up to 105 days, and squaring r favours short delays. At 105 days
// after the base date r = 0 gives 144 + 70/35 = 146; r = 0.5 draws 26 days and gives 144 + 44/35 =
// 145, as the division drops the fraction.
int ChromeVersion(SysTime now, double r) {
  return int(144 + (daysOf(now) - daysOf(2026, 1, 13) - drawDays(105, r, 2) - 35) / 35);
}

// Same scheme with steps of 30 days: 300 days after the base date and r = 0.5, the draw is 12 and
// 263/30 adds 8, giving 136.
int FirefoxVersion(SysTime now, double r) {
  return int(128 + (daysOf(now) - daysOf(2024, 7, 29) - drawDays(50, r, 2) - 25) / 30);
}

// Only the middle number moves. After 1000 days with r = 0.5 the draw is 41, and 899/57 gives
// "8.15.0".
std::string CurlVersion(SysTime now, double r) {
  return fmt::format("8.{}.0", (daysOf(now) - daysOf(2023, 3, 20) - drawDays(165, r, 2) - 60) / 57);
}

std::string SafariVersion(SysTime now, int localYear, double r) {
  int64_t s = drawDays(75, r, 3);
  int y = localYear;
  // Captures y by reference, so a second call after --y yields the previous year's release with
  // the same delay.
  auto release = [&] { return SysTime(std::chrono::sys_days(std::chrono::year(y) / 9 / 23) + Days(s)); };
  SysTime at = release();
  if (now < at) {
    --y;
    at = release();
  }
  // 100 days after the release this is step 6, which the table maps to minor version 2; with y =
  // 2025 the result is "26.2".
  int64_t step = std::chrono::duration_cast<std::chrono::seconds>(now - at).count() / kHalfMonthSeconds;
  // localYear comes from the caller and need not agree with now; the clamp keeps the index inside
  // the table either way.
  step = std::clamp<int64_t>(step, 0, int64_t(kSafariMinor.size()) - 1);
  return fmt::format("{}.{}", y - 1999, kSafariMinor[size_t(step)]);
}

std::vector<std::string> getUngreasedChUa(int v, std::string_view browser) {
  // Unsigned, so that the remainders below cannot be negative indexes. For 144 they are 1, 2 and
  // 0, which gives "Not(A:Brand" with version "8".
  unsigned u = unsigned(v);
  std::string grease = fmt::format("Not{}A{}Brand", kGreaseChars[u % 11], kGreaseChars[(u + 1) % 11]);
  std::string ver = std::to_string(v);
  std::vector<std::string> items{brandItem(grease, kGreaseVersions[u % 3]), brandItem("Chromium", ver)};
  items.push_back(brandItem(browser == kProfileEdge ? "Microsoft Edge" : "Google Chrome", ver));
  return items;
}

std::string getGreasedChUa(int v, std::string_view browser) {
  auto items = getUngreasedChUa(v, browser);
  const auto& order = kOrders[unsigned(v) % kOrders.size()];
  std::array<std::string, 3> placed;
  // For version 147 the order is {1, 2, 0}: the grease item goes second, Chromium third and the
  // browser's own brand first.
  for (size_t i = 0; i < placed.size(); ++i) placed[size_t(order[i])] = std::move(items[i]);
  return fmt::format("{}", fmt::join(placed, ", "));
}

BrowserTexts BrowserTexts::Make(SysTime now, int localYear, const UnitRandom& rand) {
  BrowserTexts t;
  t.ChromeMajor = ChromeVersion(now, rand());
  t.FirefoxMajor = FirefoxVersion(now, rand());
  t.ChromeUA = fmt::format(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 "
      "Safari/537.36",
      t.ChromeMajor);
  t.EdgeUA = t.ChromeUA + fmt::format("Edg/{}.0.0.0", t.ChromeMajor);
  t.FirefoxUA =
      fmt::format("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:{0}.0) Gecko/20100101 Firefox/{0}.0", t.FirefoxMajor);
  t.SafariUA = fmt::format(
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/{} "
      "Safari/605.1.15",
      SafariVersion(now, localYear, rand()));
  t.CurlUA = "curl/" + CurlVersion(now, rand());
  t.ChromeChUa = getGreasedChUa(t.ChromeMajor, kProfileChrome);
  t.EdgeChUa = getGreasedChUa(t.ChromeMajor, kProfileEdge);
  return t;
}

const BrowserTexts& BrowserTexts::Process() {
  // Immutable once made; never destroyed, as tasks may still build requests at exit.
  static const BrowserTexts* texts = [] {
    SysTime now = std::chrono::system_clock::now();
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&tt, &local);
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // tm_year counts from 1900.
    return new BrowserTexts(Make(now, local.tm_year + 1900, [&] { return unit(gen); }));
  }();
  return *texts;
}

// Looks at the first User-Agent value alone and compares it exactly. With no value at all the
// Chrome profile applies.
void TryDefaultHeadersWith(HeaderMap& h, std::string_view kind, const BrowserTexts& texts) {
  Profile p = Profile::Chrome;
  if (auto it = h.find("User-Agent"); it != h.end() && !it->second.empty()) {
    const std::string& ua = it->second.front();
    if (ua == kProfileChrome) {
      p = Profile::Chrome;
    } else if (ua == kProfileEdge) {
      p = Profile::Edge;
    } else if (ua == kProfileFirefox) {
      p = Profile::Firefox;
    } else if (ua == kProfileSafari) {
      p = Profile::Safari;
    } else if (ua == kProfileCurl) {
      p = Profile::Curl;
    } else if (ua == kProfilePlainClient) {
      p = Profile::Plain;
    } else {
      return;  // a User-Agent of the user's own: the headers stay as configured
    }
  }
  applyMasqueradedHeaders(h, p, kind, texts);
}

HeaderMap GetRequestHeader(const std::map<std::string, std::string>& configured, const BrowserTexts& texts) {
  HeaderMap h;
  // Assignment, not appending: of names that become equal, the last in map order wins.
  for (const auto& [name, value] : configured) h[http::CanonicalHeaderKey(name)] = {value};
  TryDefaultHeadersWith(h, kRequestKindFetch, texts);
  return h;
}

}  // namespace vantorel::xhttp
