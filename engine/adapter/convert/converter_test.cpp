#include <gtest/gtest.h>

#include "adapter/convert/converter.h"

namespace vantorel::convert {
namespace {

using structure::Value;
using structure::ValueMap;

std::string b64(std::string_view s, bool pad = true) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(a[(acc >> (bits -= 6)) & 63]);
  }
  // Two or four bits can remain; they are shifted up to fill a last symbol. "hi" leaves four after
  // two symbols and ends as "aGk".
  if (bits) out.push_back(a[(acc << (6 - bits)) & 63]);
  while (pad && out.size() % 4) out.push_back('=');
  return out;
}

std::string str(const Value& m, std::string_view key) {
  const Value* v = m.Get(key);
  const std::string* s = v ? v->If<std::string>() : nullptr;
  // The marker tells a missing or non-text field from one that holds an empty string.
  return s ? *s : "<none>";
}

std::vector<Value> convert(std::string_view body) {
  auto r = ConvertsV2Ray(body);
  EXPECT_TRUE(r) << body;
  // A failed conversion gives an empty list, so the size assertions in the tests stop before any
  // element is read.
  return r ? *r : std::vector<Value>{};
}

TEST(ConvertTest, BodiesLinesAndNames) {
  // Wrapped base64 of three links with one name; a skipped line still takes its number.
  std::string links =
      "trojan://pw@a.example:443#n\r\nfoo bar\nvmess://@:0#n  \nTROJAN://pw@b.example:443#n\nhttp://c.example:80#n";
  std::string body = b64(links);
  body.insert(20, "\n");
  body.insert(41, "\r\n");
  auto out = convert(body);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(str(out[0], "name"), "n");
  EXPECT_EQ(str(out[1], "name"), "n-02");
  EXPECT_EQ(str(out[2], "name"), "n-03");
  EXPECT_EQ(str(out[2], "type"), "http");
  // A byte-order mark in front of the body, or in front of the text it decodes to, is not part of
  // the first link.
  const std::string bom = "\xEF\xBB\xBF", two = "trojan://pw@a.example:443#a\ntrojan://pw@b.example:443#b\n";
  for (const auto& marked : {bom + two, bom + b64(two), b64(bom + two)}) {
    auto got = convert(marked);
    ASSERT_EQ(got.size(), 2u) << marked;
    EXPECT_EQ(str(got[0], "name"), "a");
  }
  for (const char* bad : {"", "\n \n", "no links here", "unknown://x"}) {
    auto r = ConvertsV2Ray(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(ConvertTest, ShadowsocksBothForms) {
  // First only the user info is encoded, then everything up to the port; both must give the same
  // fields.
  auto a = convert("ss://" + b64("aes-128-gcm:secret", false) + "@127.0.0.1:8388#A\n" + "ss://" +
                   b64("aes-128-gcm:secret@127.0.0.1:8388", false) + "?plugin=ignored#B");
  ASSERT_EQ(a.size(), 2u);
  for (const auto& m : a) {
    EXPECT_EQ(str(m, "server"), "127.0.0.1");
    EXPECT_EQ(str(m, "port"), "8388");
    EXPECT_EQ(str(m, "cipher"), "aes-128-gcm");
    EXPECT_EQ(str(m, "password"), "secret");
  }
  // Here the user info is plain, and the escaped plugin value decodes to
  // "obfs-local;obfs=http;obfs-host=x.example".
  auto p = convert("ss://aes-128-gcm:pw@h.example:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dx.example#o");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(str(p[0], "plugin"), "obfs");
  EXPECT_EQ(str(*p[0].Get("plugin-opts"), "host"), "x.example");
}

TEST(ConvertTest, VmessVlessAndOthers) {
  auto v = convert("vmess://" + b64(R"({"ps":"j","add":"h.example","port":443,"id":"u","net":"tcp","type":"http"})") +
                   "\nvmess://" + b64(R"({"ps":"k","add":"h","port":1,"id":"u","net":"http"})") + "\nvmess://" +
                   b64(R"({"ps":5,"add":"h"})"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(str(v[0], "network"), "http");
  EXPECT_EQ(str(v[1], "network"), "h2");
  EXPECT_EQ(*v[0].Get("port")->If<int64_t>(), 443);

  auto r = convert("vless://id@h.example:443?security=reality&pbk=KEY#r");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].Get("tls")->If<bool>(), true);
  EXPECT_EQ(str(r[0], "client-fingerprint"), "chrome");
  EXPECT_EQ(str(*r[0].Get("reality-opts"), "short-id"), "");

  EXPECT_FALSE(ConvertsV2Ray("vless://id@h.example:443?type=ws&ed=abc#w"));
  auto ws = convert("vless://id@h.example:443?type=ws&ed=2048#w");
  const Value& opts = *ws[0].Get("ws-opts");
  EXPECT_EQ(*opts.Get("max-early-data")->If<int64_t>(), 2048);
  EXPECT_EQ(str(opts, "early-data-header-name"), "Sec-WebSocket-Protocol");

  auto h = convert("hy2://pw@h.example/?sni=s#h\nhttps://u:p@h.example:8443\nsocks5h://h.example:1080");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(str(h[0], "port"), "443");
  EXPECT_EQ(str(h[1], "type"), "http");
  EXPECT_EQ(*h[1].Get("tls")->If<bool>(), true);
  EXPECT_EQ(str(h[1], "name"), "h.example:8443");
  EXPECT_EQ(str(h[2], "type"), "socks5");
  // Lines whose entry would have no port the list can use are left out, not the whole list.
  auto ported = convert("trojan://pw@h.example#no-port\nss://" + b64("aes-128-gcm:p@ss:w/rd@h.example:1", false) +
                        "#a-host-that-is-no-host\nvmess://" + b64(R"({"ps":"p","add":"h.example","id":"i"})") +
                        "\ntrojan://pw@h.example:443#kept");
  ASSERT_EQ(ported.size(), 1u);
  EXPECT_EQ(str(ported[0], "name"), "kept");
  EXPECT_FALSE(ConvertsV2Ray("trojan://pw@h.example#no-port"));
  // The auth text as the server holds it: what the link had to percent-encode is decoded.
  for (auto [link, password] : {std::pair{"hysteria2://hy%20pw%2F1@h.example:443#a", "hy pw/1"},
                                std::pair{"hy2://user:p%40ss@h.example#b", "user:p@ss"}})
    EXPECT_EQ(str(convert(link)[0], "password"), password) << link;

  auto m = convert("mierus://u:p@h.example?port=1000-2000&port=3000&protocol=TCP&protocol=UDP#m");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(str(m[0], "port-range"), "1000-2000");
  EXPECT_EQ(*m[1].Get("port")->If<int64_t>(), 3000);
  EXPECT_EQ(str(m[1], "transport"), "UDP");
  EXPECT_FALSE(ConvertsV2Ray("mierus://u:p@h.example?port=1&port=2&protocol=TCP"));
}

TEST(ConvertTest, Helpers) {
  EXPECT_EQ(*TryDecodeBase64("aGk="), "hi");
  EXPECT_EQ(*TryDecodeBase64("aGk"), "hi");
  EXPECT_EQ(*TryDecodeBase64("_-8"), "\xff\xef");
  EXPECT_EQ(TryDecodeBase64("a b").error().Message(), "invalid base64-encoded string");
}

}  // namespace
}  // namespace vantorel::convert
