#pragma once
// The "system" and "gvisor" stacks. With the kernel's TCP ("system"), a packet of a client's flow
// is rewritten to come from the device's second address and a port that stands for the flow, and
// to go to a local listener on the device's own address; the listener's replies are rewritten
// back. The listener recovers each connection's original source and destination from the flow
// table by that port. UDP datagrams and ICMP echo requests are served from the packets themselves.

#include <memory>

#include "listener/tun/stack.h"

namespace vantorel::listener::tun {

// Where the stack's TCP flows end: on the kernel's TCP through address rewriting, or on the
// user-space TCP of tcpip/ (the "gvisor" stack). UDP and ICMP are served from the packets
// either way.
enum class TCPMode { Kernel, UserSpace };

StackPtr NewSystemStack(StackOptions options, TCPMode tcp = TCPMode::Kernel);

namespace detail {
// The address after a device's own one in its prefix (the rewritten flows' source), or none
// when the prefix has no room for it.
IPAddr NextAddress(const IPAddr& own, int bits);
// Feeds one packet (after a virtio-net header, with vnetHeader) to a system stack's input path
// without a device (fuzzing); the packet may be changed in place.
void FeedSystemStackForTest(Stack& s, std::span<uint8_t> packet, bool vnetHeader = false);
}  // namespace detail

}  // namespace vantorel::listener::tun
