/*
 * Turns kernel notices about links, addresses and routes into callbacks and narrows them down to
 * changes of the default interface. A thread polls a netlink socket and an eventfd; each batch of
 * messages runs the callbacks, one of which makes the second monitor repeat its lookup and compare
 * names. The messages are not parsed, they only prompt a new look. Both monitors copy their
 * callbacks under a mutex and call them after releasing it.
 */
#include "listener/tun/monitor.h"

#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

#include "listener/tun/netlink.h"

namespace vantorel::listener::tun {

NetworkUpdateMonitor::~NetworkUpdateMonitor() { (void)Close(); }

void NetworkUpdateMonitor::RegisterCallback(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  callbacks_.push_back(std::move(fn));
}

Result<void> NetworkUpdateMonitor::Start() {
#ifdef __linux__
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    // The error is taken before Close(), whose own system calls could overwrite errno.
    auto e = Error::FromCode(std::error_code(errno, std::system_category()));
    (void)Close();
    return Fail(e);
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    auto e = Error::FromCode(std::error_code(errno, std::system_category()));
    (void)Close();
    return Fail(e);
  }
  // The thread starts last, since run() reads both descriptors without a lock.
  thread_ = std::thread([this] { run(); });
  return {};
#else
  return Fail(Error::New("not supported on current platform"));
#endif
}

Result<void> NetworkUpdateMonitor::Close() {
  // Wake, join, then close: a thread still polling could otherwise meet a descriptor number
  // already reused elsewhere. Do not call this from a callback, which runs on the very thread
  // being joined.
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  fd_ = stopFd_ = -1;
  return {};
}

void NetworkUpdateMonitor::run() {
  std::vector<char> b(1 << 16);
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop event is tested first, so pending changes do not delay Close().
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    // Drain what is queued; one batch gives one callback.
    while (::recv(fd_, b.data(), b.size(), MSG_DONTWAIT) > 0) {
    }
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu_);
      // Calling from a copy lets a callback register another one without deadlocking on mu_.
      cbs = callbacks_;
    }
    for (auto& cb : cbs) cb();
  }
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(std::shared_ptr<NetworkUpdateMonitor> updates, Lookup lookup)
    : updates_(std::move(updates)), lookup_(std::move(lookup)) {}

void DefaultInterfaceMonitor::RegisterCallback(Callback fn) {
  std::lock_guard lk(mu_);
  callbacks_.push_back(std::move(fn));
}

Result<void> DefaultInterfaceMonitor::Start() {
  {
    std::lock_guard lk(mu_);
    // This first name is the baseline and is not reported; callbacks see only later differences.
    current_ = lookup_();
  }
  if (updates_) updates_->RegisterCallback([this] { update(); });
  return {};
}

Result<void> DefaultInterfaceMonitor::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  return {};
}

std::string DefaultInterfaceMonitor::DefaultInterfaceName() const {
  std::lock_guard lk(mu_);
  return current_;
}

void DefaultInterfaceMonitor::update() {
  // The lookup runs outside the lock, so readers of the current name do not wait for it.
  auto name = lookup_();
  std::vector<Callback> cbs;
  {
    std::lock_guard lk(mu_);
    if (closed_ || name == current_) return;
    current_ = name;
    cbs = callbacks_;
  }
  for (auto& cb : cbs) cb(name);
}

std::string SystemDefaultInterface() {
  auto idx = netlink::DefaultRouteIndex();
  // A failed query, a missing default route and an interface that vanished before its name was
  // read all give the empty name.
  if (!idx || *idx == 0) return {};
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(*idx), name)) return {};
  return name;
}

}  // namespace vantorel::listener::tun
