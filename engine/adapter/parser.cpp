#include "adapter/parser.h"

#include <map>
#include <mutex>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/gost_relay.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/singmux.h"
#include "adapter/outbound/socks5.h"
#include "adapter/proxy.h"

namespace vantorel::adapter {

const Error& ErrMissingType() {
  static const Error& e = *new Error(Error::New("missing type"));
  return e;
}
const Error& ErrTypeNotBuilt() {
  static const Error& e = *new Error(Error::New("proxy type not built yet"));
  return e;
}

namespace {

using outbound::SingMuxOption;

template <class Option, class F>
ProxyConstructor make(F build) {
  return [build](const structure::Decoder& d, const structure::ValueMap& m,
                 const outbound::BasicOption& basic) -> Result<outbound::ProxyAdapterPtr> {
    Option opt;
    static_cast<outbound::BasicOption&>(opt) = basic;
    if (auto r = d.Decode(m, &opt); !r) return Fail(r.error());
    return build(opt);
  };
}

ProxyConstructor notBuilt(std::string type) {
  return [type](const structure::Decoder&, const structure::ValueMap&,
                const outbound::BasicOption&) -> Result<outbound::ProxyAdapterPtr> {
    return Fail(Errorf("%w: %s", ErrTypeNotBuilt(), type));
  };
}

struct Registry {
  std::mutex mu;
  std::map<std::string, ProxyConstructor, std::less<>> kinds;
  SingMuxWrapper mux;

  Registry() {
    kinds["socks5"] = make<outbound::Socks5Option>([](const outbound::Socks5Option& o) -> Result<outbound::ProxyAdapterPtr> {
      auto a = outbound::NewSocks5(o);
      if (!a) return Fail(a.error());
      return outbound::ProxyAdapterPtr(*a);
    });
    kinds["http"] = make<outbound::HttpOption>([](const outbound::HttpOption& o) -> Result<outbound::ProxyAdapterPtr> {
      auto a = outbound::NewHttp(o);
      if (!a) return Fail(a.error());
      return outbound::ProxyAdapterPtr(*a);
    });
    kinds["ss"] = make<outbound::ShadowSocksOption>([](const outbound::ShadowSocksOption& o) -> Result<outbound::ProxyAdapterPtr> {
      auto a = outbound::NewShadowSocks(o);
      if (!a) return Fail(a.error());
      return outbound::ProxyAdapterPtr(*a);
    });
    kinds["gost-relay"] = make<outbound::GostRelayOption>([](const outbound::GostRelayOption& o) -> Result<outbound::ProxyAdapterPtr> {
      auto a = outbound::NewGostRelay(o);
      if (!a) return Fail(a.error());
      return outbound::ProxyAdapterPtr(*a);
    });
    kinds["direct"] = make<outbound::DirectOption>([](const outbound::DirectOption& o) -> Result<outbound::ProxyAdapterPtr> {
      return outbound::ProxyAdapterPtr(outbound::NewDirectWithOption(o));
    });
    kinds["dns"] = make<outbound::DnsOption>([](const outbound::DnsOption& o) -> Result<outbound::ProxyAdapterPtr> {
      return outbound::ProxyAdapterPtr(outbound::NewDnsWithOption(o));
    });
    kinds["reject"] = make<outbound::RejectOption>([](const outbound::RejectOption& o) -> Result<outbound::ProxyAdapterPtr> {
      return outbound::ProxyAdapterPtr(outbound::NewRejectWithOption(o));
    });
    for (const char* t : {"ssr", "snell", "vmess", "vless", "trojan", "hysteria", "hysteria2", "tuic", "masque",
                          "wireguard", "openvpn", "tailscale", "ssh", "mieru", "anytls", "trusttunnel", "sudoku"}) {
      kinds[t] = notBuilt(t);
    }
    mux = [](outbound::ProxyAdapterPtr adapter, const structure::Decoder& decoder,
             const structure::ValueMap& m) -> Result<outbound::ProxyAdapterPtr> {
      SingMuxOption so;
      if (auto r = decoder.Decode(m, &so); !r) return Fail(r.error());
      auto a = outbound::NewSingMux(so, std::move(adapter));
      if (!a) return Fail(a.error());
      return outbound::ProxyAdapterPtr(*a);
    };
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ProxyOptionSetter WithTunnelForAPI(constant::TunnelPtr tunnel) {
  return [tunnel = std::move(tunnel)](ProxyOption& o) { o.TunnelForAPI = tunnel; };
}
ProxyOptionSetter WithProviderName(std::string name) {
  return [name = std::move(name)](ProxyOption& o) { o.ProviderName = name; };
}

void RegisterProxyType(std::string type, ProxyConstructor constructor) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.kinds[std::move(type)] = std::move(constructor);
}

void SetSingMuxWrapper(SingMuxWrapper wrapper) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.mux = std::move(wrapper);
}

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d(
      {.tagName = "proxy", .weaklyTyped = true, .keyRewriter = &structure::UnderscoreToHyphen});
  return d;
}

Result<constant::ProxyPtr> ParseProxy(const structure::ValueMap& mapping,
                                      const std::vector<ProxyOptionSetter>& options) {
  const auto& decoder = ProxyDecoder();
  const structure::Value* typeValue = mapping.Find("type");
  const std::string* type = typeValue ? typeValue->If<std::string>() : nullptr;
  if (!type) return Fail(ErrMissingType());

  ProxyOption po;
  for (const auto& set : options) set(po);
  outbound::BasicOption basic;
  basic.DialerForAPI = po.DialerForAPI;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  ProxyConstructor build;
  SingMuxWrapper mux;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.kinds.find(*type);
    if (it == r.kinds.end()) return Fail(Errorf("unsupport proxy type: %s", *type));
    build = it->second;
    mux = r.mux;
  }
  auto adapter = build(decoder, mapping, basic);
  if (!adapter) return Fail(adapter.error());
  outbound::ProxyAdapterPtr a = std::move(*adapter);

  if (const structure::Value* smux = mapping.Find("smux")) {
    if (const auto* m = smux->If<structure::ValueMap>()) {
      SingMuxOption so;
      if (auto r = decoder.Decode(*m, &so); !r) return Fail(r.error());
      if (so.Enabled) {
        if (!mux) return Fail(Errorf("%w: smux", ErrTypeNotBuilt()));
        auto wrapped = mux(a, decoder, *m);
        if (!wrapped) return Fail(wrapped.error());
        a = std::move(*wrapped);
      }
    }
  }

  auto autoClose = std::make_shared<outbound::AutoCloseProxyAdapter>(std::move(a));
  return constant::ProxyPtr(NewProxy(std::move(autoClose)));
}

}  // namespace vantorel::adapter
