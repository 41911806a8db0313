// Controller selection by name: the window arithmetic of each name, exact name matching, and the
// initial packet size of a configuration.

#include "transport/congestion/controller.h"

#include <gtest/gtest.h>

#include "transport/quic/quic.h"

namespace vantorel::congestion {
namespace {

TEST(CongestionControllerTest, WindowsByName) {
  struct Case {
    const char* name;
    int64_t cwnd;
    quic::ByteCount p;
    ControllerKind kind;
    quic::ByteCount initialWindow, maxWindow;
  };
  const Case cases[] = {
      {"bbr", 0, 1280, ControllerKind::BBR, 32 * 1280, 20000 * 1280},
      {"bbr", 10, 1280, ControllerKind::BBR, 10 * 1280, 20000 * 1280},
      {"bbr", -3, 1452, ControllerKind::BBR, 32 * 1452, 20000 * 1452},
      {"bbr_kelm_v2", 20, 1200, ControllerKind::BBR, 20 * 1200, 20000 * 1200},
      // Counted in 1,280-byte packets whatever P is.
      {"bbr_kelm_v1", 0, 1200, ControllerKind::BBRKelmV1, 40960, 12800000},
      {"bbr_kelm_v1", 0, 1452, ControllerKind::BBRKelmV1, 40960, 12800000},
      {"bbr_kelm_v1", 5, 1452, ControllerKind::BBRKelmV1, 6400, 12800000},
      // CUBIC and Reno start at 32 packets whatever cwnd says.
      {"cubic", 10, 1280, ControllerKind::Cubic, 32 * 1280, 20000 * 1280},
      {"new_reno", 100, 1350, ControllerKind::NewReno, 32 * 1350, 20000 * 1350},
  };
  for (const Case& c : cases) {
    auto params = ControllerParamsFor(c.name, c.cwnd, c.p, "standard");
    ASSERT_TRUE(params) << c.name;
    EXPECT_EQ(params->Kind, c.kind) << c.name;
    EXPECT_EQ(params->InitialDatagramSize, c.p) << c.name;
    EXPECT_EQ(params->InitialWindow, c.initialWindow) << c.name << " " << c.cwnd;
    EXPECT_EQ(params->MaxWindow, c.maxWindow) << c.name;
    // The profile is only BBR's.
    EXPECT_EQ(params->Profile, c.kind == ControllerKind::BBR ? "standard" : "") << c.name;
  }
}

TEST(CongestionControllerTest, UnknownNamesKeepTheBuiltin) {
  for (const char* name : {"", "BBR", "Cubic", "reno", "bbr ", "new-reno", "brutal"}) {
    EXPECT_FALSE(ControllerParamsFor(name, 0, 1280, "")) << name;
  }
}

// Each built name gets a controller with its construction window.
TEST(CongestionControllerTest, BuiltControllers) {
  struct Case {
    const char* name;
    int64_t cwnd;
    quic::ByteCount p, window;
  };
  for (Case c : {Case{"cubic", 10, 1280, 32 * 1280}, Case{"new_reno", 0, 1452, 32 * 1452},
                 Case{"bbr_kelm_v1", 0, 1452, 40960}, Case{"bbr_kelm_v1", 20, 1280, 20 * 1280},
                 Case{"bbr", 0, 1280, 32 * 1280}, Case{"bbr_kelm_v2", 10, 1452, 10 * 1452}}) {
    auto controller = NewController(*ControllerParamsFor(c.name, c.cwnd, c.p, ""));
    ASSERT_TRUE(controller) << c.name << ": " << controller.error().Message();
    EXPECT_EQ((*controller)->GetCongestionWindow(), c.window) << c.name;
  }
}

TEST(CongestionControllerTest, InitialPacketSize) {
  quic::Config config;
  EXPECT_EQ(InitialPacketSize(config), 1280);
  config.InitialPacketSize = 1452;
  EXPECT_EQ(InitialPacketSize(config), 1452);
}

}  // namespace
}  // namespace vantorel::congestion
