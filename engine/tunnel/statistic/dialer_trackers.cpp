/*
 * Hooks proxydialer's connections into the shared statistics manager by wrapping each one in a
 * tracker.
 */
#include "component/proxydialer/proxydialer.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace vantorel::statistic {

void InstallDialerTrackers() {
  proxydialer::SetTrackers({
      .TCP = [](constant::ConnPtr c, const constant::Metadata& m) -> constant::ConnPtr {
        // The metadata is only borrowed for the call, so the tracker gets a clone. No rule is
        // passed.
        return NewTCPTracker(std::move(c), SharedManager(), m.Clone(), nullptr, 0, 0, false);
      },
      .UDP = [](constant::PacketConnPtr c, const constant::Metadata& m) -> constant::PacketConnPtr {
        return NewUDPTracker(std::move(c), SharedManager(), m.Clone(), nullptr, 0, 0, false);
      },
  });
}

}  // namespace vantorel::statistic
