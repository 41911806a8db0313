// Owning-process look-up: the macOS table walk on made-up records, the sock_diag pick, and the
// Linux back-end against this test's own sockets.

#include "component/process/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/asio.h"

namespace vantorel::process {
namespace {

IPAddr ip(const char* s) { return IPAddr::Parse(s).value_or(IPAddr()); }

TEST(DarwinTable, RecordSize) {
  EXPECT_EQ(DarwinRecordSize("21.6.0", false), 384u);
  EXPECT_EQ(DarwinRecordSize("21.6.0", true), 592u);
  EXPECT_EQ(DarwinRecordSize("22.1.0", false), 408u);
  EXPECT_EQ(DarwinRecordSize("22.1.0", true), 616u);
  EXPECT_EQ(DarwinRecordSize("junk", false), 384u);
}

struct Rec {
  uint16_t port;
  uint8_t flags;
  const char* addr;  // IPv4 goes to the last 4 bytes of the address field
  uint32_t pid;
};

std::string table(size_t size, const std::vector<Rec>& recs) {
  std::string t(24, '\x7f');
  for (const auto& r : recs) {
    std::string rec(size, '\0');
    rec[18] = char(r.port >> 8);
    rec[19] = char(r.port);
    rec[44] = char(r.flags);
    auto a = ip(r.addr);
    if (a.Is4()) {
      std::memcpy(rec.data() + 76, a.Bytes().data(), 4);
    } else {
      std::memcpy(rec.data() + 64, a.Bytes().data(), 16);
    }
    std::memcpy(rec.data() + 172, &r.pid, 4);
    t += rec;
  }
  return t;
}

TEST(DarwinTable, Walk) {
  auto pathOf = [](uint32_t pid) -> Result<std::string> {
    if (pid == 666) return Fail(Error::New("no such process"));
    return "/bin/p" + std::to_string(pid);
  };
  const size_t size = 408;
  auto t = table(size, {
                           {80, 0x2, "::1", 1},  // IPv6 only: never an IPv4 answer
                           {80, 0x1, "127.0.0.1", 2},
                           {53, 0x1, "0.0.0.0", 3},  // UDP fallback
                           {53, 0x1, "0.0.0.0", 4},  // a later one replaces it
                           {443, 0x2, "2001:db8::1", 5},
                           {443, 0x2, "::ffff:10.0.0.1", 6},  // counts as IPv4
                           {9, 0x1, "127.0.0.9", 666},
                       });
  struct Case {
    bool udp;
    const char* addr;
    uint16_t port;
    std::string want;  // path, or the error text
  } cases[] = {
      {false, "127.0.0.1", 80, "/bin/p2"},        {false, "::1", 80, "/bin/p1"},
      {true, "127.0.0.5", 53, "/bin/p4"},         {false, "127.0.0.5", 53, "process not found"},
      {false, "2001:db8::1", 443, "/bin/p5"},     {false, "::ffff:10.0.0.1", 443, "process not found"},
      {false, "127.0.0.9", 9, "no such process"}, {false, "127.0.0.1", 81, "process not found"},
  };
  for (const auto& c : cases) {
    auto r = FindInDarwinTable(t, size, c.udp, ip(c.addr), c.port, pathOf);
    EXPECT_EQ(r ? r->Path : r.error().Message(), c.want) << c.addr << ":" << c.port;
  }
  // A trailing part record is not read, and a record size that cannot hold the fields finds nothing.
  auto cut = t.substr(0, t.size() - 10);
  EXPECT_FALSE(FindInDarwinTable(cut, size, false, ip("127.0.0.9"), 9, pathOf));
  EXPECT_FALSE(FindInDarwinTable(t, 100, false, ip("127.0.0.1"), 80, pathOf));
  EXPECT_FALSE(FindInDarwinTable("short", size, false, ip("127.0.0.1"), 80, pathOf));
}

TEST(DiagPick, ExactThenUnspecified) {
  std::vector<DiagSocket> s = {{ip("0.0.0.0"), 53, 1, 11},
                               {ip("127.0.0.1"), 53, 2, 12},
                               {ip("::"), 54, 3, 13},
                               {ip("::ffff:127.0.0.2"), 55, 4, 14}};
  EXPECT_EQ(PickDiagSocket(s, true, ip("127.0.0.1"), 53)->Inode, 12u);
  EXPECT_EQ(PickDiagSocket(s, true, ip("127.0.0.7"), 53)->Inode, 11u);
  EXPECT_EQ(PickDiagSocket(s, false, ip("127.0.0.7"), 53), nullptr);
  EXPECT_EQ(PickDiagSocket(s, true, ip("127.0.0.7"), 54)->Inode, 13u);  // a dual-stack socket
  EXPECT_EQ(PickDiagSocket(s, false, ip("127.0.0.2"), 55)->Inode, 14u);
  // A closed connection's TIME_WAIT record on the same address and port comes first in the dump.
  std::vector<DiagSocket> reused = {{ip("127.0.0.1"), 50776, 0, 0}, {ip("127.0.0.1"), 50776, 5, 15}};
  EXPECT_EQ(PickDiagSocket(reused, false, ip("127.0.0.1"), 50776)->Inode, 15u);
  EXPECT_EQ(PickDiagSocket({reused[0]}, false, ip("127.0.0.1"), 50776), nullptr);
}

TEST(FindProcess, Errors) {
  auto r = FindProcessName("all", ip("127.0.0.1"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid network");
  auto p = FindPackageName();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "not support on this platform");
}

#if defined(__linux__)
std::string selfExe() {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The test's own sockets are found and owned by this very executable.
TEST(FindProcess, OwnSockets) {
  asio::io_context io;
  using tcp = asio::ip::tcp;
  for (const char* host : {"127.0.0.1", "::1"}) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address(host), 0));
    tcp::socket client(io);
    client.connect(acc.local_endpoint());
    auto local = client.local_endpoint();
    auto r = FindProcessName("tcp", IPAddr::FromAsio(local.address()), local.port());
    ASSERT_TRUE(r) << host << ": " << r.error().Message();
    EXPECT_EQ(r->Path, selfExe());
    EXPECT_EQ(r->Uid, uint32_t(::getuid()));
  }
  // UDP bound to the unspecified address answers for any local address on its port; TCP does not.
  using udp = asio::ip::udp;
  udp::socket any(io, udp::endpoint(udp::v4(), 0));
  auto port = any.local_endpoint().port();
  auto r = FindProcessName("udp", ip("127.0.0.1"), port);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path, selfExe());
  tcp::acceptor listener(io, tcp::endpoint(tcp::v4(), 0));
  auto none = FindProcessName("tcp", ip("127.0.0.1"), listener.local_endpoint().port());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "process not found");
}

// Two connections to different peers from one local address and port, one of this process and
// one of a child (python3): the child's is the client the look-up names, whichever the kernel's
// table lists first.
TEST(FindProcess, AnotherProcessGoesBeforeOurOwnSocketOfTheSameEndpoint) {
  asio::io_context io;
  using tcp = asio::ip::tcp;
  tcp::acceptor ours(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor theirs(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket mine(io);
  mine.open(tcp::v4());
  mine.set_option(tcp::socket::reuse_address(true));
  mine.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = mine.local_endpoint().port();
  mine.connect(ours.local_endpoint());
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('127.0.0.1'," +
      std::to_string(port) +
      "))\n"
      "s.connect(('127.0.0.1'," +
      std::to_string(theirs.local_endpoint().port()) +
      "))\n"
      "print('ready',flush=True)\n"
      "sys.stdin.readline()\n";
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    ::execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char ready[6] = {};
  const bool started = ::read(fromChild[0], ready, 5) == 5 && std::string_view(ready) == "ready";
  std::string childExe;
  if (started) {
    char buf[4096];
    auto n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof(buf));
    if (n > 0) childExe.assign(buf, size_t(n));
  }
  auto r = FindProcessName("tcp", ip("127.0.0.1"), port);
  ::close(toChild[1]);
  ::close(fromChild[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!started) GTEST_SKIP() << "python3 could not share the port";
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path, childExe);
}
#endif

}  // namespace
}  // namespace vantorel::process
