#pragma once
// Interfaces of inbound listeners and of the context of one accepted stream connection.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "common/utils/uuid.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace vantorel::net {
class BufferedConn;
}

namespace vantorel::constant {

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual Result<void> Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts accepting and hands every connection and packet to the tunnel.
  virtual Result<void> Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The configured address before resolution.
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<NetAddr> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};
using MultiAddrListenerPtr = std::shared_ptr<MultiAddrListener>;

// The context of one accepted stream connection.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
  virtual const utils::UUID& ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

}  // namespace vantorel::constant
