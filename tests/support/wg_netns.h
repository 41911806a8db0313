#pragma once
// A wireguard-go peer in a network namespace of its own, made by the test: namespace "server"
// runs wireguard-go on a TUN interface (configured with `wg setconf`, keys from `wg genkey`) and is
// linked by a veth pair to namespace "client", where the engine's sockets are opened. Everything
// is removed again when the fixture goes.
//
//   client 10.77.0.1/24 <-veth-> 10.77.0.2/24 server, wireguard-go listening on port 51820,
//   tunnel address 10.99.0.1/24 on the server's WireGuard interface.

#include <signal.h>
#include <sodium.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/netns.h"

namespace vantorel::wgtest {

using dialer::nstest::Netns;

inline constexpr const char* kClientVeth = "10.77.0.1";
inline constexpr const char* kServerVeth = "10.77.0.2";
inline constexpr uint16_t kServerPort = 51820;
inline constexpr const char* kServerTunnel = "10.99.0.1";

// The output of a shell command, its trailing newline removed; none when it fails.
inline std::optional<std::string> Output(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  if (::pclose(f) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct KeyPair {
  std::string priv;  // base64, as wg prints it
  std::string pub;
};

inline std::optional<KeyPair> GenKey() {
  auto priv = Output("wg genkey");
  if (!priv) return std::nullopt;
  auto pub = Output("echo " + *priv + " | wg pubkey");
  if (!pub) return std::nullopt;
  return KeyPair{*priv, *pub};
}

// Base64 key -> the lower-case hex of the configuration text.
inline std::string Hex(const std::string& b64) {
  std::array<uint8_t, 32> k{};
  size_t n = 0;
  if (sodium_base642bin(k.data(), k.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      n != 32)
    return {};
  char h[65];
  sodium_bin2hex(h, sizeof h, k.data(), k.size());
  return h;
}

class WgGoServer {
 public:
  // Why the fixture cannot run here, or "" when it can.
  static std::string Unavailable() {
    if (auto why = dialer::nstest::Unavailable(); !why.empty()) return why;
    if (!dialer::nstest::Run("command -v wireguard-go")) return "wireguard-go is not installed";
    if (!dialer::nstest::Run("command -v wg")) return "wg (wireguard-tools) is not installed";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is unavailable";
    return {};
  }

  static std::unique_ptr<WgGoServer> Create(const std::string& tag) {
    std::unique_ptr<WgGoServer> s(new WgGoServer);
    s->client_ = Netns::Create(tag + "c");
    s->server_ = Netns::Create(tag + "s");
    auto keys = GenKey();
    if (!s->client_ || !s->server_ || !keys) return nullptr;
    s->keys_ = *keys;
    static std::atomic<int> seq{0};
    std::string id = std::to_string(::getpid() % 100000) + "x" + std::to_string(seq++);
    s->iface_ = "wgv" + id;
    std::string vc = "vwc" + id, vs = "vws" + id;
    if (!dialer::nstest::Run("ip link add " + vc + " netns " + s->client_->Name() + " type veth peer name " + vs +
                             " netns " + s->server_->Name()))
      return nullptr;
    if (!s->client_->Ip("addr add " + std::string(kClientVeth) + "/24 dev " + vc) ||
        !s->client_->Ip("link set " + vc + " up") ||
        !s->server_->Ip("addr add " + std::string(kServerVeth) + "/24 dev " + vs) ||
        !s->server_->Ip("link set " + vs + " up"))
      return nullptr;
    std::string pidFile = "/tmp/" + s->iface_ + ".pid";
    s->log_ = "/tmp/" + s->iface_ + ".log";
    if (!dialer::nstest::Run("{ ip netns exec " + s->server_->Name() +
                             " env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f " + s->iface_ + " >" +
                             s->log_ + " 2>&1 & echo $! >" + pidFile + "; }"))
      return nullptr;
    std::ifstream(pidFile) >> s->pid_;
    ::unlink(pidFile.c_str());
    // wireguard-go makes its interface and control socket shortly after it starts.
    for (int i = 0; i < 100 && !s->Wg("show " + s->iface_); ++i) ::usleep(50000);
    if (!s->server_->Ip("addr add " + std::string(kServerTunnel) + "/24 dev " + s->iface_) ||
        !s->server_->Ip("link set " + s->iface_ + " up"))
      return nullptr;
    return s;
  }

  ~WgGoServer() {
    if (pid_ > 0) {
      // It removes its control socket as it exits (its parent, the shell, is gone: nobody waits
      // for it here).
      ::kill(pid_, SIGTERM);
      std::string sock = "/var/run/wireguard/" + iface_ + ".sock";
      for (int i = 0; i < 40 && ::access(sock.c_str(), F_OK) == 0; ++i) ::usleep(50000);
    }
    if (!log_.empty()) ::unlink(log_.c_str());
  }

  const Netns& Client() const { return *client_; }
  const Netns& Server() const { return *server_; }
  const std::string& Iface() const { return iface_; }
  const KeyPair& Keys() const { return keys_; }

  // `wg <args>` inside the server namespace.
  bool Wg(const std::string& args) const {
    return dialer::nstest::Run("ip netns exec " + server_->Name() + " wg " + args);
  }
  // `wg setconf` with the server's private key and port followed by `peers` (wg-quick's [Peer]
  // sections without the interface keys).
  bool SetConf(const std::string& peers) const {
    std::string path = "/tmp/" + iface_ + ".conf";
    {
      std::ofstream f(path);
      f << "[Interface]\nPrivateKey = " << keys_.priv << "\nListenPort = " << kServerPort << "\n\n" << peers;
    }
    bool ok = Wg("setconf " + iface_ + " " + path);
    ::unlink(path.c_str());
    return ok;
  }
  // Runs a shell command inside the server namespace.
  bool Exec(const std::string& cmd) const {
    return dialer::nstest::Run("ip netns exec " + server_->Name() + " " + cmd);
  }

 private:
  WgGoServer() = default;
  std::unique_ptr<Netns> client_, server_;
  KeyPair keys_;
  std::string iface_, log_;
  pid_t pid_ = -1;
};

}  // namespace vantorel::wgtest
