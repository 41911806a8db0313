/*
 * Finds the address a redirected TCP client was really dialling. One of three bodies of the same
 * function is compiled in. The Linux body asks the accepted socket itself through a socket option,
 * choosing the query by address family. The macOS body describes the connection's two endpoints to
 * /dev/pf and reads the answer out of the same buffer. Elsewhere it fails with a fixed error.
 * Success gives a SOCKS address, so callers need no platform code.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
// From the netfilter headers, which clash with the system's interface header.
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif
#endif

#include "listener/redir/redir.h"

namespace vantorel::listener::redir {

#if defined(__linux__)

// Connection tracking keeps the destination the NAT rule rewrote.
Result<socks5::Addr> OriginalDestination(const net::Conn& conn) {
  int fd = conn.NativeHandle();
  if (fd < 0) return Fail(Error::New("redir: connection has no socket"));
  auto local = conn.LocalAddr();
  // A dual-stack socket shows an IPv4 client in mapped form, such as ::ffff:10.0.0.1. Its
  // connection is still tracked as IPv4, so it must take the IPv4 query.
  bool v6 = local.ap.addr.Is6() && !local.ap.addr.Is4In6();
  if (!v6) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &sa, &len) != 0) {
      return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
    }
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &sa.sin_addr, 4);
    return socks5::AddrFromStdAddrPort(IPAddr::V4(ip), ntohs(sa.sin_port));
  }
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &sa, &len) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  }
  std::array<uint8_t, 16> ip;
  std::memcpy(ip.data(), &sa.sin6_addr, 16);
  IPAddr a = IPAddr::V6(ip).Unmap();
  return socks5::AddrFromStdAddrPort(a, ntohs(sa.sin6_port));
}

#elif defined(__APPLE__)

namespace {
// The packet filter's NAT-lookup request: read and write, group 'D', number 23, 84 bytes.
constexpr unsigned long kDIOCNATLOOK = 0xC0544417;
}  // namespace

Result<socks5::Addr> OriginalDestination(const net::Conn& conn) {
  auto remote = conn.RemoteAddr().ap;
  auto local = conn.LocalAddr().ap;
  int fd = ::open("/dev/pf", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  // Zeroed so that the bytes left unset, including the 12 after each 4-byte IPv4 address, reach
  // the kernel as zero.
  std::array<uint8_t, 84> nl{};
  auto put = [&](size_t off, const IPAddr& ip) {
    if (ip.Is4()) {
      auto b = ip.As4();
      std::memcpy(nl.data() + off, b.data(), 4);
    } else {
      std::memcpy(nl.data() + off, ip.Bytes().data(), 16);
    }
  };
  put(0, remote.addr);
  put(16, local.addr);
  // Ports go in high byte first: 443 (0x01BB) is stored as 0x01, 0xBB.
  nl[64] = static_cast<uint8_t>(remote.port >> 8);
  nl[65] = static_cast<uint8_t>(remote.port);
  nl[68] = static_cast<uint8_t>(local.port >> 8);
  nl[69] = static_cast<uint8_t>(local.port);
  nl[80] = 2;  // IPv4
  nl[81] = 6;  // TCP
  nl[82] = 0;
  nl[83] = 2;  // outbound
  int rc = ::ioctl(fd, kDIOCNATLOOK, nl.data());
  // Saved before close, which may overwrite errno and hide why the lookup failed.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::FromCode(std::error_code(err, std::system_category())));
  std::array<uint8_t, 4> ip{nl[48], nl[49], nl[50], nl[51]};
  // The reverse of the packing above: 0x01 and 0xBB give 256 + 187 = 443.
  uint16_t port = static_cast<uint16_t>((nl[76] << 8) | nl[77]);
  return socks5::AddrFromStdAddrPort(IPAddr::V4(ip), port);
}

#else

Result<socks5::Addr> OriginalDestination(const net::Conn&) {
  return Fail(Error::New("redir: not supported on current platform"));
}

#endif

}  // namespace vantorel::listener::redir
