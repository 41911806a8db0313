#pragma once
// Real peers for tests, started on loopback from Debian packages (dante-server, tinyproxy,
// stunnel4) with their own config files in a temporary directory, in the foreground, and stopped
// when the handle goes; plus tiny local targets (an HTTP server and a UDP echo) to reach through
// them. A peer that cannot be started reports why, so that a test can skip with that reason.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vantorel::testing {

// A directory removed (with its content) when the handle goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  // Removes the directory now (for programs that leave through _Exit, which runs no destructor).
  void Remove();

 private:
  std::string path_;
};

// A child process (no shell), its output in a log file; killed and reaped when the handle goes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& logPath);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Running();
  pid_t Pid() const { return pid_; }
  const std::string& LogPath() const { return logPath_; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// A port of 127.0.0.1 reserved for this process, free for TCP and UDP both when it was taken
// (tests/support/reserve.h).
uint16_t FreePort();
// Polls until 127.0.0.1:port accepts a TCP connection (or the process died / time ran out).
// With a process, the listening socket must be held by it or by its process group: a port found
// free a moment ago may have been taken by another test in between, and then this is false.
bool WaitForPort(uint16_t port, Process* proc = nullptr, int timeoutMs = 10000);
// Polls (up to ten seconds) until something holds UDP port `port` of 127.0.0.1.
bool WaitForUdpPort(uint16_t port);
// Path of an executable found on PATH or in the sbin directories; empty when missing.
std::string FindProgram(const std::string& name);

// A peer and the reason it is not there.
struct Peer {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Process> proc;
  uint16_t port = 0;
  std::string skipReason;  // non-empty: not started
  explicit operator bool() const { return skipReason.empty(); }
};

// A system user (made once, as root) for peers that check system passwords; the reason when
// that is impossible.
std::optional<std::string> EnsureSystemUser(const std::string& user, const std::string& password);

// danted on 127.0.0.1 with CONNECT and UDP ASSOCIATE; with a user, method "username" (the user
// must exist, see EnsureSystemUser), else method "none".
Peer StartDante(const std::string& user = "");
// tinyproxy on 127.0.0.1; CONNECT is allowed only to connectPort; optional Basic credentials.
Peer StartTinyproxy(uint16_t connectPort, const std::string& user = "", const std::string& pass = "");
// stunnel in front of 127.0.0.1:target with a fresh self-signed certificate for "localhost" and
// 127.0.0.1 (its PEM in certPem when given).
Peer StartStunnel(uint16_t target, std::string* certPem = nullptr);

// ss-server (shadowsocks-libev) on 127.0.0.1 with TCP and UDP, optionally behind simple-obfs's
// obfs-server in the given mode ("http" or "tls").
Peer StartSsServer(const std::string& method, const std::string& password, const std::string& obfs = "");
// ss-server behind a SIP003 server plug-in (the program's name on PATH) with its options; with
// certPem, ";cert=...;key=..." of a fresh self-signed certificate for localhost and 127.0.0.1 is
// appended to the options and its PEM stored there.
Peer StartSsServerPlugin(const std::string& method, const std::string& password, const std::string& plugin,
                         const std::string& pluginOpts, std::string* certPem = nullptr);

// openssl s_server on 127.0.0.1 with a fresh self-signed certificate for localhost and 127.0.0.1
// (its PEM in certPem when given), answering requests with its status page (-www); extra
// arguments such as "-tls1_2" or "-trace" follow. Its output (the trace) is in the peer's log.
Peer StartOpensslServer(const std::vector<std::string>& extra, std::string* certPem = nullptr);

// nghttpd on 127.0.0.1 speaking HTTP/2 in the clear (prior knowledge), serving an empty folder:
// every request gets 404.
Peer StartNghttpd();

// dnsmasq on 127.0.0.1 (UDP and TCP on one port) with no upstream and no hosts file, logging
// every query to its log ("query[A] name from ..."); extra options such as
// "--address=/name/10.0.0.1" or "--txt-record=name,text" give its answers.
Peer StartDnsmasq(const std::vector<std::string>& options);

// unbound on 127.0.0.1 serving DNS over TLS (port) and over HTTPS (httpsPort, path
// "/dns-query") with a certificate for 127.0.0.1 and localhost from a test CA made here (its PEM
// in caPem), answering the given local-data records ("name. 60 IN A 10.0.0.1") of the zone
// "test." and logging every query.
struct UnboundPeer {
  Peer peer;
  uint16_t httpsPort = 0;
  std::string caPem;
};
UnboundPeer StartUnbound(const std::vector<std::string>& localData);

// nginx on 127.0.0.1 speaking HTTP/1.1 (and, with http2, HTTP/2 by ALPN on its TLS port) over TLS
// (port; a fresh self-signed certificate for 127.0.0.1 and localhost, its PEM in certPem) and in
// the clear (plainPort), with the given location blocks. Its access.log (in dir) has one line per
// request: "<protocol> <connection> <request number on it> <status> <uri>".
Peer StartNginx(const std::string& locations, std::string* certPem, uint16_t* plainPort, bool http2 = false);

// v2ray (4.34) on 127.0.0.1. config gets the port its first inbound must listen on and the paths
// of a fresh self-signed certificate for localhost and 127.0.0.1 (its PEM in certPem when given),
// and returns the JSON configuration; the peer is up once that port accepts.
Peer StartV2Ray(
    const std::function<std::string(uint16_t port, const std::string& certFile, const std::string& keyFile)>& config,
    std::string* certPem = nullptr);

// trojan (1.16, run_type server) on 127.0.0.1 with a fresh self-signed certificate (its PEM in
// certPem when given) and the given passwords; requests that are not Trojan go to the fallback
// 127.0.0.1:fallbackPort.
Peer StartTrojanServer(const std::vector<std::string>& passwords, uint16_t fallbackPort,
                       std::string* certPem = nullptr);

// Answers every request with 200 and a fixed body, closing each connection after the answer
// (or, with holdOpen, once the client has closed it).
class HttpServer {
 public:
  // holdOpen: after its answer the server keeps the connection until the client ends it (at most
  // 5 s), so the client sees no end of stream from the target behind the body.
  explicit HttpServer(std::string body = "hello from the target", bool holdOpen = false);
  ~HttpServer();
  uint16_t Port() const { return port_; }
  const std::string& Body() const { return body_; }
  int Requests() const { return requests_.load(); }

 private:
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string body_;
  bool holdOpen_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Sends every datagram back to its sender.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  uint16_t Port() const { return port_; }

 private:
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vantorel::testing
