#pragma once
// Network namespaces for the dialer tests: made with `ip netns add`, linked with veth pairs,
// always deleted again. Sockets are opened inside a namespace by a thread that joins it, and the
// calling thread can enter one for a while, so nothing touches the host's own network setup.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/netip.h"

namespace vantorel::dialer::nstest {

inline bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Why namespaces cannot be used here, or "" when they can.
inline std::string Unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!Run("ip netns list")) return "`ip netns` is unavailable";
  return {};
}

// Deletes the namespaces left by test processes that are gone ("vdial-TAG-PID-N" whose PID no
// longer runs), with the processes still inside: a test that crashed never deleted its own, and
// their veth ends stayed on the host with the subnets of later runs, whose handshakes then went to
// the dead namespace.
inline void DeleteLeftovers(const std::string& prefix = "vdial-") {
  DIR* d = ::opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> gone;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) != 0 || n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
      continue;
    auto last = n.rfind('-');
    auto pidAt = last == std::string::npos || last == 0 ? std::string::npos : n.rfind('-', last - 1);
    if (pidAt == std::string::npos) continue;
    char* end = nullptr;
    long pid = std::strtol(n.c_str() + pidAt + 1, &end, 10);
    if (pid <= 0 || end != n.c_str() + last) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) gone.push_back(n);
  }
  ::closedir(d);
  // Its peers (a DNS server, a VPN server) outlived the test and hold the namespace alive.
  for (auto& n : gone) Run("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
}

class Netns {
 public:
  // Creates a namespace with a unique name and its loopback up; null when that fails.
  static std::unique_ptr<Netns> Create(const std::string& tag) {
    static bool swept = (DeleteLeftovers(), true);
    (void)swept;
    static std::atomic<int> seq{0};
    std::string name = "vdial-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    if (!Run("ip netns add " + name)) return nullptr;
    std::unique_ptr<Netns> ns(new Netns(name));
    if (!ns->Ip("link set lo up")) return nullptr;
    return ns;
  }
  ~Netns() { Run("ip netns del " + name_); }

  const std::string& Name() const { return name_; }
  // Runs `ip -n <name> <args>`.
  bool Ip(const std::string& args) const { return Run("ip -n " + name_ + " " + args); }

  // Runs fn on a thread that has joined the namespace (sockets it opens live there).
  template <class F>
  auto Within(F fn) const {
    decltype(fn()) out{};
    bool joined = false;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) out = fn();
    });
    t.join();
    return out;
  }

  // A listening TCP socket inside the namespace (-1 on failure).
  int ListenTCP(const AddrPort& ap, int backlog) const {
    return Within([&]() -> int {
      auto ep = ap.Tcp();
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  }

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Puts the calling thread into a namespace until destroyed.
class Enter {
 public:
  explicit Enter(const Netns& ns) {
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = orig_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~Enter() {
    if (ok_) (void)::setns(orig_, CLONE_NEWNET);
    if (orig_ >= 0) ::close(orig_);
  }
  bool Ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

}  // namespace vantorel::dialer::nstest
