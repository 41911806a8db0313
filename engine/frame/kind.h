#pragma once
// The parts every named listener (`listeners:` entry) shares, and the wrapper that makes a
// protocol server a named listener: Listen starts the kind's server with the listener's three
// additions and keeps it. Constructors open nothing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/netip.h"
#include "common/utils/ranges.h"
#include "constant/listener.h"
#include "frame/options.h"
#include "inbound/addition.h"

namespace vantorel::frame {

using Additions = vantorel::inbound::Additions;

// The parts every named listener shares.
class Base {
 public:
  // Fills an empty `listen` with "0.0.0.0" in the record, parses it (an IP literal) and the port
  // list (ports above 65535 are refused, not cut).
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  // One "ip:port" per port, joined with ","; port 0 when no port is given.
  std::string RawAddress() const;
  std::vector<std::string> RawAddresses() const;
  // In-name, special rules and special proxy.
  Additions GetAdditions() const;
  const utils::IntRanges<uint16_t>& Ports() const { return ports_; }

 private:
  std::string name_;
  std::string specialRules_;
  std::string specialProxy_;
  IPAddr listenAddr_;
  utils::IntRanges<uint16_t> ports_;
};

// The port list syntax of `port`, refusing numbers above 65535.
Result<utils::IntRanges<uint16_t>> ParsePorts(std::string_view text);

// What a kind's server gives the wrapper.
using ServerStarter = std::function<Result<constant::MultiAddrListenerPtr>(constant::TunnelPtr, Additions)>;

// The wrapper of a protocol-server kind: Listen runs `start` (none: "<kind> server: not built
// yet"), keeps the server, and logs "<label>[<name>] <role> listening at: <addresses>".
Result<constant::InboundListenerPtr> NewServerKind(std::shared_ptr<const constant::InboundConfig> option, Base base,
                                                   std::string label, std::string kind, ServerStarter start,
                                                   std::string role = "proxy");

}  // namespace vantorel::frame
