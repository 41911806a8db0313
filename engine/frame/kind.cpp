#include "frame/kind.h"

#include "common/log/log.h"

namespace vantorel::frame {

namespace {

Result<uint16_t> readPort(std::string_view s) {
  auto v = utils::detail::ParseUint64(s);
  if (!v) return Fail(v.error());
  if (*v > 65535) return Fail(Error::New("port out of range"));
  return static_cast<uint16_t>(*v);
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

class ServerKind final : public constant::InboundListener {
 public:
  ServerKind(std::shared_ptr<const constant::InboundConfig> option, Base base, std::string label, std::string kind,
             ServerStarter start, std::string role)
      : option_(std::move(option)),
        base_(std::move(base)),
        label_(std::move(label)),
        kind_(std::move(kind)),
        role_(std::move(role)),
        start_(std::move(start)) {}

  constant::InboundConfigPtr Config() const override { return option_; }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::string Address() const override {
    if (!server_) return {};
    std::string out;
    for (const auto& a : server_->AddrList()) {
      if (!out.empty()) out += ',';
      out += a.String();
    }
    return out;
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    if (!start_) return Fail(Errorf("%s server: not built yet", kind_));
    auto s = start_(std::move(tunnel), base_.GetAdditions());
    if (!s) return Fail(s.error());
    server_ = std::move(*s);
    log::Infoln("%s[%s] %s listening at: %s", label_, Name(), role_, Address());
    return {};
  }
  Result<void> Close() override {
    if (!server_) return {};
    return server_->Close();
  }

 private:
  std::shared_ptr<const constant::InboundConfig> option_;
  Base base_;
  std::string label_;
  std::string kind_;
  std::string role_;
  ServerStarter start_;
  constant::MultiAddrListenerPtr server_;
};

}  // namespace

RealityServerConfig RealityServerConfigOf(const std::optional<RealityConfig>& r) {
  RealityServerConfig out;
  if (!r) return out;
  out.Dest = r->Dest;
  out.PrivateKey = r->PrivateKey;
  out.ShortID = r->ShortID;
  out.ServerNames = r->ServerNames;
  out.MaxTimeDifference = r->MaxTimeDifference;
  out.Proxy = r->Proxy;
  if (r->LimitFallbackUpload) {
    out.LimitFallbackUpload = {r->LimitFallbackUpload->AfterBytes, r->LimitFallbackUpload->BytesPerSec,
                               r->LimitFallbackUpload->BurstBytesPerSec};
  }
  if (r->LimitFallbackDownload) {
    out.LimitFallbackDownload = {r->LimitFallbackDownload->AfterBytes, r->LimitFallbackDownload->BytesPerSec,
                                 r->LimitFallbackDownload->BurstBytesPerSec};
  }
  return out;
}

MuxServerOption MuxServerOptionOf(const MuxOptionRecord& m) {
  return {m.Padding, {m.Brutal.Enabled, m.Brutal.Up, m.Brutal.Down}};
}

Result<utils::IntRanges<uint16_t>> ParsePorts(std::string_view text) {
  return utils::detail::newIntRanges<uint16_t>(text, &readPort);
}

Result<Base> Base::New(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = IPAddr::Parse(option.Listen);
  if (!ip) return Fail(Errorf("ParseAddr(\"%s\"): unable to parse IP", option.Listen));
  auto ports = ParsePorts(option.Port);
  if (!ports) return Fail(ports.error());
  Base b;
  b.name_ = option.NameStr;
  b.specialRules_ = option.SpecialRules;
  b.specialProxy_ = option.SpecialProxy;
  b.listenAddr_ = *ip;
  b.ports_ = std::move(*ports);
  return b;
}

std::vector<std::string> Base::RawAddresses() const {
  std::string host = listenAddr_.String();
  auto join = [&](uint16_t port) { return JoinHostPort(host, std::to_string(port)); };
  std::vector<std::string> out;
  if (ports_.empty()) {
    out.push_back(join(0));
    return out;
  }
  ports_.Range([&](uint16_t p) {
    out.push_back(join(p));
    return true;
  });
  return out;
}

std::string Base::RawAddress() const { return joinComma(RawAddresses()); }

Additions Base::GetAdditions() const {
  return {inbound::WithInName(name_), inbound::WithSpecialRules(specialRules_),
          inbound::WithSpecialProxy(specialProxy_)};
}

Result<constant::InboundListenerPtr> NewServerKind(std::shared_ptr<const constant::InboundConfig> option, Base base,
                                                   std::string label, std::string kind, ServerStarter start,
                                                   std::string role) {
  return constant::InboundListenerPtr(std::make_shared<ServerKind>(std::move(option), std::move(base), std::move(label),
                                                                   std::move(kind), std::move(start), std::move(role)));
}

}  // namespace vantorel::frame
