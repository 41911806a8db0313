#pragma once
// The SOCKS4 and SOCKS4a server handshake of the local listeners. Only CONNECT is served; the
// answer is granted (90) or rejected (93).

#include <cstdint>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "transport/socks5/socks5.h"

namespace vantorel::socks4 {

inline constexpr uint8_t kVersion = 4;
inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t kRequestGranted = 90;
inline constexpr uint8_t kRequestRejected = 93;
// Longest user id or SOCKS4a host name accepted (a host name must fit a SOCKS address).
inline constexpr size_t kMaxFieldLen = 255;

const Error& ErrVersionMismatched();    // "version code mismatched"
const Error& ErrCommandNotSupported();  // "command not supported"
const Error&
ErrRequestRejected();            // "request rejected because the client program and identd report different user-ids"
const Error& ErrFieldTooLong();  // "SOCKS4 user id or host name too long"

struct ServerRequest {
  std::string addr;  // host:port (the SOCKS4a name when one was sent, else the IPv4 address)
  uint8_t command = CmdConnect;
  std::string user;  // the user id
};

// 0.0.0.1 to 0.0.0.255: a SOCKS4a host name follows the user id.
bool IsReservedIP(const IPAddr& ip);

// Reads the request, checks the user (a configured user passes only with an empty password: SOCKS4
// carries none) and writes the reply. A wrong version or command ends without a reply; a rejected
// user gets status 93 and ErrRequestRejected.
Task<Result<ServerRequest>> ServerHandshake(net::Conn& conn, socks5::VerifyFunc verify);

}  // namespace vantorel::socks4
