// DoH3 and DoQ clients asked and released across loops and threads (see quic_release_stress_test.h).

#include "dns/quic_release_stress_test.h"

namespace vantorel::dns::releasetest {
namespace {

TEST(DnsQuicRelease, ClientsOutliveTheLoopsThatFirstAskedAndGoFromAnyThread) {
  Peers peers;
  if (!peers.Skip().empty()) GTEST_SKIP() << peers.Skip();
  {
    SCOPED_TRACE("DoH3");
    RunReleaseStress([&] { return peers.DoH3(); }, "10.3.3.3", 6, 3, 4);
  }
  {
    SCOPED_TRACE("DoQ");
    RunReleaseStress([&] { return peers.DoQ(); }, "10.9.9.9", 6, 3, 4);
  }
}

}  // namespace
}  // namespace vantorel::dns::releasetest
