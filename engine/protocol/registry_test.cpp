#include <gtest/gtest.h>

#include "adapter/convert/converter.h"
#include "adapter/parser.h"
#include "adapter/registry.h"

namespace vantorel::protocol {
namespace {

// Every scheme's link becomes an entry whose "type" the adapter factory knows: built kinds parse,
// the others fail as not built yet, none is an unknown type (a link registered under one name and
// an outbound under another).
TEST(ProtocolRegistryTest, EveryLinkMakesAKnownKind) {
  struct Case {
    const char* link;
    bool built;
  };
  const Case cases[] = {
      {"ss://aes-128-gcm:pass@h:1#ss", true},
      {"http://u:p@h:1#http", true},
      {"https://h:1#https", true},
      {"socks5://h:1#socks", true},
      {"socks5h://h:1#socksh", true},
      {"ssr://aDoxOm9yaWdpbjphZXMtMTI4LWNmYjpwbGFpbjpjR0Z6Y3cvP3JlbWFya3M9Y2c=", true},
      {"vmess://0b1c4a6e-2c5e-4d7a-9f55-1a2b3c4d5e6f@h:1?type=ws#vmess", true},
      {"vless://0b1c4a6e-2c5e-4d7a-9f55-1a2b3c4d5e6f@h:1?type=grpc#vless", true},
      {"trojan://pw@h:1#trojan", true},
      {"hysteria://h:1?auth=x&upmbps=10&downmbps=20#hy", true},
      {"hy2://pw@h:1#hy2", true},
      {"tuic://id:pw@h:1#tuic", true},
      {"anytls://pw@h:1#anytls", true},
      {"mierus://u:p@h?port=1&protocol=TCP#mieru", true},
  };
  for (const auto& c : cases) {
    auto entries = convert::ConvertsV2Ray(c.link);
    ASSERT_TRUE(entries) << c.link;
    ASSERT_EQ(entries->size(), 1u) << c.link;
    const auto* m = entries->front().If<structure::ValueMap>();
    ASSERT_NE(m, nullptr) << c.link;
    auto p = adapter::ParseProxy(*m);
    if (c.built) {
      EXPECT_TRUE(p) << c.link << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.link;
      EXPECT_TRUE(p.error().Is(adapter::ErrTypeNotBuilt())) << c.link << ": " << p.error().Message();
    }
  }
}

// The named-listener factory reaches the protocols' kinds and still refuses unknown ones.
TEST(ProtocolRegistryTest, NamedListenerKinds) {
  const auto& r = adapter::Protocols();
  for (const char* kind : {"http", "socks", "mixed", "vmess", "vless", "anytls", "snell", "tuic", "hysteria2"})
    EXPECT_NE(r.FindInbound(kind), nullptr) << kind;
  EXPECT_EQ(r.FindInbound("redir"), nullptr);  // the engine's own kinds stay with the listener manager
}

// Two protocols claiming one name is a fault of the list, caught at the first start rather than
// one silently replacing the other.
TEST(ProtocolRegistryDeathTest, NameRegisteredTwiceStops) {
  auto twice = [](auto add) {
    adapter::ProtocolRegistry r;
    add(r);
    add(r);
  };
  EXPECT_DEATH(twice([](adapter::ProtocolRegistry& r) { r.NotBuilt("x"); }), "outbound x registered twice");
  EXPECT_DEATH(twice([](adapter::ProtocolRegistry& r) { r.Link("x", nullptr); }), "link scheme x registered twice");
}

}  // namespace
}  // namespace vantorel::protocol
