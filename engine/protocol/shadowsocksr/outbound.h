#pragma once
// The ShadowsocksR outbound: each TCP connection stacks the obfs plug-in (next to the wire), the
// legacy stream cipher and the protocol plug-in (next to the data), and starts with the target's
// SOCKS address; UDP flows use the cipher's and the protocol's datagram forms, no obfs.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/shadowsocksr/obfs/obfs.h"
#include "protocol/shadowsocksr/protocol/protocol.h"

namespace vantorel::outbound {

struct ShadowSocksROption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
};
// obfs and protocol may be absent in the entry: the empty name then fails the plug-in look-up.
VANTOREL_RECORD_DERIVED(ShadowSocksROption, (BasicOption),
                        (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
                            Port, R"(proxy:"port" json:"port")")(Password, R"(proxy:"password" json:"password")")(
                            Cipher, R"(proxy:"cipher" json:"cipher")")(Obfs, R"(proxy:"obfs,omitempty" json:"obfs")")(
                            ObfsParam, R"(proxy:"obfs-param,omitempty" json:"obfs-param,omitempty")")(
                            Protocol, R"(proxy:"protocol,omitempty" json:"protocol")")(
                            ProtocolParam, R"(proxy:"protocol-param,omitempty" json:"protocol-param,omitempty")")(
                            UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")"))

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, shadowsocks::core::CipherPtr cipher, ssr::obfs::ObfsPtr obfs,
               ssr::protocol::ProtocolPtr protocol);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  // The SSR layers over an open connection to the server, with the target address written.
  Task<Result<net::ConnPtr>> StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                               const constant::Metadata& metadata);

 private:
  ShadowSocksROption option_;
  shadowsocks::core::CipherPtr cipher_;
  ssr::obfs::ObfsPtr obfs_;
  ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);
// The same with the plug-ins' randomness and clock replaced (tests).
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksRWith(const ShadowSocksROption& option,
                                                          const ssr::tools::Entropy* rand);

}  // namespace vantorel::outbound
