#include "component/process/process.h"

#if defined(__linux__)
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_set>
#elif defined(__APPLE__)
#include <libproc.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <system_error>
#endif

namespace vantorel::process {

const Error& ErrInvalidNetwork() {
  static const Error& e = *new Error(Error::New("invalid network"));
  return e;
}

const Error& ErrNotFound() {
  static const Error& e = *new Error(Error::New("process not found"));
  return e;
}

const Error& ErrPlatformNotSupport() {
  static const Error& e = *new Error(Error::New("not support on this platform"));
  return e;
}

Result<std::string> FindPackageName() { return Fail(ErrPlatformNotSupport()); }

#if defined(__linux__)

namespace {

// Reads errno, so it must run before any other call that could change it.
Error sysError(const char* what) {
  return Errorf("%s: %s", what, std::error_code(errno, std::generic_category()).message());
}

// Every socket of one family and protocol, as sock_diag dumps them.
Result<std::vector<DiagSocket>> dumpSockets(int family, int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail(sysError("sock_diag socket"));
  // Closes the socket on every return below; the error texts are built before it runs, so close()
  // cannot disturb their errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  // The length covers the header and the request placed directly behind it, which the kernel reads
  // as one message.
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = uint8_t(protocol);
  // Asks for sockets in every state, so records without an inode, such as TIME_WAIT, arrive too;
  // PickDiagSocket passes over them.
  msg.req.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Fail(sysError("sock_diag send"));
  }

  std::vector<DiagSocket> out;
  // Aligned for nlmsghdr because the received bytes are read in place through that type.
  alignas(nlmsghdr) std::array<char, 32 * 1024> buf;
  // A dump may span several datagrams, each with several messages; the NLMSG_DONE message marks
  // its normal end. NLMSG_NEXT also lowers len, which is how the inner loop knows where a datagram
  // stops.
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("sock_diag recv"));
    }
    if (n == 0) return out;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // Netlink reports errors as negated errno values, so -13 becomes 13 (EACCES) before
        // sysError turns it into text.
        errno = -e->error;
        return Fail(sysError("sock_diag"));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      DiagSocket s;
      // The port arrives in network byte order, while callers compare it in the host's.
      s.SrcPort = ntohs(d->id.idiag_sport);
      s.Uid = d->idiag_uid;
      s.Inode = d->idiag_inode;
      if (d->idiag_family == AF_INET) {
        std::array<uint8_t, 4> a{};
        std::memcpy(a.data(), d->id.idiag_src, 4);
        s.Src = IPAddr::V4(a);
      } else {
        std::array<uint8_t, 16> a{};
        std::memcpy(a.data(), d->id.idiag_src, 16);
        s.Src = IPAddr::V6(a);
      }
      out.push_back(std::move(s));
    }
  }
}

// The executable of the process holding the socket inode: the /proc/<pid>/fd links of every
// process this user may read.
Result<std::string> pathOfInode(uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return Fail(sysError("open /proc"));
  std::string found;
  // Large enough for the longest wanted text: 8 characters of "socket:[", at most 20 digits and
  // the closing bracket make 29.
  char link[64];
  while (auto* e = ::readdir(proc)) {
    // Process directories have numeric names; other entries such as "self" or "net" are passed
    // over.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    // A process that has ended or may not be inspected is skipped, and the search goes on.
    if (!fds) continue;
    bool hit = false;
    while (auto* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      std::string p = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(p.c_str(), link, sizeof(link));
      // readlink adds no terminating zero, so the comparison uses the returned length. For inode
      // 48211 the link must read exactly "socket:[48211]".
      if (n > 0 && std::string_view(link, size_t(n)) == want) {
        hit = true;
        break;
      }
    }
    ::closedir(fds);
    if (!hit) continue;
    std::string exe = std::string("/proc/") + e->d_name + "/exe";
    std::array<char, 4096> path;
    ssize_t n = ::readlink(exe.c_str(), path.data(), path.size());
    // Several processes can hold the same socket, for instance after a fork, so when this one's
    // executable link cannot be read the search moves on to the next.
    if (n > 0) {
      found.assign(path.data(), size_t(n));
      break;
    }
  }
  ::closedir(proc);
  if (found.empty()) return Fail(ErrNotFound());
  return found;
}

// The socket inodes this process holds.
std::unordered_set<uint64_t> ownInodes() {
  std::unordered_set<uint64_t> out;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return out;
  char link[64];
  while (auto* f = ::readdir(fds)) {
    if (f->d_name[0] == '.') continue;
    std::string p = std::string("/proc/self/fd/") + f->d_name;
    ssize_t n = ::readlink(p.c_str(), link, sizeof(link) - 1);
    if (n <= 8 || std::string_view(link, 8) != "socket:[") continue;
    link[n] = 0;
    out.insert(std::strtoull(link + 8, nullptr, 10));
  }
  ::closedir(fds);
  return out;
}

// Linux gives one local address and port to connections to different peers: a connection of
// this very process to a server on this machine may share a client's. Of the live sockets that
// hold what `picked` holds, another process's goes first.
const DiagSocket* notOurs(const std::vector<DiagSocket>& sockets, const DiagSocket& picked) {
  std::vector<const DiagSocket*> same;
  for (const auto& s : sockets) {
    if (s.Inode != 0 && s.SrcPort == picked.SrcPort && s.Src.Unmap() == picked.Src.Unmap()) same.push_back(&s);
  }
  if (same.size() < 2) return &picked;
  const auto own = ownInodes();
  for (const auto* s : same) {
    if (!own.contains(s->Inode)) return s;
  }
  return &picked;
}

}  // namespace

Result<Owner> FindProcessName(std::string_view network, const IPAddr& ip, uint16_t port) {
  bool udp = network == "udp";
  if (!udp && network != "tcp") return Fail(ErrInvalidNetwork());
  if (!ip.IsValid()) return Fail(ErrNotFound());
  int protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
  IPAddr want = ip.Unmap();
  // An IPv4 client may hold an IPv6 socket with a mapped address, so both tables are asked.
  std::vector<DiagSocket> sockets;
  for (int family : want.Is4() ? std::array<int, 2>{AF_INET, AF_INET6} : std::array<int, 2>{AF_INET6, 0}) {
    if (family == 0) break;
    auto part = dumpSockets(family, protocol);
    if (!part) return Fail(part.error());
    sockets.insert(sockets.end(), part->begin(), part->end());
  }
  const DiagSocket* s = PickDiagSocket(sockets, udp, want, port);
  if (!s || s->Inode == 0) return Fail(ErrNotFound());
  s = notOurs(sockets, *s);
  auto path = pathOfInode(s->Inode);
  if (!path) return Fail(path.error());
  return Owner{s->Uid, *path};
}

#elif defined(__APPLE__)

namespace {

size_t recordSize(bool tcp) {
  // Read once, as the kernel release cannot change while the process runs. If the read fails the
  // text is empty, which DarwinRecordSize counts as release 0: 384 bytes for UDP, 592 for TCP.
  static const std::string release = [] {
    char buf[64] = {};
    size_t len = sizeof(buf);
    if (::sysctlbyname("kern.osrelease", buf, &len, nullptr, 0) != 0) return std::string();
    return std::string(buf, strnlen(buf, sizeof(buf)));
  }();
  return DarwinRecordSize(release, tcp);
}

Result<std::string> readTable(const char* name) {
  size_t len = 0;
  if (::sysctlbyname(name, nullptr, &len, nullptr, 0) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
  std::string buf(len, '\0');
  if (::sysctlbyname(name, buf.data(), &len, nullptr, 0) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
  buf.resize(len);
  return buf;
}

Result<std::string> pathOfPid(uint32_t pid) {
  char buf[1024];
  int n = ::proc_pidpath(int(pid), buf, sizeof(buf));
  if (n <= 0) return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
  return std::string(buf, strnlen(buf, size_t(n)));
}

}  // namespace

Result<Owner> FindProcessName(std::string_view network, const IPAddr& ip, uint16_t port) {
  bool udp = network == "udp";
  if (!udp && network != "tcp") return Fail(ErrInvalidNetwork());
  auto table = readTable(udp ? "net.inet.udp.pcblist_n" : "net.inet.tcp.pcblist_n");
  if (!table) return Fail(table.error());
  // The address is unmapped first because the parser picks IPv4 or IPv6 records by its family.
  // Owners found this way carry user id 0.
  return FindInDarwinTable(*table, recordSize(!udp), udp, ip.Unmap(), port, pathOfPid);
}

#else

Result<Owner> FindProcessName(std::string_view network, const IPAddr&, uint16_t) {
  // The network name is checked first, so a wrong one gives the same error here as on the
  // supported platforms.
  if (network != "udp" && network != "tcp") return Fail(ErrInvalidNetwork());
  return Fail(ErrPlatformNotSupport());
}

#endif

}  // namespace vantorel::process
