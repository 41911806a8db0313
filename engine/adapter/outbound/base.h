#pragma once
// What every outbound adapter shares: the outbound interface (the engine's adapter interface plus
// DialOptions and ResolveUDP), the common Base with its default answers, the dialing keys every
// proxy entry may carry (BasicOption), the connection wrappers that record the chain of adapters
// a connection went through, and the auto-close wrapper that closes an adapter once, when its
// last holder lets go.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/forward_conn.h"
#include "common/structure/record.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "constant/dns.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace vantorel::outbound {

// "no support"
const Error& ErrNoSupport();

// The adapter interface of this package.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  // The dial options that follow from the adapter's settings (a fresh list on every call).
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Gives a UDP destination without an IP the one IP this adapter wants.
  virtual Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The dialing keys of every proxy entry.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  std::string IPVersion;  // "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; else dual
  std::string DialerProxy;

  // Never read from a profile (not described to the decoder): set by the factory's option setters.
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;

  // The IP-version choice (any unknown text is dual).
  constant::DNSPrefer Prefer() const;
  // The dialer of the adapter: DialerForAPI, else a dialer through the proxy named by
  // dialer-proxy (the given options do not apply then), else the system dialer with `options`.
  constant::DialerPtr NewDialer(std::vector<dialer::Option> options) const;
};
VANTOREL_RECORD(BasicOption, (TFO, R"(proxy:"tfo,omitempty" json:"tfo,omitempty")")(
                                 MPTCP, R"(proxy:"mptcp,omitempty" json:"mptcp,omitempty")")(
                                 Interface, R"(proxy:"interface-name,omitempty" json:"interface-name,omitempty")")(
                                 RoutingMark, R"(proxy:"routing-mark,omitempty" json:"routing-mark,omitempty")")(
                                 IPVersion, R"(proxy:"ip-version,omitempty" json:"ip-version,omitempty")")(
                                 DialerProxy, R"(proxy:"dialer-proxy,omitempty" json:"dialer-proxy,omitempty")"))

// The values a Base is made from.
struct BaseOption {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
};

// The Base values of an adapter made from an entry with the dialing keys of `basic`.
BaseOption NewBaseOption(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType type,
                         bool udp);

// The common part of every adapter; read-only once the adapter's constructor has set the dialer.
class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  explicit Base(BaseOption opt);

  std::string Addr() const override { return addr_; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  // {"id": ..., "type": ...}
  Result<boost::json::object> MarshalJSON() const override;
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return tp_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  std::vector<dialer::Option> DialOptions() const override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;

  const std::string& ProviderName() const { return pdName_; }
  constant::DNSPrefer Prefer() const { return prefer_; }
  // The canonical text of the adapter's random id.
  std::string ID() const;
  // Used by the built-in PASS, whose id is all zero.
  void ClearID() { id_ = {}; }
  void SetDialer(constant::DialerPtr d) { dialer_ = std::move(d); }
  const constant::DialerPtr& GetDialer() const { return dialer_; }

 protected:
  // The dial of an adapter whose protocol runs over one connection to its server: that
  // connection through the dialer, the adapter's own layers over it (`wrap`, an adapter's
  // StreamConnContext) and the engine's connection around the result. The raw connection is
  // closed when a layer fails.
  template <class A>
  Task<Result<constant::ConnPtr>> DialStream(const Context& ctx, const constant::Metadata& metadata,
                                             Task<Result<net::ConnPtr>> (A::*wrap)(const Context&, net::ConnPtr,
                                                                                   const constant::Metadata&));

  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pdName_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mpTcp_;
  std::string iface_;
  int rmark_;
  constant::DNSPrefer prefer_;
  constant::DialerPtr dialer_;
  std::array<uint8_t, 16> id_{};
};

// One IP of host by the IP-version choice: IPv4 or IPv6 only, IPv6 first, or (dual and
// ipv4-prefer) IPv4 when the host has one. The resolver's error is returned unchanged.
Task<Result<IPAddr>> ResolveIPWithPrefer(const Context& ctx, std::string host, constant::DNSPrefer prefer,
                                         resolver::ResolverPtr r);
// The UDP endpoint of a server "host:port", resolved by the proxy-server resolver (IP4P applied).
Task<Result<AddrPort>> ResolveUDPAddr(const Context& ctx, std::string address, constant::DNSPrefer prefer);

// The resolver Direct uses for host names: the facade's direct resolver, else its default resolver
// (and from there the system resolver).
resolver::ResolverPtr DirectHostResolver();

// Binds a handshake on conn to ctx: while the guard lives, ctx ending closes conn (so a blocked
// read or write fails). Finish() disarms it and gives ctx's error when ctx ended, which then
// replaces the handshake's own.
class HandshakeGuard {
 public:
  HandshakeGuard(const Context& ctx, net::ConnPtr conn);
  std::optional<Error> Finish();

 private:
  Context ctx_;
  CancelRegistration reg_;
};

// Something a connection can be asked to keep alive.
class AddRef {
 public:
  virtual ~AddRef() = default;
  virtual void AddReference(std::shared_ptr<void> ref) = 0;
};

// The chain-recording stream wrapper every adapter returns.
class Conn final : public net::ForwardConn<constant::Conn>, public AddRef {
 public:
  Conn(net::ConnPtr c, const constant::ProxyAdapter& adapter);

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& adapter) override;
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override;
  void AddReference(std::shared_ptr<void> ref) override;

 private:
  constant::Chain chain_;
  constant::Chain pdChain_;
  std::string adapterAddr_;
};

// The chain-recording packet wrapper every adapter returns. Its local address is unique per
// connection (network: the adapter's name, text: a random id), even when sockets are shared.
class PacketConn final : public constant::PacketConn, public AddRef {
 public:
  PacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& adapter);

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override { return pc_->WriteTo(b, to); }
  Task<Result<net::Packet>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override {
    return pc_->WritePacket(std::move(b), to);
  }
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override;
  Result<void> SetDeadline(net::TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  int NativeHandle() const override { return pc_->NativeHandle(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

  void AppendToChains(const constant::ProxyAdapter& adapter) override;
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;
  void AddReference(std::shared_ptr<void> ref) override;

 private:
  net::PacketConnPtr pc_;
  constant::Chain chain_;
  constant::Chain pdChain_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  ProxyAdapterPtr adapter_;
};

// Wraps a stream an adapter opened (adding read deadlines to streams without a socket).
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& adapter);
// Wraps a packet connection an adapter opened.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& adapter);

template <class A>
Task<Result<constant::ConnPtr>> Base::DialStream(const Context& ctx, const constant::Metadata& metadata,
                                                 Task<Result<net::ConnPtr>> (A::*wrap)(const Context&, net::ConnPtr,
                                                                                       const constant::Metadata&)) {
  std::string network = "tcp";
  auto c = co_await dialer_->DialContext(ctx, network, addr_);
  if (!c) co_return Fail(Errorf("%s connect error: %w", addr_, c.error()));
  net::ConnPtr raw = std::move(*c);
  auto s = co_await (static_cast<A*>(this)->*wrap)(ctx, raw, metadata);
  if (!s) {
    (void)raw->Close();
    co_return Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

// Shares one adapter between everything that holds it; the wrapped adapter is closed once, by the
// first Close or, failing that, when the last holder (open connections included) lets go.
class AutoCloseProxyAdapter final : public ProxyAdapter, public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  ~AutoCloseProxyAdapter() override;

  std::string Addr() const override { return adapter_->Addr(); }
  Result<void> Close() override;
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Result<boost::json::object> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override {
    return adapter_->ResolveUDP(ctx, metadata);
  }

  const ProxyAdapterPtr& Inner() const { return adapter_; }

 private:
  ProxyAdapterPtr adapter_;
  std::once_flag closeOnce_;
  std::optional<Error> closeErr_;
};

}  // namespace vantorel::outbound
