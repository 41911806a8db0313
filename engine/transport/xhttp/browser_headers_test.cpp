#include "transport/xhttp/browser_headers.h"

#include <gtest/gtest.h>

namespace vantorel::xhttp {
namespace browserheaderstest {

using namespace std::chrono;

SysTime at(int y, unsigned m, unsigned d, int hour = 0) {
  return SysTime(sys_days(year(y) / month(m) / day(d))) + hours(hour);
}

BrowserTexts textsOn(SysTime now, double r = 0) {
  return BrowserTexts::Make(now, 2026, [r] { return r; });
}

TEST(XhttpBrowserVersions, CalendarEstimates) {
  // The release day with the earliest draw is one cycle behind; 35 days later the next major.
  EXPECT_EQ(ChromeVersion(at(2026, 1, 13), 0), 143);
  EXPECT_EQ(ChromeVersion(at(2026, 1, 13) + days(35), 0), 144);
  EXPECT_EQ(ChromeVersion(at(2026, 1, 13, 23), 0), 143);  // whole days only
  // The largest draw pushes the estimate back by up to 105 days.
  EXPECT_EQ(ChromeVersion(at(2026, 1, 13) + days(140), 0.9999999), 144);
  EXPECT_EQ(FirefoxVersion(at(2024, 7, 29) + days(25), 0), 128);
  EXPECT_EQ(FirefoxVersion(at(2024, 7, 29) + days(55), 0), 129);
  EXPECT_EQ(CurlVersion(at(2023, 3, 20) + days(60 + 57 * 3), 0), "8.3.0");
  // Safari: release 23 September (plus a draw of days), a minor version per half month.
  EXPECT_EQ(SafariVersion(at(2025, 9, 23), 2025, 0), "26.0");
  EXPECT_EQ(SafariVersion(at(2025, 9, 23) + days(44), 2025, 0), "26.0");
  EXPECT_EQ(SafariVersion(at(2025, 9, 23) + days(45), 2025, 0), "26.1");
  EXPECT_EQ(SafariVersion(at(2026, 1, 13), 2026, 0), "26.2");     // before this year's release
  EXPECT_EQ(SafariVersion(at(2026, 9, 22), 2026, 0), "26.6");     // the last step of the year
  EXPECT_EQ(SafariVersion(at(2025, 10, 1), 2025, 0.99), "25.5");  // s = 72 days: still last year's
}

TEST(XhttpBrowserVersions, BrandLists) {
  EXPECT_EQ(getGreasedChUa(144, "chrome"), R"("Not(A:Brand";v="8", "Chromium";v="144", "Google Chrome";v="144")");
  // 143: grease characters 0 and 1, version index 2, order 5 (210: the items reversed).
  EXPECT_EQ(getGreasedChUa(143, "edge"), R"("Microsoft Edge";v="143", "Chromium";v="143", "Not A(Brand";v="24")");
  // 145: order 1 (021) swaps the last two.
  EXPECT_EQ(getGreasedChUa(145, "chrome"), R"("Not:A-Brand";v="99", "Google Chrome";v="145", "Chromium";v="145")");
}

TEST(XhttpBrowserHeaders, DefaultIsChromeFetchWithThirteenHeaders) {
  auto t = textsOn(at(2026, 1, 13));
  auto h = GetRequestHeader({}, t);
  const HeaderMap want = {
      {"User-Agent",
       {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
        "Safari/537.36"}},
      {"Accept-Language", {"en-US,en;q=0.9"}},
      {"Sec-CH-UA", {R"("Google Chrome";v="143", "Chromium";v="143", "Not A(Brand";v="24")"}},
      {"Sec-CH-UA-Mobile", {"?0"}},
      {"Sec-CH-UA-Platform", {"\"Windows\""}},
      {"DNT", {"1"}},
      {"Sec-Fetch-Mode", {"cors"}},
      {"Sec-Fetch-Dest", {"empty"}},
      {"Sec-Fetch-Site", {"same-origin"}},
      {"Priority", {"u=1, i"}},
      {"Cache-Control", {"no-cache"}},
      {"Pragma", {"no-cache"}},
      {"Accept", {"*/*"}},
  };
  // Compares whole maps, so a header too many fails the test as well as a missing or changed one.
  EXPECT_EQ(h, want);
}

TEST(XhttpBrowserHeaders, ProfilesByKeyword) {
  auto t = textsOn(at(2026, 1, 13));
  struct Case {
    std::string ua;
    std::string wantUA;  // "-": no User-Agent entry
    size_t wantSize;
    std::string priority;  // "": none
    bool chUa;
  };
  const Case cases[] = {
      {"chrome", t.ChromeUA, 13, "u=1, i", true}, {"edge", t.EdgeUA, 13, "u=1, i", true},
      {"firefox", t.FirefoxUA, 10, "u=4", false}, {"safari", t.SafariUA, 9, "u=3, i", false},
      {"curl", t.CurlUA, 1, "", false},           {std::string(kProfilePlainClient), "-", 0, "", false},
      {"Chrome", "Chrome", 1, "", false},  // not a keyword: left as configured
      {"MyAgent/1", "MyAgent/1", 1, "", false},   {"", "", 1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ua);
    auto h = GetRequestHeader({{"user-agent", c.ua}}, t);
    if (c.wantUA == "-") {
      EXPECT_FALSE(h.contains("User-Agent"));
    } else {
      EXPECT_EQ(h["User-Agent"], std::vector<std::string>{c.wantUA});
    }
    EXPECT_EQ(h.size(), c.wantSize);
    EXPECT_EQ(h.contains("Priority") ? h["Priority"].front() : "", c.priority);
    EXPECT_EQ(h.contains("Sec-CH-UA"), c.chUa);
  }
  EXPECT_EQ(GetRequestHeader({{"User-Agent", "firefox"}}, t)["Accept-Language"],
            std::vector<std::string>{"en-US,en;q=0.5"});
  EXPECT_EQ(t.EdgeUA, t.ChromeUA + "Edg/143.0.0.0");
  EXPECT_EQ(t.FirefoxUA, "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:144.0) Gecko/20100101 Firefox/144.0");
  EXPECT_EQ(t.CurlUA, "curl/8.17.0");
}

TEST(XhttpBrowserHeaders, ConfiguredValuesThatSurvive) {
  auto t = textsOn(at(2026, 1, 13));
  for (std::string ua : {"chrome", "edge", "firefox", "safari", "curl", "plain", "Other"}) {
    SCOPED_TRACE(ua);
    auto h = GetRequestHeader({{"User-Agent", ua},
                               {"accept", "text/plain"},
                               {"PRIORITY", "u=0"},
                               {"cache-control", "max-age=0"},
                               {"Accept-Language", "de"},
                               {"sec-ch-ua", "mine"}},
                              t);
    EXPECT_EQ(h["Accept"], std::vector<std::string>{"text/plain"});
    EXPECT_EQ(h["Priority"], std::vector<std::string>{"u=0"});
    EXPECT_EQ(h["Cache-Control"], std::vector<std::string>{"max-age=0"});
    // A configured client hint stays beside the profile's, under its canonical name.
    EXPECT_EQ(h["Sec-Ch-Ua"], std::vector<std::string>{"mine"});
    bool browser = ua == "chrome" || ua == "edge" || ua == "firefox" || ua == "safari";
    // The four browser profiles overwrite the configured language; curl, plain and an unknown
    // agent leave "de" in place.
    EXPECT_EQ(h["Accept-Language"].front() != "de", browser);
  }
}

}  // namespace browserheaderstest
}  // namespace vantorel::xhttp
