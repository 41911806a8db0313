#pragma once
// The browser disguise of XHTTP requests: every request starts from the configured headers,
// completed so that it looks like a script request (fetch) of a common browser. Chrome on Windows
// unless the configured User-Agent names another profile by keyword; any other configured
// User-Agent leaves the headers as configured. Version numbers follow the calendar so that the
// disguise does not age: they are estimated from the date with a little randomness.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::xhttp {

// Header names with their values in order. Names are stored as given: the client hints keep their
// own letter case (Sec-CH-UA), which HTTP/1.1 then writes so.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The User-Agent keywords that select a profile. The plain-client keyword is ours: it removes the
// User-Agent so that the HTTP client sends its own, and adds nothing.
inline constexpr std::string_view kProfileChrome = "chrome";
inline constexpr std::string_view kProfileEdge = "edge";
inline constexpr std::string_view kProfileFirefox = "firefox";
inline constexpr std::string_view kProfileSafari = "safari";
inline constexpr std::string_view kProfileCurl = "curl";
inline constexpr std::string_view kProfilePlainClient = "plain";

// The only request kind this client sends.
inline constexpr std::string_view kRequestKindFetch = "fetch";

using SysTime = std::chrono::system_clock::time_point;
// A uniform random real in [0, 1), drawn anew for each estimate.
using UnitRandom = std::function<double()>;

// Estimates from the instant now and one draw r each.
int ChromeVersion(SysTime now, double r);
int FirefoxVersion(SysTime now, double r);
std::string CurlVersion(SysTime now, double r);
// localYear: the current year in local time.
std::string SafariVersion(SysTime now, int localYear, double r);

// The brand list items of Chrome ("chrome") or Edge ("edge") major version v, before and after
// the ordering and joining of the client-hints form.
std::vector<std::string> getUngreasedChUa(int v, std::string_view browser);
std::string getGreasedChUa(int v, std::string_view browser);

// The texts of every profile, computed once from a clock reading and a random source.
struct BrowserTexts {
  int ChromeMajor = 0;
  int FirefoxMajor = 0;
  std::string ChromeUA, EdgeUA, FirefoxUA, SafariUA, CurlUA;
  std::string ChromeChUa, EdgeChUa;

  static BrowserTexts Make(SysTime now, int localYear, const UnitRandom& rand);
  // The texts of this process: made on first use from the system clock, then never changed (a
  // long-running process keeps the versions of its start day).
  static const BrowserTexts& Process();
};

// Chooses the profile by the User-Agent entry and applies it for the request kind.
void TryDefaultHeadersWith(HeaderMap& h, std::string_view kind, const BrowserTexts& texts = BrowserTexts::Process());

// A fresh header set for one request: each configured header under its canonical name (names equal
// in canonical form: one wins), then the profile for a fetch.
HeaderMap GetRequestHeader(const std::map<std::string, std::string>& configured,
                           const BrowserTexts& texts = BrowserTexts::Process());

}  // namespace vantorel::xhttp
