#include "constant/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace vantorel::sniffer {
namespace {

TEST(SnifferType, Texts) {
  EXPECT_EQ(String(Type::TLS), "TLS");
  EXPECT_EQ(String(Type::HTTP), "HTTP");
  EXPECT_EQ(fmt::format("{}", Type::QUIC), "QUIC");
  EXPECT_EQ(String(Type(3)), "Unknown");
  EXPECT_EQ(String(Type(-1)), "Unknown");
}

}  // namespace
}  // namespace vantorel::sniffer
