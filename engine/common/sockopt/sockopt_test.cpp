#include "common/sockopt/sockopt.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/asio.h"

namespace vantorel::sockopt {
namespace {

int getInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0) << std::strerror(errno);
  return v;
}

// A packet connection with or without a socket of its own.
class FakePacketConn : public net::PacketConn {
 public:
  FakePacketConn(asio::any_io_executor ex, int fd) : ex_(ex), fd_(fd) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(net::ErrNotSupported());
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte>, const NetAddr&) override {
    co_return Fail(net::ErrNotSupported());
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  int NativeHandle() const override { return fd_; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  int fd_;
};

TEST(SockoptTest, ReuseTurnsOnBothOptions) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::v4());
  int fd = sock.native_handle();
  ASSERT_EQ(getInt(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  FakePacketConn withSocket(io.get_executor(), fd);
  ASSERT_TRUE(UDPReuseaddr(withSocket));
  EXPECT_NE(getInt(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(getInt(fd, SOL_SOCKET, SO_REUSEPORT), 0);

  // Without a socket of its own nothing is done and nothing fails.
  FakePacketConn noSocket(io.get_executor(), -1);
  EXPECT_TRUE(UDPReuseaddr(noSocket));
  // A descriptor that is not a socket reports the system's error.
  auto bad = RawConnReuseaddr(0x7fff);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(std::error_code(EBADF, std::system_category())));
}

TEST(SockoptTest, BindToLoopbackInterface) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::v4());
  int fd = sock.native_handle();
  int index = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(index, 0);
  auto r = BindToInterface(fd, false, index, "lo");
  if (!r && (r.error().Is(std::error_code(EPERM, std::system_category())) ||
             r.error().Is(std::error_code(EACCES, std::system_category())))) {
    GTEST_SKIP() << "binding a socket to an interface is not permitted here: " << r.error().Message();
  }
  ASSERT_TRUE(r) << r.error().Message();
#ifdef __linux__
  // Either the device binding (with the right to it) or the unicast-interface option.
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof(name);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  if (std::string(name) != "lo") {
    EXPECT_EQ(static_cast<int>(ntohl(static_cast<uint32_t>(getInt(fd, IPPROTO_IP, IP_UNICAST_IF)))), index);
  }
#endif
  // The bound socket still reaches a peer on that interface.
  asio::ip::udp::socket peer(io, {asio::ip::address_v4::loopback(), 0});
  sock.send_to(asio::buffer("x", 1), peer.local_endpoint());
  char b[4];
  asio::ip::udp::endpoint from;
  EXPECT_EQ(peer.receive_from(asio::buffer(b), from), 1u);
}

}  // namespace
}  // namespace vantorel::sockopt
