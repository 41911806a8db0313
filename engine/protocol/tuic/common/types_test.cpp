/*
 * Pins the texts and identity of the shared errors and the exact, case-sensitive match of the
 * relay mode.
 */
#include "protocol/tuic/common/types.h"

#include <gtest/gtest.h>

namespace vantorel::tuic {
namespace {

TEST(TuicTypesTest, RelayModeAndSharedValues) {
  EXPECT_EQ(ParseUdpRelayMode("quic"), UdpRelayMode::QUIC);
  for (auto t : {"", "native", "QUIC", "Quic", "other"}) EXPECT_EQ(ParseUdpRelayMode(t), UdpRelayMode::Native) << t;
  EXPECT_EQ(ErrClientClosed().Message(), "tuic: client closed");
  EXPECT_EQ(ErrTooManyOpenStreams().Message(), "tuic: too many open streams");
  // A refused dial must still be recognised by Is after %w wrapping.
  EXPECT_TRUE(Errorf("dial: %w", ErrTooManyOpenStreams()).Is(ErrTooManyOpenStreams()));
}

}  // namespace
}  // namespace vantorel::tuic
