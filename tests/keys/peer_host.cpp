// Servers of the test support, each run as a process of its own for the key suite: the protocols
// that no Debian program serves. The first argument names the server, the others are key=value
// options; the server's settings go to stdout as "name value" lines, then "ready". A line "stats"
// on stdin is answered with a "stats ..." line of the server's counters; the end of stdin stops it.
//
//   hysteria auth=A obfs=K protocol=udp|wechat-video ports=N
//   ssr cipher=C password=P obfs=O obfs-param=X protocol=R protocol-param=Y
//   masque network=h3|h2 far=1 (far: the tunnel's far side, a namespace with nginx and dnsmasq)

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/hysteria_server.h"
#include "tests/support/masque_server.h"
#include "tests/support/ssr_server.h"

namespace {

std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq != std::string::npos) out[a.substr(0, eq)] = a.substr(eq + 1);
  }
  return out;
}

std::string get(const std::map<std::string, std::string>& o, const std::string& k, const std::string& d = "") {
  auto it = o.find(k);
  return it == o.end() ? d : it->second;
}

// Answers "stats" lines with stats() until stdin ends.
template <typename F>
void serve(F stats) {
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") std::cout << "stats " << stats() << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel;
  namespace vt = vantorel::testing;
  if (argc < 2) {
    std::cerr << "usage: vantorel-keys-peer hysteria|ssr|masque [key=value...]\n";
    return 2;
  }
  const std::string kind = argv[1];
  const auto o = options(argc, argv);
  if (kind == "hysteria") {
    vt::HysteriaServerOptions ho;
    ho.Auth = get(o, "auth", ho.Auth);
    ho.Obfs = get(o, "obfs");
    ho.Protocol = get(o, "protocol", "udp");
    ho.Ports = std::stoi(get(o, "ports", "1"));
    vt::HysteriaServer s(ho);
    if (!s.Ok()) {
      std::cerr << "hysteria: the server did not start\n";
      return 1;
    }
    std::cout << "ports " << s.PortList() << "\nport " << s.Port() << std::endl;
    serve([&] {
      return "connections=" + std::to_string(s.Connections()) + " peers=" + std::to_string(s.PeersSeen()) +
             " fragments=" + std::to_string(s.FragmentsReceived()) + " largest-udp=" + std::to_string(s.LargestUDP());
    });
    return 0;
  }
  if (kind == "ssr") {
    ssrtest::ServerConfig cfg;
    cfg.cipher = get(o, "cipher", cfg.cipher);
    cfg.password = get(o, "password", cfg.password);
    cfg.obfs = get(o, "obfs", cfg.obfs);
    cfg.obfsParam = get(o, "obfs-param");
    cfg.protocol = get(o, "protocol", cfg.protocol);
    cfg.protocolParam = get(o, "protocol-param");
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto server = std::make_unique<ssrtest::Server>(io.get_executor(), cfg);
    std::thread t([&] { io.run(); });
    std::cout << "port " << server->Port() << std::endl;
    serve([] { return std::string(); });
    asio::post(io, [&] { server->Stop(); });
    work.reset();
    io.stop();
    t.join();
    return 0;
  }
  if (kind == "masque") {
    auto client = vt::MasqueKey::Make();
    std::unique_ptr<vt::MasqueFarSide> far;
    if (get(o, "far") == "1") {
      if (auto why = vt::MasqueFarSide::Unavailable(); !why.empty()) {
        std::cerr << "masque: " << why << "\n";
        return 1;
      }
      far = vt::MasqueFarSide::Create();
      if (!far) {
        std::cerr << "masque: the far side did not start\n";
        return 1;
      }
    }
    vt::MasqueServer s({.H2 = get(o, "network") == "h2",
                        .SendAddressAssign = true,
                        .Enrolled = client.key,
                        .TunFd = far ? far->TunFd() : -1});
    if (!s.Ok()) {
      std::cerr << "masque: the server did not start\n";
      return 1;
    }
    std::cout << "port " << s.Port() << "\nserver-key " << s.PublicKey() << "\nclient-key " << client.privateSEC1
              << "\nfar " << vt::MasqueFarSide::kAddress << "\nclient-ip " << vt::MasqueFarSide::kClient << "\npage "
              << vt::MasqueFarSide::kPage << std::endl;
    serve([&] {
      return "tunnels=" + std::to_string(s.Tunnels()) + " refused=" + std::to_string(s.Refused()) +
             " packets=" + std::to_string(s.PacketsIn()) + " min-ttl=" + std::to_string(s.MinTTL());
    });
    return 0;
  }
  std::cerr << "unknown server: " << kind << "\n";
  return 2;
}
