#include "adapter/outbound/random_headers.h"

#include <gtest/gtest.h>

namespace vantorel::outbound {
namespace {

TEST(RandomHeadersTest, UserAgentAndHost) {
  std::map<std::string, std::vector<std::string>> h{{"User-Agent", {"mine"}}};
  SetUserAgent(h);
  EXPECT_EQ(h["User-Agent"].front(), "mine");
  h.clear();
  SetUserAgent(h);
  EXPECT_TRUE(h["User-Agent"].front().find("Chrome/") != std::string::npos);
  std::string host = RandHost();
  EXPECT_EQ(host.substr(3, 3), "---");
  EXPECT_EQ(host[8], '-');
}

}  // namespace
}  // namespace vantorel::outbound
