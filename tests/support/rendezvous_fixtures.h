#pragma once
// Test fixtures of the rendezvous client: coturn as a STUN server, and a small realm service
// (the connect request of the rendezvous HTTP interface) that records the client's addresses and
// secret and answers with the server addresses it is given and the client's own secret.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/http/client.h"
#include "component/http/dial.h"
#include "component/http/test_server.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"
#include "tests/support/peers.h"

namespace vantorel::hysteria2::rendezvous::testing {

// Until a STUN binding request to address:port is answered (10 s at most). turnserver takes its TCP
// connections before its UDP threads read, and under load the first answer came after the rounds
// of a discovery with short timings had run out.
inline bool WaitForStun(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // Binding request: type 1, no attributes, the magic cookie, a transaction id.
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'w', 'a',
                           'i',  't',  'f',  'o',  'r',  's',  't',  'u',  'n', '!'};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < end) {
    (void)sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    while (!answered && poll(&p, 1, 200) > 0) {
      unsigned char b[1024];
      auto n = recv(fd, b, sizeof b, 0);
      answered = n >= 20 && b[0] == 0x01 && b[1] == 0x01 && std::memcmp(b + 8, req + 8, 12) == 0;
      if (n < 0) break;
    }
  }
  close(fd);
  return answered;
}

// turnserver in STUN-only mode; with `netns`, inside that namespace on address:3478, else on
// 127.0.0.1 and a free port.
struct Coturn {
  vantorel::testing::Peer peer;
  uint16_t port = 0;
};
inline Coturn StartCoturn(const std::string& netns = "", const std::string& address = "127.0.0.1") {
  Coturn c;
  std::string bin = vantorel::testing::FindProgram("turnserver"), ip = vantorel::testing::FindProgram("ip");
  if (bin.empty() || (!netns.empty() && ip.empty())) {
    c.peer.skipReason = "coturn (turnserver) is not installed";
    return c;
  }
  c.peer.dir = std::make_unique<vantorel::testing::TempDir>();
  auto d = c.peer.dir->Path();
  for (int attempt = 0; attempt < 3; ++attempt) {
    c.port = netns.empty() ? vantorel::testing::FreePort() : kSTUNDefaultPort;
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {ip, "netns", "exec", netns};
    argv.insert(argv.end(), {bin, "-n", "-S", "--listening-ip", address, "--listening-port", std::to_string(c.port),
                             "--no-cli", "--no-tls", "--no-dtls", "--log-file", "stdout", "--simple-log", "--db",
                             d + "/turndb", "--pidfile", d + "/turn.pid"});
    c.peer.proc = std::make_unique<vantorel::testing::Process>(argv, d + "/turn.log");
    // Inside a namespace the caller waits by asking it (the port is not reachable from here).
    if (!netns.empty() || (vantorel::testing::WaitForPort(c.port, c.peer.proc.get()) && WaitForStun(address, c.port)))
      return c;
  }
  c.peer.skipReason = "turnserver did not start: " + c.peer.proc->Log();
  return c;
}

inline std::shared_ptr<http::Client> DirectHTTPClient() {
  http::ClientOptions o;
  o.Dial = [](const Context& ctx, std::string, std::string address) { return http::DialDirect(ctx, address); };
  return http::Client::New(o);
}

class RealmFixture {
 public:
  RealmFixture()
      : srv_([this](const http::testing::TestRequest& req, http::testing::TestResponse& res) { serve(req, res); }) {}

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv_.Port()); }
  void SetServerAddresses(std::vector<AddrPort> a) {
    std::lock_guard lk(mu_);
    server_ = std::move(a);
  }
  // Answers every connect with this status and body instead (0: serve).
  void Refuse(int status, std::string body) {
    std::lock_guard lk(mu_);
    refuse_ = status;
    refuseBody_ = std::move(body);
  }
  // What the last connect brought, once there was one.
  std::optional<PunchMetadata> Secret() {
    std::lock_guard lk(mu_);
    return secret_;
  }
  std::vector<AddrPort> ClientAddresses() {
    std::lock_guard lk(mu_);
    return client_;
  }

 private:
  void serve(const http::testing::TestRequest& req, http::testing::TestResponse& res) {
    boost::system::error_code ec;
    auto v = boost::json::parse(req.body(), ec);
    if (ec || !v.is_object()) {
      res.result(400);
      return;
    }
    auto& o = v.as_object();
    std::lock_guard lk(mu_);
    if (refuse_) {
      res.result(refuse_);
      res.body() = refuseBody_;
      return;
    }
    client_.clear();
    for (auto& a : o.at("addresses").as_array()) client_.push_back(*AddrPort::Parse(std::string(a.as_string())));
    PunchMetadata m;
    auto nonce = std::string(o.at("nonce").as_string()), obfs = std::string(o.at("obfs").as_string());
    for (size_t i = 0; i < 16; ++i) m.Nonce[i] = std::byte(std::stoi(nonce.substr(2 * i, 2), nullptr, 16));
    for (size_t i = 0; i < 32; ++i) m.ObfuscationKey[i] = std::byte(std::stoi(obfs.substr(2 * i, 2), nullptr, 16));
    secret_ = m;
    boost::json::array addrs;
    for (auto& a : server_) addrs.emplace_back(a.String());
    res.body() = boost::json::serialize(boost::json::object{{"addresses", addrs}, {"nonce", nonce}, {"obfs", obfs}});
  }

  std::mutex mu_;
  std::vector<AddrPort> server_, client_;
  std::optional<PunchMetadata> secret_;
  int refuse_ = 0;
  std::string refuseBody_;
  http::testing::TestServer srv_;
};

}  // namespace vantorel::hysteria2::rendezvous::testing
