#pragma once
// Shared pieces of the QUIC I/O tests.

#include "common/asio.h"
#include "common/net/udp_conn.h"

namespace vantorel::quic::iotest {

inline std::shared_ptr<net::UdpConn> LoopbackUdp(asio::any_io_executor ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return net::UdpConn::New(std::move(s));
}

}  // namespace vantorel::quic::iotest
