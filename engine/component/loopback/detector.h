#pragma once
// Breaks loops of the engine's own direct connections coming back in as requests (a TUN device
// that captures everything, a destination that is one of the engine's listeners): the Direct
// outbound registers the local endpoint of every connection it opens until that connection
// closes, and refuses a request that is one of them arriving again.
//
// A source endpoint alone does not prove that: Linux gives one ephemeral port to connections to
// different destinations, so a client of a listener may share the port (and address) of a live
// direct connection. A stream request is therefore the engine's own only when it also arrives
// where that connection went: at the listener it reached (every kind), or, for the kinds whose
// destination is the connection's own original one (redirect, transparent proxy, TUN), at that
// destination. A packet request is the engine's own when its source could only be one of the
// engine's packet sockets: the same address and port, or a wildcard socket of that family.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "constant/fwd.h"

namespace vantorel::loopback {

// A live direct connection: its local endpoint and its far end (invalid when unknown). Linux lets
// connections to different far ends share a local endpoint, so the endpoint alone is no key.
struct ConnKey {
  AddrPort local;
  AddrPort remote;
  bool operator==(const ConnKey&) const = default;
};
uint64_t Comparable(uint64_t seed, const ConnKey& k);

// The engine's own listeners (address and port) a request came through: each was reached by a
// connection the engine opened to a node's server on this machine.
using Passed = std::shared_ptr<const std::vector<AddrPort>>;
// ctx carrying the listeners a dial's request came through, for the server connections it opens.
Context WithPassed(const Context& ctx, Passed passed);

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
  // As NewConn, for a connection an outbound opened to its server, before any handshake on it,
  // for a dial under ctx: registered only when its far end is on this machine (a loopback or
  // local address), where one of the engine's listeners could be, together with the listeners
  // the dial's request came through (WithPassed); any other connection is passed through
  // unchanged.
  net::ConnPtr NewServerConn(net::ConnPtr conn, const Context& ctx) const;
  // For a stream request that arrived at a listener: when it is one of those server connections,
  // the listeners its own request came through and this one, or the refusal when it came through
  // this listener already (its node leads back to the node it came from: every pass would dial
  // again); none for any other request.
  Result<Passed> CheckServerConn(const constant::Metadata& metadata) const;
  // As NewServerConn, for a packet connection an outbound opened to send to its server at
  // `server`: known, while it lives, by its local port and the server's port when the server is
  // on this machine. It is not wrapped (the datagram fast paths read the socket under it).
  void NewServerPacketConn(const net::PacketConnPtr& pc, const AddrPort& server, const Context& ctx) const;
  // As CheckServerConn, for the first packet of a flow that arrived at a listener: from one of
  // those packet connections (a loopback or local source address, its port and the listener's),
  // the listeners its own flow came through and this one, or the refusal when it came through
  // this listener already; none for any other flow.
  Result<Passed> CheckServerPacketConn(const constant::Metadata& metadata) const;
  // The same for a packet connection's local port.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn) const;
  // Refuses a stream request whose exact source endpoint is a registered connection whose far end
  // is the inbound address the request arrived on or, for redirect, transparent-proxy and TUN
  // requests, the request's destination (any request from that source when the far end is unknown).
  Result<void> CheckConn(const constant::Metadata& metadata) const;
  // Refuses a packet request from one of this machine's own (or a loopback) addresses whose source
  // endpoint a registered packet socket holds: bound to that address and port, or to the wildcard
  // address of the source's family (or of IPv6 when dual-stack) and that port. A request whose
  // raw source is not a datagram's (a flow carried in a stream) is never refused here. Fails with
  // the interface table's error when that cannot be had.
  Result<void> CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  friend Detector NewDetector();
  struct Sets;  // in detector.cpp: the map type stays out of this header
  std::shared_ptr<Sets> s_;
};

// A detector with empty sets, or none when the DISABLE_LOOPBACK_DETECTOR switch is on.
Detector NewDetector();

// The engine's detector of the connections its outbounds open to their servers (NewServerConn,
// NewServerPacketConn), which the tunnel checks every stream request and every new packet flow
// against: a node whose server is one of the engine's own listeners sends each request or flow
// back in, and each would dial again without end.
// Made once, as NewDetector makes it.
Detector ServerConns();

namespace detail {
// Reads DISABLE_LOOPBACK_DETECTOR again (it is read once at start otherwise); for tests.
void ReloadSwitch();
}  // namespace detail

}  // namespace vantorel::loopback
