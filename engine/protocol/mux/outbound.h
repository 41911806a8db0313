/*
 * Wraps a proxy adapter so that dialing goes through a mux client, while name, address, options
 * and UDP resolution are answered by the adapter inside. The onlyTcp flag settles the UDP side,
 * and the capability queries must read it the same way as the packet path does. The option structs
 * hold the decoded configuration, with records tying their fields to keys.
 */
#pragma once
// The multiplex wrapper: an adapter whose TCP connections (and UDP, unless only-tcp) become
// streams of sessions that run over a few connections made through the wrapped adapter.

#include <memory>

#include "adapter/outbound/base.h"
#include "common/structure/record.h"
#include "transport/mux/client.h"

namespace vantorel::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
VANTOREL_RECORD(BrutalOption,
                (Enabled, R"(proxy:"enabled,omitempty")")(Up, R"(proxy:"up,omitempty")")(Down,
                                                                                         R"(proxy:"down,omitempty")"))

struct SingMuxOption {
  // Checked by the registration before it calls NewSingMux, which does not look at it.
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
};
// A new option needs an entry here as well as a field: the registration both decodes the map and
// lists the keys through this record, so "max-connections" lands in MaxConnections.
VANTOREL_RECORD(SingMuxOption,
                (Enabled, R"(proxy:"enabled,omitempty")")(Protocol, R"(proxy:"protocol,omitempty")")(
                    MaxConnections, R"(proxy:"max-connections,omitempty")")(
                    MinStreams, R"(proxy:"min-streams,omitempty")")(MaxStreams, R"(proxy:"max-streams,omitempty")")(
                    Padding, R"(proxy:"padding,omitempty")")(Statistic, R"(proxy:"statistic,omitempty")")(
                    OnlyTcp, R"(proxy:"only-tcp,omitempty")")(BrutalOpts, R"(proxy:"brutal-opts,omitempty")"))

class SingMux final : public ProxyAdapter, public std::enable_shared_from_this<SingMux> {
 public:
  SingMux(ProxyAdapterPtr adapter, std::shared_ptr<mux::Client> client, bool onlyTcp)
      : adapter_(std::move(adapter)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  // With onlyTcp the packets go to the wrapped adapter, so its answer counts. Otherwise they
  // travel through the mux client, and UDP is offered even if the adapter has none.
  bool SupportUDP() const override { return onlyTcp_ ? adapter_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? adapter_->SupportUOT() : true; }
  // Sets SMUX on a local copy of the adapter's info, whichever mux protocol was configured.
  constant::ProxyInfo ProxyInfo() const override {
    auto i = adapter_->ProxyInfo();
    i.SMUX = true;
    return i;
  }
  Result<void> Close() override;

  // From here the wrapped adapter answers, so the wrapper appears under its name, type and
  // address.
  std::string Addr() const override { return adapter_->Addr(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Result<boost::json::object> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& m) override {
    return adapter_->ResolveUDP(ctx, m);
  }

  const std::shared_ptr<mux::Client>& Client() const { return client_; }

 private:
  // Keeps the wrapped adapter alive; the dial callback inside client_ holds it only weakly.
  ProxyAdapterPtr adapter_;
  std::shared_ptr<mux::Client> client_;
  bool onlyTcp_;
};

// "unknown protocol: " for a protocol text other than smux, yamux, h2mux or empty.
Result<std::shared_ptr<SingMux>> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr adapter);

}  // namespace vantorel::outbound
