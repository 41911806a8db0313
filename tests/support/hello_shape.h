#pragma once
// The structural comparison of a ClientHello with a browser's captured one: the lists that make
// up a hello's fingerprint must agree, GREASE aside, up to the known drift between the captured
// browser and the version a style imitates. Shared by the TLS client's tests and by the
// outbounds that send a fingerprinted hello.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "component/tls/constants.h"
#include "component/tls/handshake.h"
#include "component/tls/messages.h"

namespace vantorel::tls::hellotest {

// A browser's first record as committed by tools/capture-client-hellos.sh.
inline Bytes CapturedRecord(const std::string& name) {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : "..") + "/tests/fixtures/tls/" + name + ".hex");
  std::string hex;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line[0] != '#') hex += line;
  }
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// The lists that make up a hello's fingerprint, GREASE left out, and the lists that had GREASE.
struct Shape {
  std::map<std::string, std::vector<uint16_t>> lists;
  std::set<std::string> greased;
  std::vector<std::string> alpn;
};

inline Shape ShapeOf(const ClientHelloInfo& h) {
  Shape s;
  auto put = [&](const char* name, uint16_t v) {
    if (IsGREASE(v)) {
      s.greased.insert(name);
    } else {
      s.lists[name].push_back(v);
    }
  };
  for (uint16_t v : h.cipherSuites) put("suites", v);
  for (const auto& e : h.extensions) put("extensions", e.type);
  for (uint16_t v : h.groups) put("groups", v);
  for (uint16_t v : h.signatureSchemes) put("schemes", v);
  for (uint16_t v : h.versions) put("versions", v);
  for (const auto& k : h.keyShares) put("shares", k.group);
  s.alpn = h.alpn;
  return s;
}

// What a style lacks or adds against the captured browser, per list: the capture comes from the
// Debian browser of today, the style imitates the version its name stands for.
struct Drift {
  std::vector<uint16_t> onlyBrowser, onlyStyle;
};
struct BrowserCapture {
  const char* capture;
  const char* style;
  bool shuffled;  // the browser permutes its extensions per connection: compared as sets
  std::map<std::string, Drift> drift;
  std::vector<std::string> greaseOnlyBrowser;
};

inline const std::vector<BrowserCapture>& BrowserCaptures() {
  static const std::vector<BrowserCapture> cases = {
      // Chromium 156 against Chrome 133: a new extension 0xca34, the ML-DSA signature schemes and
      // GREASE among them.
      {"chromium",
       "chrome",
       true,
       {{"extensions", {{0xca34}, {}}}, {"schemes", {{0x0904, 0x0905, 0x0906}, {}}}},
       {"schemes"}},
      // Firefox ESR 153 against Firefox 120: signed certificate timestamps, certificate
      // compression and the X25519MLKEM768 group and share added; one CBC suite dropped.
      {"firefox",
       "firefox",
       false,
       {{"extensions", {{kExtSCT, kExtCompressCertificate}, {}}},
        {"groups", {{kX25519MLKEM768}, {}}},
        {"shares", {{kX25519MLKEM768}, {}}},
        {"suites", {{}, {0xc009}}}},
       {}},
  };
  return cases;
}

inline const BrowserCapture& BrowserCaptureOf(const std::string& style) {
  for (const auto& c : BrowserCaptures()) {
    if (style == c.style) return c;
  }
  ADD_FAILURE() << "no capture for " << style;
  return BrowserCaptures().front();
}

// Expects the hello to have the captured browser's shape, up to the case's drift.
inline void ExpectBrowserShape(const BrowserCapture& c, const ClientHelloInfo& hello) {
  Bytes record = CapturedRecord(c.capture);
  ASSERT_GT(record.size(), 5u) << "missing fixture";
  uint8_t type = 0;
  View whole, body;
  ASSERT_TRUE(SplitHandshake(View(record).subspan(5), type, whole, body));
  ClientHelloInfo browserHello;
  ASSERT_EQ(ParseClientHello(body, browserHello), nullptr);
  Shape browser = ShapeOf(browserHello);
  Shape style = ShapeOf(hello);

  EXPECT_EQ(style.alpn, browser.alpn);
  std::set<std::string> greased = style.greased;
  greased.insert(c.greaseOnlyBrowser.begin(), c.greaseOnlyBrowser.end());
  EXPECT_EQ(greased, browser.greased);
  for (const auto& [name, theirs] : browser.lists) {
    SCOPED_TRACE(name);
    const auto& ours = style.lists[name];
    auto minus = [](std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
      std::erase_if(a, [&](uint16_t v) { return Contains(b, v); });
      std::sort(a.begin(), a.end());
      return a;
    };
    auto want = c.drift.contains(name) ? c.drift.at(name) : Drift{};
    std::sort(want.onlyBrowser.begin(), want.onlyBrowser.end());
    std::sort(want.onlyStyle.begin(), want.onlyStyle.end());
    EXPECT_EQ(minus(theirs, ours), want.onlyBrowser);
    EXPECT_EQ(minus(ours, theirs), want.onlyStyle);
    if (name == "extensions" && c.shuffled) continue;
    // What both list comes in the same order.
    auto common = [&](const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
      std::vector<uint16_t> out;
      for (uint16_t v : a) {
        if (Contains(b, v)) out.push_back(v);
      }
      return out;
    };
    EXPECT_EQ(common(ours, theirs), common(theirs, ours));
  }
  EXPECT_EQ(style.lists.size(), browser.lists.size());
}

}  // namespace vantorel::tls::hellotest
