#pragma once
// Breaks loops of the engine's own direct connections coming back in as requests (a TUN device
// that captures everything, a destination that is one of the engine's listeners): the Direct
// outbound registers the local endpoint of every connection it opens until that connection
// closes, and refuses a request whose source is one of them (and, where the connection's far end
// is known, that arrives at that far end: Linux gives one ephemeral port to connections to
// different destinations, so a source endpoint alone can belong to an unrelated client).

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/netip.h"
#include "common/xsync/map.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace vantorel::loopback {

// "reject loopback connection"; refusals wrap it as "%w to: <destination>".
const Error& ErrReject();

// A handle to the sets of one Direct outbound. The empty handle (no detector, as NewDetector
// gives when DISABLE_LOOPBACK_DETECTOR is on) is valid everywhere: it registers nothing, passes
// connections through unchanged and accepts every request. Copies share the sets.
class Detector {
 public:
  Detector() = default;
  explicit operator bool() const { return s_ != nullptr; }

  // Registers conn's local endpoint and returns conn wrapped so that the endpoint is forgotten on
  // its first Close; conn unchanged when it has no usable local address.
  constant::ConnPtr NewConn(constant::ConnPtr conn) const;
  // The same for a packet connection's local port.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn) const;
  // Refuses a stream request whose exact source endpoint is a registered connection whose far end
  // is the request's destination or the inbound address it arrived on (any request from that
  // source when the far end is unknown).
  Result<void> CheckConn(const constant::Metadata& metadata) const;
  // Refuses a packet request from one of this machine's own (or a loopback) addresses and a
  // registered port; fails with the interface table's error when that cannot be had.
  Result<void> CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  friend Detector NewDetector();
  struct Sets {
    xsync::Map<AddrPort, AddrPort> connMap;  // local endpoint -> far end (invalid: unknown)
    xsync::Map<uint16_t, bool> packetConnMap;
  };
  std::shared_ptr<Sets> s_;
};

// A detector with empty sets, or none when the DISABLE_LOOPBACK_DETECTOR switch is on.
Detector NewDetector();

namespace detail {
// Reads DISABLE_LOOPBACK_DETECTOR again (it is read once at start otherwise); for tests.
void ReloadSwitch();
}  // namespace detail

}  // namespace vantorel::loopback
