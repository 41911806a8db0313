#pragma once
// The mieru outbound: checks the entry, builds the client's configuration, starts the client at
// the first use and lends it the engine's dialer, packet sockets and resolver.

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/base.h"
#include "protocol/mieru/client.h"

namespace vantorel::outbound {

struct MieruOption : BasicOption {
  std::string Name;
  std::string Server;
  // Port and PortRange are two ways to name the server's ports; 0 and empty stand for not given,
  // and omitempty then leaves them out.
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
};
VANTOREL_RECORD_DERIVED(
    MieruOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port,omitempty" json:"port,omitempty")")(
        PortRange, R"(proxy:"port-range,omitempty" json:"port-range,omitempty")")(
        Transport, R"(proxy:"transport" json:"transport")")(UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        UserName, R"(proxy:"username" json:"username")")(Password, R"(proxy:"password" json:"password")")(
        Multiplexing, R"(proxy:"multiplexing,omitempty" json:"multiplexing,omitempty")")(
        HandshakeMode, R"(proxy:"handshake-mode,omitempty" json:"handshake-mode,omitempty")")(
        TrafficPattern, R"(proxy:"traffic-pattern,omitempty" json:"traffic-pattern,omitempty")"))

namespace mieru = protocol::mieru;

Result<void> validateMieruOption(const MieruOption& option);
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);
// Gives the first and last port of the range as a pair, or an error.
Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view portRange);
mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& metadata);

class Mieru final : public Base {
 public:
  explicit Mieru(BaseOption base);
  ~Mieru() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The reference points into this object, so it must not be kept longer than the outbound.
  const MieruOption& Option() const { return option_; }
  Result<void> ensureClientIsRunning();

 private:
  // client_ is private and the constructor does not take it, so the factory needs friendship to
  // put it in.
  friend Result<std::shared_ptr<Mieru>> NewMieruWithClient(const MieruOption&, mieru::ClientPtr);
  MieruOption option_;
  mieru::ClientPtr client_;
  // A mutex member makes the class impossible to copy, which fits its being held by shared_ptr.
  std::mutex mu_;
};

// The outbound over a given client; NewMieru uses the client of this build.
Result<std::shared_ptr<Mieru>> NewMieruWithClient(const MieruOption& option, mieru::ClientPtr client);
Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace vantorel::outbound
