#pragma once
// Turning what a listener decoded (a SOCKS-form target, an HTTP request target, a UDP packet)
// and the accepted connection into the metadata record the tunnel works with.
//
// Targets are SOCKS addresses in bytes: a type byte (1 IPv4, 3 name, 4 IPv6), the address (a
// name has a length byte first) and the port, big-endian. Callers pass only targets their
// readers decoded completely.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/net/conn.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"
#include "inbound/addition.h"

namespace vantorel::inbound {

// A stream accepted with a SOCKS-form target (SOCKS, redirect and fixed-target listeners).
std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(std::span<const std::byte> target, net::ConnPtr conn,
                                                         constant::Type type, const Additions& additions);

// A datagram with a SOCKS-form destination.
std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(std::span<const std::byte> target,
                                                                   constant::UDPPacketPtr packet, constant::Type type,
                                                                   const Additions& additions);

// A forwarded or upgraded HTTP request: the addresses come from the client's connection `source`,
// the connection handed on is `conn`.
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(std::span<const std::byte> target, const net::Conn& source,
                                                       net::ConnPtr conn, const Additions& additions);

// A CONNECT request for `authority` ("host:port"; port 80 when missing).
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view authority, net::ConnPtr conn,
                                                        const Additions& additions);

// The destination of a SOCKS-form target; an unknown type leaves the record empty.
constant::MetadataPtr ParseSocksAddr(std::span<const std::byte> target);
// The destination of an HTTP request's host field.
constant::MetadataPtr ParseHTTPAddr(std::string_view host);

}  // namespace vantorel::inbound
