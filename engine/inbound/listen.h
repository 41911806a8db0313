#pragma once
// The listen configuration every inbound listener (and the DNS and REST servers) opens its
// sockets with: TCP Fast Open and multipath TCP switches and the keep-alive settings given to
// accepted connections. Changes affect sockets opened afterwards only.

#include <functional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/udp_conn.h"

namespace vantorel::inbound {

// `inbound-tfo`: Fast Open on listening sockets (off until switched on).
void SetTfo(bool enable);
bool Tfo();
// `inbound-mptcp`: multipath TCP on listening sockets. Reads true until set (the platform
// default); only an explicit true opens multipath sockets, where the system has them.
void SetMPTCP(bool enable);
bool MPTCP();

// The address a listen call really uses: "localhost" becomes the loopback address of the
// network's family; an empty host stays (all interfaces); any other host must be an IP literal,
// else "invalid network address: %s". Networks other than ip/tcp/udp (with 4 or 6) pass unchanged.
Result<std::string> PreResolve(std::string_view network, std::string_view address);

// A listening TCP socket on `ex` (the runtime's next context when none is given). An empty host
// listens on every interface of both families ("tcp4"/"tcp6" restrict it).
Result<asio::ip::tcp::acceptor> ListenContext(const Context& ctx, std::string_view network, std::string_view address,
                                              asio::any_io_executor ex = {});
Result<asio::ip::tcp::acceptor> Listen(std::string_view network, std::string_view address,
                                       asio::any_io_executor ex = {});
// A bound UDP socket as ListenPacket opens it; `beforeBind` (may be empty) gets its descriptor
// before the bind, for options such as port sharing.
Result<asio::ip::udp::socket> ListenUDPSocket(std::string_view network, std::string_view address,
                                              asio::any_io_executor ex,
                                              const std::function<void(int)>& beforeBind = {});
// A UDP socket bound to the address (no Fast Open).
Result<std::shared_ptr<net::UdpConn>> ListenPacketContext(const Context& ctx, std::string_view network,
                                                          std::string_view address, asio::any_io_executor ex = {});
Result<std::shared_ptr<net::UdpConn>> ListenPacket(std::string_view network, std::string_view address,
                                                   asio::any_io_executor ex = {});

// Gives a listening socket the keep-alive settings, which the sockets it accepts inherit where
// the system copies them (Linux), and returns their version for ApplyAcceptedKeepAlive; 0 where
// nothing is inherited.
uint64_t ApplyListenerKeepAlive(int fd);
// Gives a socket accepted on a listener of `inherited` (ApplyListenerKeepAlive's result) the
// current settings: nothing when it inherited them, else the listen configuration's keep-alive
// settings, with an inherited keep-alive switched off when the settings now have it off.
void ApplyAcceptedKeepAlive(int fd, uint64_t inherited);

namespace detail {
// Parses "host:port" as a listen endpoint after PreResolve; `family` 4 or 6 restricts, 0 = both.
Result<asio::ip::address> ListenHost(std::string_view host, int family);
}  // namespace detail

}  // namespace vantorel::inbound
