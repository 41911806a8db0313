// ClientHellos of real TLS clients: openssl s_client and curl connect to a plain TCP listener,
// which keeps their first flight and hangs up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "component/sniffer/errors.h"
#include "component/sniffer/tls.h"

extern char** environ;

namespace vantorel::sniffer {
namespace {

// Owns one descriptor and closes it at scope end. Do not copy it, or both copies would close the
// same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Starts argv with stdin, stdout and stderr on /dev/null.
pid_t spawnPeer(const std::vector<std::string>& args) {
  // The pointers refer to the strings in args, which must stay alive until posix_spawn returns;
  // the final null ends the list.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so the first argument has to be a full path.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Listens on 127.0.0.1, runs the client made for the port and returns its first TLS record
// (as much as arrived within 20 seconds).
std::vector<std::byte> captureFirstRecord(const std::function<std::vector<std::string>(int port)>& client) {
  // Close-on-exec keeps the listener out of the spawned client.
  Fd ln{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(a);
  if (::bind(ln.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(ln.fd, 4) != 0 ||
      ::getsockname(ln.fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    return {};
  // The client starts after listen, so its connection finds the listener ready. It gets no TLS
  // answer and is killed and reaped below.
  pid_t pid = spawnPeer(client(ntohs(a.sin_port)));
  if (pid < 0) return {};

  std::vector<std::byte> got;
  pollfd p{ln.fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) == 1) {
    Fd c{::accept4(ln.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    for (;;) {
      pollfd q{c.fd, POLLIN, 0};
      // The limit applies to each wait, not to the whole capture.
      if (::poll(&q, 1, 20000) != 1) break;
      std::byte chunk[4096];
      ssize_t n = ::read(c.fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
      auto r = SniffTLS(got);
      // A record can arrive in several reads. The loop goes on just while the error names a needed
      // length; a result or another error ends it.
      if (r || !NeedAtLeastLength(r.error())) break;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return got;
}

void expectSniffed(const std::vector<std::byte>& hello, const std::string& name) {
  ASSERT_GE(hello.size(), 5u) << "the client sent nothing";
  auto r = SniffTLS(hello);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, name);
  // A cut record asks for exactly the whole record.
  size_t whole = (size_t(hello[3]) << 8 | size_t(hello[4])) + 5;
  // The 60 bytes include the 5-byte header, which is where the parser finds the full length.
  std::vector<std::byte> cut(hello.begin(), hello.begin() + 60);
  auto partial = SniffTLS(cut);
  ASSERT_FALSE(partial);
  EXPECT_EQ(NeedAtLeastLength(partial.error()), whole);
}

TEST(SniffTLSClients, OpenSSLClient) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl not installed";
  auto hello = captureFirstRecord([](int port) {
    // The name is given apart from the address, so x.test is not looked up.
    return std::vector<std::string>{"/usr/bin/openssl", "s_client", "-servername",
                                    "x.test",           "-connect", "127.0.0.1:" + std::to_string(port)};
  });
  expectSniffed(hello, "x.test");
}

TEST(SniffTLSClients, Curl) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl not installed";
  auto hello = captureFirstRecord([](int port) {
    std::string p = std::to_string(port);
    // -q makes curl ignore its configuration file and has to come first; --resolve maps y.test to
    // loopback without DNS.
    return std::vector<std::string>{"/usr/bin/curl",
                                    "-q",
                                    "-s",
                                    "-o",
                                    "/dev/null",
                                    "--max-time",
                                    "30",
                                    "https://y.test:" + p + "/",
                                    "--resolve",
                                    "y.test:" + p + ":127.0.0.1"};
  });
  expectSniffed(hello, "y.test");
}

}  // namespace
}  // namespace vantorel::sniffer
