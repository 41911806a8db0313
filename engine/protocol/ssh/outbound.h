#pragma once
// The SSH outbound: TCP connections ride as "direct-tcpip" channels of one shared SSH connection
// per adapter, made on the first dial and made again by the first dial after it ended.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/net/dial_mutex.h"
#include "common/net/waiters.h"

namespace vantorel::outbound {

struct SshOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
};
VANTOREL_RECORD_DERIVED(
    SshOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(Port,
                                                                                     R"(proxy:"port" json:"port")")(
        UserName, R"(proxy:"username" json:"username")")(Password,
                                                         R"(proxy:"password,omitempty" json:"password,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        PrivateKeyPassphrase, R"(proxy:"private-key-passphrase,omitempty" json:"private-key-passphrase,omitempty")")(
        HostKey, R"(proxy:"host-key,omitempty" json:"host-key,omitempty")")(
        HostKeyAlgorithms, R"(proxy:"host-key-algorithms,omitempty" json:"host-key-algorithms,omitempty")"))

namespace ssh {
class Session;

// What a handshake needs, fixed at construction.
struct ClientConfig {
  std::string user;
  std::string privateKey;  // key text; empty: no public-key authentication
  std::string passphrase;
  std::string password;               // empty: no password authentication
  std::vector<std::string> hostKeys;  // wire encodings of the pinned keys; empty: known-hosts file
  std::string hostKeyAlgorithms;      // comma-separated; empty: the library's list
  std::string banner;
  std::string host;  // the server as the known-hosts file names it
  int port = 0;
};

// "SSH-2.0-OpenSSH_7.d" (d in 0..9) or "SSH-2.0-OpenSSH_8.d" (d in 0..8), each family with
// probability 1/2.
std::string RandomClientVersion();

// The wire encoding of the key of one authorized-keys line ("type base64 [comment]").
Result<std::string> ParseAuthorizedKey(std::string_view line);

// The known-hosts file of the user: $HOME/.ssh/known_hosts.
std::string KnownHostsPath();
}  // namespace ssh

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, ssh::ClientConfig config);
  ~Ssh() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const ssh::ClientConfig& Config() const { return config_; }

 private:
  Task<Result<std::shared_ptr<ssh::Session>>> connect(const Context& ctx, std::string addr);

  SshOption option_;
  ssh::ClientConfig config_;
  // Serialises connecting and closing; held across the dial and the handshake.
  net::DialMutex cMutex_;
  std::mutex clientMu_;  // guards client_ for the waiting task and Close
  std::shared_ptr<ssh::Session> client_;
};

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace vantorel::outbound
