/*
 * Runs real servers as child processes for tests, plus two small in-process servers (HTTP and UDP
 * echo) on threads. A Start function looks up its program, prepares a temporary directory and
 * passes a callback to startOnFreePort, which writes the configuration for a port, forks the
 * server and waits until that port answers from the server's own process group. The resulting Peer
 * owns both the process and the directory. When a program, a certificate or the start itself
 * fails, the Peer comes back with a skipReason instead of an exception. Ports are found free
 * rather than held, so callbacks must be repeatable with another port.
 */
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/reserve.h"

namespace vantorel::testing {

namespace fs = std::filesystem;

// --- TempDir ---

TempDir::TempDir() {
  // mkdtemp replaces the X characters in this buffer, so the string must be writable and outlive
  // the call. On failure path_ stays empty, which Remove() takes as nothing to delete.
  std::string tmpl = (fs::temp_directory_path() / "vantorel-peer-XXXXXX").string();
  if (char* p = mkdtemp(tmpl.data())) path_ = p;
  // Peers drop privileges; let them read their files.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { Remove(); }

// Can be called early and again by the destructor: path_ is cleared, so a second call does
// nothing. Errors go to ec because an exception must not leave the destructor.
void TempDir::Remove() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  path_.clear();
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the path is handed to a program that reads it.
  std::ofstream(p) << content;
  chmod(p.c_str(), 0644);
  return p;
}

// --- Process ---

Process::Process(const std::vector<std::string>& argv, const std::string& logPath) : logPath_(logPath) {
  // Built before the fork, so the child needs no allocation. The pointers borrow from argv, whose
  // strings must stay unchanged until execv; argv[0] must be a path, since execv does not search
  // PATH.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // O_TRUNC starts the log empty, so a retry with the same path does not show the output of the
    // attempt before it.
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The child leads a group whose id equals its pid. The destructor signals that group, and
    // portHolder recognises forked workers by it.
    setpgid(0, 0);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  if (pid_ > 0) setpgid(pid_, pid_);  // also here, so a kill right after start reaches the group
}

Process::~Process() {
  if (pid_ <= 0) return;
  // The peer's own group: servers that fork workers take them along.
  kill(-pid_, SIGTERM);
  // Up to 100 polls 20 ms apart give the peer about 2 seconds to shut down after SIGTERM before
  // the group is killed.
  bool reaped = false;
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!reaped) usleep(20000);
  }
  kill(-pid_, SIGKILL);  // stragglers of the group
  // SIGKILL cannot be ignored, so this blocking wait ends, and it collects the exit status so that
  // no zombie is left.
  if (!reaped) waitpid(pid_, nullptr, 0);
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  // With WNOHANG, 0 means the child is still alive. The call that finds it ended returns the pid
  // and reaps it, and later calls return -1; both count as not running.
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Reads the file afresh on each call, so it can be used while the peer is still writing. A log
// that was never created gives an empty string.
std::string Process::Log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- helpers ---

uint16_t FreePort() { return ReservePort(); }

namespace {

// The inodes of the TCP sockets listening on port (any local address, IPv4 or IPv6).
std::vector<std::string> listeningInodes(uint16_t port) {
  std::vector<std::string> inodes;
  char want[8];
  // The kernel prints ports as four upper-case hex digits, so 8080 becomes ":1F90", which matches
  // the end of a local column such as "0100007F:1F90".
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local rem st queues timer retransmits uid timeout inode
      std::istringstream f(line);
      std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      // State 0A is LISTEN, which leaves out established connections on the same local port. The
      // inode is wrapped as "socket:[N]" because the links in /proc/PID/fd read that way, and
      // portHolder compares the two as strings.
      if (st == "0A" && local.ends_with(want)) inodes.push_back("socket:[" + inode + "]");
    }
  }
  return inodes;
}

enum class Holder { None, Group, Other };

// Who holds the listening socket of port: a process of the group led by pid, another process, or
// nobody (not listening yet: a connection that succeeded anyway met itself, as TCP allows). A
// member whose descriptors cannot be read (it dropped privileges) counts as holding it.
Holder portHolder(uint16_t port, pid_t pid) {
  auto inodes = listeningInodes(port);
  if (inodes.empty()) return Holder::None;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes; the rest, such as "net" or "self", are
    // skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(e.path() / "stat");
    std::string stat;
    std::getline(statFile, stat);
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses
    auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // Parsing starts after the last parenthesis: "42 (a b) S 1 40" yields state S, parent 1 and
    // group 40. Process makes its child a group leader, so a match with pid covers the peer and
    // the workers it forked.
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp) || pgrp != pid) continue;
    std::error_code fdErr;
    fs::directory_iterator fds(e.path() / "fd", fdErr);
    if (fdErr) return Holder::Group;
    for (const auto& fd : fds) {
      std::error_code linkErr;
      auto target = fs::read_symlink(fd.path(), linkErr).string();
      if (!linkErr && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return Holder::Group;
    }
  }
  // The port is listening, but no process found in the group had one of its sockets among its
  // descriptors.
  return Holder::Other;
}

}  // namespace

// UDP has no handshake to probe with, so this looks for the bound socket in the kernel's table
// instead. It polls 500 times at 20 ms, about 10 seconds in all.
bool WaitForUdpPort(uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  for (int i = 0; i < 500; i++) {
    std::ifstream in("/proc/net/udp");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(std::string("0100007F") + want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Without proc, the first successful connection is enough. With proc, the listener must also
// belong to its process group, since a stranger on the same port would accept just as well. The
// probe connection is closed at once, so the peer sees one or more clients that send nothing.
bool WaitForPort(uint16_t port, Process* proc, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok && !proc) return true;
    if (ok) {
      Holder h = portHolder(port, proc->Pid());
      if (h == Holder::Group) return true;
      // Waiting longer cannot help while another process has the port, so the caller learns at
      // once and can pick a new one. Holder::None falls through and is tried again.
      if (h == Holder::Other) return false;
    }
    // A peer that has exited will never listen; this saves waiting out the rest of the timeout.
    if (proc && !proc->Running()) return false;
    usleep(20000);
  }
  return false;
}

// Gives the full path of the first executable match, or "" when there is none. Directories in PATH
// win over the fixed ones added behind it, which matter because daemons often live in sbin
// directories that an ordinary user's PATH lacks.
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry traditionally means the current directory; it is skipped so that lookups
    // do not depend on where the test was started.
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

namespace {

// Runs a program to its end with its output discarded and input as its standard input. Returns the
// exit code, 127 when exec failed, or -1 when the pipe could not be made or a signal ended the
// program.
int runQuiet(const std::vector<std::string>& argv, const std::string& input = "") {
  // The child of a threaded process may only make async-signal-safe calls until exec: the
  // argument list is built before the fork, since another thread may hold the allocator's lock.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;  // no other child inherits the write end
  pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 does not carry the close-on-exec flag, so standard input survives exec
    // while the original pipe ends do not.
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Must come before waitpid: a program that reads to end of file, as chpasswd does, would
  // otherwise never finish, and both sides would wait for each other.
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a peer on a port found free: make(port) writes its configuration for that port into the
// peer's directory and returns its command line. A port is free only until the peer binds it;
// when another process took it in between, the peer exits or the port answers for someone else,
// and a fresh port is tried.
Peer startOnFreePort(std::unique_ptr<TempDir> dir, const char* what,
                     const std::function<std::vector<std::string>(uint16_t port)>& make) {
  Peer p;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = FreePort();
    // make runs again on each attempt, so the configuration names the new port. proc belongs to
    // this round: unless it is moved into p, its destructor stops the peer before the next attempt
    // starts.
    auto proc = std::make_unique<Process>(make(port), dir->Path() + "/peer.log");
    if (WaitForPort(port, proc.get())) {
      p.port = port;
      p.proc = std::move(proc);
      // Drops the reason left by an earlier failed attempt, so a peer that came up on the second
      // try does not look skipped.
      p.skipReason.clear();
      break;
    }
    p.skipReason = std::string(what) + " did not start: " + proc->Log();
    // Still running with nobody else on the port means the peer itself is the trouble, and a new
    // port would not change that. An exited peer or a foreign listener leads to another attempt.
    if (proc->Running() && portHolder(port, proc->Pid()) != Holder::Other) break;  // slow, not crowded out
  }
  // The directory goes along even after a failure. On success it has to last as long as the peer,
  // whose configuration, certificates and log are in it.
  p.dir = std::move(dir);
  return p;
}

// A fresh self-signed certificate for "localhost" and 127.0.0.1 in dir (cert.pem, key.pem), its
// PEM in certPem when given.
bool selfSigned(const std::string& openssl, const TempDir& dir, std::string* certPem) {
  // The file names are fixed: the Start functions that use this certificate build the same two
  // paths for their configurations. -nodes leaves the key unencrypted, so a server can load it
  // without a passphrase.
  std::string key = dir.Path() + "/key.pem", cert = dir.Path() + "/cert.pem";
  if (runQuiet({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                "subjectAltName=DNS:localhost,IP:127.0.0.1"}) != 0) {
    return false;
  }
  // openssl can create the key readable by its owner alone, and a peer that runs as another user
  // could not load it then.
  chmod(key.c_str(), 0644);
  if (certPem) {
    std::ifstream in(cert);
    std::stringstream ss;
    ss << in.rdbuf();
    *certPem = ss.str();
  }
  return true;
}

}  // namespace

// Returns nullopt on success and otherwise the reason, which suits a skip message. It can be
// repeated for the same user: an existing account is kept and only its password is set again.
std::optional<std::string> EnsureSystemUser(const std::string& user, const std::string& password) {
  if (geteuid() != 0) return "adding the system user " + user + " needs root";
  std::string useradd = FindProgram("useradd"), chpasswd = FindProgram("chpasswd");
  if (useradd.empty() || chpasswd.empty()) return std::string("useradd/chpasswd not found");
  std::string id = FindProgram("id");
  // id fails for an unknown user, and only then is useradd run. The account gets no home directory
  // and no login shell, as it is there just for password checks.
  if (runQuiet({id, user}) != 0 && runQuiet({useradd, "-M", "-s", "/usr/sbin/nologin", user}) != 0) {
    // Another test may have made it in the meantime.
    if (runQuiet({id, user}) != 0) return "useradd " + user + " failed";
  }
  // chpasswd reads "user:password" lines from standard input, which is why runQuiet takes an
  // input. A user name therefore cannot contain a colon.
  if (runQuiet({chpasswd}, user + ":" + password + "\n") != 0) return "chpasswd for " + user + " failed";
  return std::nullopt;
}

// Only whether user is empty matters here: it selects "none" or "username", and the name itself is
// not written to the configuration. The username method checks system accounts, so the account
// must exist already, for instance through EnsureSystemUser.
Peer StartDante(const std::string& user) {
  std::string bin = FindProgram("danted");
  if (bin.empty()) return Peer{.skipReason = "danted (dante-server) is not installed"};
  auto dir = std::make_unique<TempDir>();
  // Bound before the move below. Moving the unique_ptr changes its owner but not the object's
  // address, and startOnFreePort keeps the directory alive while it calls the callback.
  const TempDir& d = *dir;
  return startOnFreePort(std::move(dir), "danted", [&](uint16_t port) -> std::vector<std::string> {
    std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: 127.0.0.1\n"
        "socksmethod: " +
        std::string(user.empty() ? "none" : "username") +
        "\n"
        "clientmethod: none\n";
    // Switching between users needs root, so these lines are left out for an ordinary user.
    if (geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    conf +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
    return {bin, "-f", d.Write("danted.conf", conf), "-N", "1", "-p", d.Path() + "/danted.pid"};
  });
}

Peer StartDnsmasq(const std::vector<std::string>& options) {
  std::string bin = FindProgram("dnsmasq");
  if (bin.empty()) return Peer{.skipReason = "dnsmasq is not installed"};
  // A port free for TCP may also be taken for UDP: dnsmasq then exits at once, and a fresh port
  // is tried.
  return startOnFreePort(std::make_unique<TempDir>(), "dnsmasq", [&](uint16_t port) {
    // The machine's resolver settings, hosts file and dnsmasq configuration are all shut out, so
    // the answers depend on the options passed in. It stays in the foreground, since Process must
    // watch the server itself and not a parent that exits.
    std::vector<std::string> argv = {bin,
                                     "--keep-in-foreground",
                                     "--log-facility=-",
                                     "--log-queries",
                                     "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--conf-file=/dev/null",
                                     "--pid-file=",
                                     "--cache-size=0"};
    // Started as root, dnsmasq would otherwise change to an unprivileged user.
    if (geteuid() == 0) argv.push_back("--user=root");
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  });
}

// Makes a small CA and a server certificate signed by it, rather than a self-signed one, and
// returns the CA in caPem for clients to verify against. One unbound then serves DNS over TLS on
// peer.port and DNS over HTTPS on httpsPort.
UnboundPeer StartUnbound(const std::vector<std::string>& localData) {
  UnboundPeer u;
  std::string bin = FindProgram("unbound"), openssl = FindProgram("openssl");
  if (bin.empty() || openssl.empty()) {
    u.peer.skipReason = "unbound or openssl is not installed";
    return u;
  }
  auto dir = std::make_unique<TempDir>();
  const std::string d = dir->Path();
  const std::string ec[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> caReq = {openssl, "req", "-x509"};
  caReq.insert(caReq.end(), std::begin(ec), std::end(ec));
  caReq.insert(caReq.end(), {"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=test CA"});
  std::vector<std::string> srvReq = {openssl, "req"};
  srvReq.insert(srvReq.end(), std::begin(ec), std::end(ec));
  srvReq.insert(srvReq.end(), {"-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=127.0.0.1"});
  // The signing step takes the subject alternative names from this file, because the request does
  // not contain any. Clients that connect by address need the IP entry.
  dir->Write("ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // The order matters: signing needs the CA pair and the request, and || stops at the first step
  // that fails.
  if (runQuiet(caReq) != 0 || runQuiet(srvReq) != 0 ||
      runQuiet({openssl, "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/ext"}) != 0) {
    u.peer.skipReason = "openssl could not make the test certificates";
    return u;
  }
  std::ifstream ca(d + "/ca.pem");
  u.caPem.assign(std::istreambuf_iterator<char>(ca), {});
  const TempDir& dd = *dir;
  u.peer = startOnFreePort(std::move(dir), "unbound", [&](uint16_t port) -> std::vector<std::string> {
    // Picked anew on each attempt and stored in u, so after a retry httpsPort is the one in the
    // configuration that is actually running.
    u.httpsPort = FreePort();
    std::string conf =
        "server:\n"
        "  interface: 127.0.0.1@" +
        std::to_string(port) +
        "\n"
        "  interface: 127.0.0.1@" +
        std::to_string(u.httpsPort) +
        "\n"
        "  tls-port: " +
        std::to_string(port) +
        "\n"
        "  https-port: " +
        std::to_string(u.httpsPort) +
        "\n"
        "  tls-service-key: \"" +
        d +
        "/srv.key\"\n"
        "  tls-service-pem: \"" +
        d +
        "/srv.pem\"\n"
        "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
        "  directory: \"" +
        d +
        "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
        "  log-queries: yes\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n  incoming-num-tcp: 64\n"
        "  local-zone: \"test.\" static\n";
    // Each entry is a whole record in zone-file form (name, type, value), placed between double
    // quotes. The "test." zone is static, so names in it without a record are refused an answer
    // here instead of being looked up elsewhere.
    for (const auto& rr : localData) conf += "  local-data: \"" + rr + "\"\n";
    return {bin, "-d", "-c", dd.Write("unbound.conf", conf)};
  });
  return u;
}

// CONNECT is allowed to connectPort alone; tunnels to other ports are refused. An empty user
// leaves authentication off, and pass is then ignored.
Peer StartTinyproxy(uint16_t connectPort, const std::string& user, const std::string& pass) {
  std::string bin = FindProgram("tinyproxy");
  if (bin.empty()) return Peer{.skipReason = "tinyproxy is not installed"};
  auto dir = std::make_unique<TempDir>();
  const TempDir& d = *dir;
  return startOnFreePort(std::move(dir), "tinyproxy", [&](uint16_t port) -> std::vector<std::string> {
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\n"
                       "Allow 127.0.0.1\nConnectPort " +
                       std::to_string(connectPort) + "\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + pass + "\n";
    return {bin, "-d", "-c", d.Write("tinyproxy.conf", conf)};
  });
}

// Accepts TLS on the peer's port and passes the decrypted bytes to target on the loopback address,
// which puts TLS in front of a plain server. Depending on the distribution the program is called
// stunnel4 or stunnel, so both are tried.
Peer StartStunnel(uint16_t target, std::string* certPem) {
  std::string bin = FindProgram("stunnel4");
  if (bin.empty()) bin = FindProgram("stunnel");
  std::string openssl = FindProgram("openssl");
  if (bin.empty() || openssl.empty()) return Peer{.skipReason = "stunnel4 or openssl is not installed"};
  auto dir = std::make_unique<TempDir>();
  std::string key = dir->Path() + "/key.pem", cert = dir->Path() + "/cert.pem";
  if (!selfSigned(openssl, *dir, certPem)) return Peer{.skipReason = "openssl could not make a certificate"};
  const TempDir& d = *dir;
  return startOnFreePort(std::move(dir), "stunnel", [&](uint16_t port) -> std::vector<std::string> {
    std::string conf = "foreground = yes\npid =\n[tls]\naccept = 127.0.0.1:" + std::to_string(port) +
                       "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + cert + "\nkey = " + key + "\n";
    return {bin, d.Write("stunnel.conf", conf)};
  });
}

// The configuration comes from the caller's function, called with the port, the certificate path
// and the key path. It may run up to three times with different ports, so it must use the port it
// is given.
Peer StartV2Ray(const std::function<std::string(uint16_t, const std::string&, const std::string&)>& config,
                std::string* certPem) {
  std::string bin = FindProgram("v2ray"), openssl = FindProgram("openssl");
  if (bin.empty() || openssl.empty()) return Peer{.skipReason = "v2ray or openssl is not installed"};
  auto dir = std::make_unique<TempDir>();
  if (!selfSigned(openssl, *dir, certPem)) return Peer{.skipReason = "openssl could not make a certificate"};
  const TempDir& d = *dir;
  return startOnFreePort(std::move(dir), "v2ray", [&](uint16_t port) -> std::vector<std::string> {
    std::string conf = config(port, d.Path() + "/cert.pem", d.Path() + "/key.pem");
    return {bin, "-config", d.Write("v2ray.json", conf)};
  });
}

Peer StartTrojanServer(const std::vector<std::string>& passwords, uint16_t fallbackPort, std::string* certPem) {
  std::string bin = FindProgram("trojan"), openssl = FindProgram("openssl");
  if (bin.empty() || openssl.empty()) return Peer{.skipReason = "trojan or openssl is not installed"};
  auto dir = std::make_unique<TempDir>();
  if (!selfSigned(openssl, *dir, certPem)) return Peer{.skipReason = "openssl could not make a certificate"};
  const TempDir& d = *dir;
  return startOnFreePort(std::move(dir), "trojan", [&](uint16_t port) -> std::vector<std::string> {
    std::string list;
    // Builds the inside of a JSON array: a and b become "a", "b" with their quotes. The passwords
    // are inserted as they are, so they must not contain quotes or backslashes.
    for (const auto& p : passwords) list += (list.empty() ? "\"" : ", \"") + p + "\"";
    std::string conf =
        "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(port) +
        ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(fallbackPort) + ", \"password\": [" +
        list + "], \"log_level\": 1, \"ssl\": {\"cert\": \"" + d.Path() + "/cert.pem\", \"key\": \"" + d.Path() +
        "/key.pem\", \"alpn\": [\"http/1.1\"], \"reuse_session\": true}, "
        "\"tcp\": {\"no_delay\": true, \"keep_alive\": true}}";
    return {bin, "-c", d.Write("trojan.json", conf)};
  });
}

// Opens one TLS port, which becomes the peer's port, and one plain port reported through
// plainPort. The text in locations goes inside the server block and applies to both.
Peer StartNginx(const std::string& locations, std::string* certPem, uint16_t* plainPort, bool http2) {
  std::string bin = FindProgram("nginx"), openssl = FindProgram("openssl");
  if (bin.empty() || openssl.empty()) return Peer{.skipReason = "nginx or openssl is not installed"};
  auto dir = std::make_unique<TempDir>();
  const std::string d = dir->Path();
  if (!selfSigned(openssl, *dir, certPem)) return Peer{.skipReason = "openssl could not make a certificate"};
  const TempDir& dd = *dir;
  // Declared outside the callback so that the value from the last attempt is still there
  // afterwards.
  uint16_t plain = 0;
  auto p = startOnFreePort(std::move(dir), "nginx", [&](uint16_t port) -> std::vector<std::string> {
    plain = FreePort();
    // The protocol leads the line: readers match a line's end ("<status> <uri>").
    std::string conf = "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log info;\nevents {}\nhttp {\n";
    conf += "  log_format conn '$server_protocol $connection $connection_requests $status $uri';\n";
    conf += "  access_log " + d + "/access.log conn;\n";
    // The built-in temporary paths may not be writable for the user running the test, so they are
    // all pointed into the peer's directory.
    conf += "  client_body_temp_path " + d + "; proxy_temp_path " + d + "; fastcgi_temp_path " + d +
            "; uwsgi_temp_path " + d + "; scgi_temp_path " + d + ";\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + (http2 ? " ssl http2;\n" : " ssl;\n");
    conf += "    listen 127.0.0.1:" + std::to_string(plain) + ";\n";
    conf += "    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n";
    conf += locations + "\n  }\n}\n";
    // With "daemon off" nginx stays the process that was forked; otherwise it would detach, and
    // Process would see its child exit.
    return {bin, "-p", d, "-c", dd.Write("nginx.conf", conf), "-g", "daemon off;"};
  });
  if (plainPort) *plainPort = plain;
  // startOnFreePort waited for the TLS port alone, so the plain one is checked here.
  if (p && !WaitForPort(plain, p.proc.get())) p.skipReason = "nginx did not open its plain port";
  return p;
}

// --- HttpServer ---

namespace {

// Binds to port 0, because the address is zeroed and no port is set, so the kernel chooses a free
// one and getsockname reads it back. The socket is held from then on, so unlike FreePort no other
// process can take the port in between.
int listenLoopback(int type, uint16_t* port) {
  int fd = socket(AF_INET, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) listen(fd, 64);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Also true when the other end hung up or an error is pending; the read that follows then returns
// 0 or -1 and the callers stop there.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

HttpServer::HttpServer(std::string body, bool holdOpen) : body_(std::move(body)), holdOpen_(holdOpen) {
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns and waits in the backlog until run() accepts it.
  fd_ = listenLoopback(SOCK_STREAM, &port_);
  thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  // Joined before the socket is closed, because run() still polls fd_ until it sees stop_. An idle
  // loop notices within about 50 ms; a connection being served is finished first.
  thread_.join();
  close(fd_);
}

void HttpServer::run() {
  while (!stop_) {
    if (!readable(fd_, 50)) continue;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    // A request head may arrive in pieces, so bytes are collected up to the blank line. A client
    // that stays silent for 5 seconds is dropped without an answer and is not counted.
    while (req.find("\r\n\r\n") == std::string::npos && readable(c, 5000)) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    if (req.find("\r\n\r\n") != std::string::npos) {
      // Counted before the response is written, so a client that has its answer already finds its
      // request in the count.
      ++requests_;
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      (void)!write(c, resp.data(), resp.size());
      // Keeps the connection open after the response, despite its "Connection: close" header,
      // until the client closes or sends nothing for 5 seconds. Connections are served one at a
      // time, so others wait meanwhile.
      while (holdOpen_ && readable(c, 5000) && read(c, buf, sizeof buf) > 0) {
      }
    }
    close(c);
  }
}

// --- UdpEcho ---

UdpEcho::UdpEcho() {
  fd_ = listenLoopback(SOCK_DGRAM, &port_);
  thread_ = std::thread([this] { run(); });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

void UdpEcho::run() {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  char buf[65536];
  while (!stop_) {
    if (!readable(fd_, 50)) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only errors are skipped: a length of 0 is a valid empty datagram and is echoed as one.
    if (n < 0) continue;
    sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

Peer StartSsServer(const std::string& method, const std::string& password, const std::string& obfs) {
  std::string bin = FindProgram("ss-server");
  if (bin.empty()) return Peer{.skipReason = "ss-server (shadowsocks-libev) is not installed"};
  // Checked up front so that the skip reason names the missing plugin, not a failed start of
  // ss-server.
  if (!obfs.empty() && FindProgram("obfs-server").empty()) {
    return Peer{.skipReason = "obfs-server (simple-obfs) is not installed"};
  }
  return startOnFreePort(std::make_unique<TempDir>(), "ss-server", [&](uint16_t port) {
    std::vector<std::string> argv = {bin,    "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m",
                                     method, "-u", "-t",        "30"};
    if (!obfs.empty()) {
      // The plugin takes over the public port and passes traffic on to ss-server; an obfs of
      // "http" becomes the option "obfs=http".
      argv.insert(argv.end(), {"--plugin", FindProgram("obfs-server"), "--plugin-opts", "obfs=" + obfs});
    }
    return argv;
  });
}

Peer StartSsServerPlugin(const std::string& method, const std::string& password, const std::string& plugin,
                         const std::string& pluginOpts, std::string* certPem) {
  std::string bin = FindProgram("ss-server"), pbin = FindProgram(plugin);
  if (bin.empty()) return Peer{.skipReason = "ss-server (shadowsocks-libev) is not installed"};
  if (pbin.empty()) return Peer{.skipReason = plugin + " is not installed"};
  auto dir = std::make_unique<TempDir>();
  std::string opts = pluginOpts;
  // certPem doubles as the switch for TLS: when it is null, no certificate is made and openssl is
  // not needed.
  if (certPem) {
    std::string openssl = FindProgram("openssl");
    if (openssl.empty() || !selfSigned(openssl, *dir, certPem)) return Peer{.skipReason = "no certificate (openssl)"};
    // Plugin options are one string separated by semicolons, so "server;tls" grows into
    // "server;tls;cert=DIR/cert.pem;key=DIR/key.pem".
    opts += ";cert=" + dir->Path() + "/cert.pem;key=" + dir->Path() + "/key.pem";
  }
  return startOnFreePort(std::move(dir), plugin.c_str(), [&](uint16_t port) {
    return std::vector<std::string>{bin,  "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method,
                                    "-t", "30", "--plugin",  pbin, "--plugin-opts",      opts};
  });
}

Peer StartOpensslServer(const std::vector<std::string>& extra, std::string* certPem) {
  std::string openssl = FindProgram("openssl");
  if (openssl.empty()) return Peer{.skipReason = "openssl is not installed"};
  auto dir = std::make_unique<TempDir>();
  if (!selfSigned(openssl, *dir, certPem)) return Peer{.skipReason = "no certificate (openssl)"};
  std::string d = dir->Path();
  return startOnFreePort(std::move(dir), "openssl s_server", [&](uint16_t port) {
    // The server exits after 1000 connections, and the probes made by WaitForPort count towards
    // that. With -www it answers an HTTP request with a page about the TLS session.
    std::vector<std::string> argv = {openssl, "s_server",      "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", d + "/cert.pem", "-key",    d + "/key.pem",
                                     "-www",  "-naccept",      "1000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  });
}

// Speaks HTTP/2 without TLS, so no certificate is needed. The document root is the peer's own
// directory, which holds little but its log.
Peer StartNghttpd() {
  std::string nghttpd = FindProgram("nghttpd");
  if (nghttpd.empty()) return Peer{.skipReason = "nghttpd is not installed"};
  auto dir = std::make_unique<TempDir>();
  std::string d = dir->Path();
  return startOnFreePort(std::move(dir), "nghttpd", [&](uint16_t port) -> std::vector<std::string> {
    return {nghttpd, "--no-tls", "-a", "127.0.0.1", "-d", d, std::to_string(port)};
  });
}

}  // namespace vantorel::testing
