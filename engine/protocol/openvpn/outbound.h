#pragma once
// The OpenVPN outbound: one session of the engine's OpenVPN client at a time, with a stack device
// over the pushed tunnel addresses. Nothing connects at construction; the first connection does
// the handshake under a one-slot lock, two pumps move packets between the stack and the client,
// and when the tunnel ends the next connection connects anew.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/asio.h"
#include "dns/resolver.h"
#include "netstack/device.h"
#include "protocol/openvpn/client.h"

namespace vantorel::outbound {

struct OpenVPNOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  int MTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
};
VANTOREL_RECORD_DERIVED(
    OpenVPNOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port" json:"port")")(Proto, R"(proxy:"proto,omitempty" json:"proto,omitempty")")(
        Dev, R"(proxy:"dev,omitempty" json:"dev,omitempty")")(Cipher,
                                                              R"(proxy:"cipher,omitempty" json:"cipher,omitempty")")(
        Auth, R"(proxy:"auth,omitempty" json:"auth,omitempty")")(CA, R"(proxy:"ca" json:"ca")")(
        Cert, R"(proxy:"cert,omitempty" json:"cert,omitempty")")(Key, R"(proxy:"key,omitempty" json:"key,omitempty")")(
        TLSCrypt, R"(proxy:"tls-crypt,omitempty" json:"tls-crypt,omitempty")")(
        Username, R"(proxy:"username,omitempty" json:"username,omitempty")")(
        Password, R"(proxy:"password,omitempty" json:"password,omitempty")")(
        MTU, R"(proxy:"mtu,omitempty" json:"mtu,omitempty")")(UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty" json:"remote-dns-resolve,omitempty")")(
        Dns, R"(proxy:"dns,omitempty" json:"dns,omitempty")"))

class OpenVPN final : public Base {
 public:
  explicit OpenVPN(BaseOption base);
  ~OpenVPN() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const openvpn::ClientConfig& Config() const { return config_; }
  // The running session's stack device, or null.
  std::shared_ptr<netstack::Device> StackDevice() const;
  // Handshakes done so far (tests).
  int Handshakes() const { return handshakes_.load(); }
  // Starts the two pumps of a session (run does after a handshake; public for tests).
  void startPacketLoops(std::shared_ptr<openvpn::Client> client, std::shared_ptr<netstack::Device> dev);

 private:
  using Slot = asio::experimental::concurrent_channel<void(error_code, int)>;
  struct Running {
    std::shared_ptr<netstack::Device> dev;
    resolver::ResolverPtr resolver;
  };
  Task<Result<Running>> run(const Context& c);
  Task<Result<void>> lockRun(const Context& c);
  void unlockRun();
  Error contextErr(const Context& c, const Error& fallback) const;
  Task<Result<openvpn::PacketIOPtr>> openPacketIO(const Context& ctx);
  // The two pumps between the stack device and the client, on the client's link executor (no
  // hop between threads per packet). They hold the outbound weakly, as they may first run after
  // its last owner let go; its destruction closes the device and the client, which ends them.
  static Task<void> stackToServer(std::weak_ptr<OpenVPN> self, Context ctx, std::shared_ptr<openvpn::Client> client,
                                  std::shared_ptr<netstack::Device> dev, std::shared_ptr<std::function<void()>> stop);
  static Task<void> serverToStack(std::weak_ptr<OpenVPN> self, Context ctx, std::shared_ptr<openvpn::Client> client,
                                  std::shared_ptr<netstack::Device> dev, std::shared_ptr<std::function<void()>> stop);
  // Spawned on another executor: handed the outbound when made, as it may first run after the stop
  // that spawned it let go.
  Task<void> clearSession(std::shared_ptr<OpenVPN> self, std::shared_ptr<openvpn::Client> client);
  Task<Result<void>> resolveUDP(const Context& ctx, constant::Metadata& metadata, const resolver::ResolverPtr& r);

  OpenVPNOption option_;
  openvpn::ClientConfig config_;
  std::vector<dns::NameServer> dns_;
  Context runCtx_;
  CancelFunc runCancel_;
  std::unique_ptr<Slot> runLock_;
  mutable std::mutex mu_;  // the fields below, read by dials without the slot
  std::shared_ptr<openvpn::Client> client_;
  std::shared_ptr<netstack::Device> tunDevice_;
  resolver::ResolverPtr resolver_;
  bool running_ = false;
  std::atomic<int> handshakes_{0};

  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option);

}  // namespace vantorel::outbound
