#pragma once
// What listeners hand the tunnel (stream connections and UDP packets), and the interfaces of the
// tunnel's UDP path: packets with their flow key, reply paths, per-flow senders and the flow table.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "common/task.h"
#include "constant/fwd.h"
#include "constant/metadata.h"

namespace vantorel::constant {

// Sends a reply to a client. (The single operation is named WriteBack, so the interface is not.)
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  // Sends b to the client; `from` is the apparent source of the reply (some listeners ignore it).
  virtual Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBacker>;

// A reply path whose target can be replaced while replies flow.
class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// One received UDP packet; implemented by every UDP-capable listener.
class UDPPacket : public WriteBacker {
 public:
  // The payload; valid until Drop.
  virtual std::span<const std::byte> Data() const = 0;
  // Releases the payload buffer; called exactly once when the packet is finished.
  virtual void Drop() = 0;
  // The client's address; its text is the flow key.
  virtual NetAddr LocalAddr() const = 0;
  // How long the flow this packet opens may stay idle before the tunnel ends it, when the
  // listener sets a time of its own (shorter times win over the tunnel's); zero: none.
  virtual Clock::duration IdleTimeout() const { return {}; }
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Optional capability of a packet: the address of the listener that received it.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual NetAddr InAddr() const = 0;
};

// A packet with its metadata and flow key.
class PacketAdapter : public UDPPacket {
 public:
  virtual const std::string& Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Keeps the packet and the metadata; the key is the text of the packet's LocalAddr, taken once
// now. Data, Drop, LocalAddr and WriteBack go to the packet.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// Per-flow queue and worker of the tunnel's UDP path.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers where a packet's destination was sent (original: the packet's own metadata,
  // metadata: the dialled one), to show replies as coming from the original destination.
  virtual void AddMapping(const Metadata& original, const Metadata& metadata) = 0;
  // Stops the flow and drops queued packets.
  virtual void Close() = 0;
  // Sniffs the flow's first packets into metadata; the plain sender does nothing.
  virtual Task<Result<void>> DoSniff(Metadata& metadata) = 0;
  // Forwards queued packets through pc until closed, pointing wb at each packet's reply path.
  virtual Task<void> Process(PacketConnPtr pc, WriteBackProxyPtr wb) = 0;
  // The address a reply from `from` is shown as coming from.
  virtual IPAddr RestoreReadFrom(const IPAddr& from) = 0;
  // Queues a packet without waiting; drops it when the queue is full or the flow closed.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// A lock for transparent-proxy local sockets of a flow.
struct LocalConnCond;  // constant/local_conn_cond.h

// The UDP flow table: flow key to the flow's sender and its local sockets.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& key, const std::string& lAddr, net::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& key, const std::string& lAddr) = 0;
  virtual void DeleteLockForLocalConn(const std::string& key, const std::string& lAddr) = 0;
  // Null when absent.
  virtual net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& lAddr) = 0;
  // The flow's sender, made by maker exactly once per key; second: the entry existed.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  virtual std::pair<std::shared_ptr<LocalConnCond>, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                                      const std::string& lAddr) = 0;
  // Visits the flow's local sockets until fn returns false.
  virtual void RangeForLocalConn(const std::string& key,
                                 const std::function<bool(const std::string&, const net::PacketConnPtr&)>& fn) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// The tunnel as listeners see it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Runs the connection's whole way through the engine; the tunnel owns and closes it.
  virtual Task<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) = 0;
  // Takes one packet; never blocks (a full queue drops the packet).
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual NatTablePtr NatTable() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace vantorel::constant
