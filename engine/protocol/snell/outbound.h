#pragma once
// The Snell outbound: every connection is a Snell stream (version 1 to 4, optionally behind
// simple-obfs) with one request header; version 2, and version 4 with reuse, take streams from a
// pool and return them after the request. UDP (versions 3 and 4) runs over one stream.

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "common/structure/value.h"
#include "protocol/shadowsocks/outbound.h"
#include "protocol/snell/snell.h"

namespace vantorel::outbound {

struct SnellOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  structure::ValueMap ObfsOpts;
};
VANTOREL_RECORD_DERIVED(SnellOption, (BasicOption),
                        (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
                            Port, R"(proxy:"port" json:"port")")(Psk, R"(proxy:"psk" json:"psk")")(
                            UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
                            Version, R"(proxy:"version,omitempty" json:"version,omitempty")")(
                            Reuse, R"(proxy:"reuse,omitempty" json:"reuse,omitempty")")(
                            ObfsOpts, R"(proxy:"obfs-opts,omitempty" json:"obfs-opts,omitempty")"))

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, SimpleObfsOption obfs, int version, bool reuse);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }

  // Obfuscation, the stream layer and the request header over an open server connection.
  Task<Result<net::ConnPtr>> StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                               const constant::Metadata& metadata);

 private:
  friend Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);
  snell::SnellPtr newStream(net::ConnPtr conn) const;
  Task<Result<void>> writeHeader(const Context& ctx, net::ConnPtr stream, const constant::Metadata& metadata);

  SnellOption option_;
  std::vector<std::byte> psk_;
  SimpleObfsOption obfs_;
  int version_;
  bool reuse_;
  std::optional<snell::Pool> pool_;
};

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace vantorel::outbound
