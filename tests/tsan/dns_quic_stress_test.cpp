// ThreadSanitizer stress of DoH3 and DoQ clients asked from many threads and released from
// whichever holds them last, their first loop gone (see engine/dns/quic_release_stress_test.h).

#include "dns/quic_release_stress_test.h"

namespace vantorel::dns::releasetest {
namespace {

TEST(DnsQuicStressTsan, ClientsAskedAndReleasedFromManyThreads) {
  Peers peers;
  if (!peers.Skip().empty()) GTEST_SKIP() << peers.Skip();
  RunReleaseStress([&] { return peers.DoH3(); }, "10.3.3.3", 8, 6, 8);
  RunReleaseStress([&] { return peers.DoQ(); }, "10.9.9.9", 8, 6, 8);
}

}  // namespace
}  // namespace vantorel::dns::releasetest
