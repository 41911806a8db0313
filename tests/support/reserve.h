#pragma once

// Several test processes (ctest -j, other runs on the machine) pick loopback ports and subnet
// numbers at once, and a port found free is free only until its listener binds it. So a number is
// handed out only to the process that holds an exclusive lock on a file named after it in one
// folder every run shares, ${TMPDIR:-/tmp}/vantorel-ports (tests/support/core_e2e.py does the same
// for the Python tests). The lock is held until the process exits.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace vantorel::testing {

// Takes `name`'s lock for the rest of the process when no one holds it (this process included:
// flock sees each open of the file apart) and `usable`, if given, is true under it; otherwise
// leaves it.
inline bool Reserve(const std::string& name, const std::function<bool()>& usable = {}) {
  static std::mutex mu;
  static std::vector<int> held;  // open for the life of the process: closing one drops its lock
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-ports";
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);  // past the umask: every user shares it
  const std::string path = dir + "/" + name;
  // Another user's file opens without O_CREAT (which a sticky folder may refuse for it).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) >= 0) ::fchmod(fd, 0666);
  if (fd < 0) return false;
  std::lock_guard lock(mu);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && (!usable || usable())) {
    held.push_back(fd);
    return true;
  }
  ::close(fd);
  return false;
}

// The first of 0..count-1 whose lock `prefix` + number this process takes (a subnet byte its
// network namespaces use, say); -1 when others hold them all.
inline int ReserveNumber(const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i)
    if (Reserve(prefix + std::to_string(i))) return i;
  return -1;
}

// A port of 127.0.0.1 reserved for this process that bound for TCP and UDP both when it was
// taken (many listeners take both; other tests hold UDP ports by the thousand); 0 when none is.
// It lies below the ephemeral ports: one of those, free when picked, can be given to any outgoing
// connection of the machine before the listener meant to have it binds it.
inline uint16_t ReservePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low <= 10001) low = 32768;
  auto binds = [](int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  // From a random place, so that a port another process just let go is not the first one tried.
  const int span = low - 10000;
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = 10000 + (start + i) % span;
    if (Reserve("port-" + std::to_string(port), [&] { return binds(SOCK_STREAM, port) && binds(SOCK_DGRAM, port); }))
      return static_cast<uint16_t>(port);
  }
  return 0;
}

}  // namespace vantorel::testing
