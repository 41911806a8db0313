#include "protocol/vless/xhttp.h"

#include "component/tls/handshake.h"
#include "transport/quic/dial.h"

namespace vantorel::outbound {
namespace {

// HKeepAlivePeriod is not carried over here: callers hand it to the transport maker separately.
std::shared_ptr<xhttp::ReuseConfig> reuseOf(const XHTTPReuseSettings& r) {
  return std::make_shared<xhttp::ReuseConfig>(xhttp::ReuseConfig{
      .MaxConcurrency = r.MaxConcurrency,
      .MaxConnections = r.MaxConnections,
      .CMaxReuseTimes = r.CMaxReuseTimes,
      .HMaxRequestTimes = r.HMaxRequestTimes,
      .HMaxReusableSecs = r.HMaxReusableSecs,
  });
}

// Empty counts as unset, so a host that is present but empty also falls through to the server name
// and then the server.
std::string hostOr(const std::string& host, const V2RayTLS& t, const std::string& server) {
  if (!host.empty()) return host;
  return t.ServerName.empty() ? server : t.ServerName;
}

}  // namespace

// Leaves ReuseConfig and DownloadConfig unset; NewXHTTPClient fills them in.
xhttp::Config XHTTPConfigOf(const XHTTPOptions& o, const V2RayTLS& t, const std::string& server) {
  xhttp::Config c;
  c.Host = hostOr(o.Host, t, server);
  c.Path = o.Path;
  c.Mode = o.Mode;
  c.Headers = o.Headers;
  c.NoGRPCHeader = o.NoGRPCHeader;
  c.XPaddingBytes = o.XPaddingBytes;
  c.XPaddingObfsMode = o.XPaddingObfsMode;
  c.XPaddingKey = o.XPaddingKey;
  c.XPaddingHeader = o.XPaddingHeader;
  c.XPaddingPlacement = o.XPaddingPlacement;
  c.XPaddingMethod = o.XPaddingMethod;
  c.UplinkHTTPMethod = o.UplinkHTTPMethod;
  c.SessionPlacement = o.SessionPlacement;
  c.SessionKey = o.SessionKey;
  c.SeqPlacement = o.SeqPlacement;
  c.SeqKey = o.SeqKey;
  c.UplinkDataPlacement = o.UplinkDataPlacement;
  c.UplinkDataKey = o.UplinkDataKey;
  c.UplinkChunkSize = o.UplinkChunkSize;
  c.ScMaxEachPostBytes = o.ScMaxEachPostBytes;
  c.ScMinPostsIntervalMs = o.ScMinPostsIntervalMs;
  return c;
}

xhttp::TransportMaker XHTTPTransportMaker(XHTTPEndpoint ep, constant::DialerPtr dialer, int keepAliveSecs,
                                          std::vector<dialer::Option> dialOpts) {
  std::string addr = JoinHostPort(ep.Server, std::to_string(ep.Port));
  auto shared = std::make_shared<const XHTTPEndpoint>(std::move(ep));
  xhttp::DialRawFunc dial = [dialer, addr](const Context& ctx) -> Task<Result<net::ConnPtr>> {
    std::string network = "tcp";
    co_return co_await dialer->DialContext(ctx, network, addr);
  };
  xhttp::WrapTLSFunc wrap = [shared](const Context& ctx, net::ConnPtr conn, bool h2) -> Task<Result<net::ConnPtr>> {
    co_return co_await StreamVmessTLS(ctx, std::move(conn), shared->TLS, shared->Server, h2 ? "h2" : "");
  };
  // HTTP/3: TLS inside QUIC, with ALPN exactly "h3"; REALITY has no QUIC form.
  xhttp::DialQUICFunc dialQUIC = [shared, dialer, addr, dialOpts](
                                     const Context& ctx,
                                     const xhttp::QUICSettings& qs) -> Task<Result<quic::ConnectionPtr>> {
    if (!shared->TLS.TLS) co_return Fail(Error::New("xhttp HTTP/3 requires TLS"));
    if (shared->TLS.Reality) co_return Fail(Error::New("xhttp HTTP/3 does not support reality"));
    v2ray::TLSConfig t = VmessTLSConfig(shared->TLS, shared->Server, "");
    t.NextProtos = {"h3"};
    auto std = t.ToStdConfig();
    if (!std) co_return Fail(std.error());
    auto cfg = std::make_shared<tls::Config>();
    cfg->Base = **std;
    if (t.ECH) {
      auto r = co_await ech::ClientHandle(t.ECH, ctx, *cfg);
      if (!r) co_return Fail(r.error());
    }
    auto d = co_await quic::DialQuic(ctx, addr, dialOpts, dialer, std::move(cfg), xhttp::QUICConfigOf(qs), true);
    if (!d) co_return Fail(d.error());
    co_return d->second;
  };
  auto alpn = shared->TLS.ALPN;
  return [dial, wrap, dialQUIC, alpn, keepAliveSecs] {
    return xhttp::NewTransport(dial, wrap, dialQUIC, alpn, keepAliveSecs);
  };
}

Result<xhttp::ClientPtr> NewXHTTPClient(const XHTTPOptions& o, const XHTTPEndpoint& main, constant::DialerPtr dialer,
                                        std::vector<dialer::Option> dialOpts) {
  auto cfg = std::make_shared<xhttp::Config>(XHTTPConfigOf(o, main.TLS, main.Server));
  int keepAlive = 0;
  if (o.ReuseSettings) {
    cfg->ReuseConfig = reuseOf(*o.ReuseSettings);
    keepAlive = o.ReuseSettings->HKeepAlivePeriod;
  }

  xhttp::TransportMaker downloadMaker;
  if (const auto& d = o.DownloadSettings) {
    if (o.Mode == xhttp::kModeStreamOne) {
      return Fail(Error::New("xhttp mode \"stream-one\" cannot be used with download-settings"));
    }
    XHTTPEndpoint dl = main;
    if (d->Server) dl.Server = *d->Server;
    if (d->Port) dl.Port = *d->Port;
    if (d->TLS) dl.TLS.TLS = *d->TLS;
    if (d->ALPN) dl.TLS.ALPN = *d->ALPN;
    if (d->SkipCertVerify) dl.TLS.SkipCertVerify = *d->SkipCertVerify;
    if (d->Fingerprint) dl.TLS.Fingerprint = *d->Fingerprint;
    if (d->Certificate) dl.TLS.Certificate = *d->Certificate;
    if (d->PrivateKey) dl.TLS.PrivateKey = *d->PrivateKey;
    if (d->ServerName) dl.TLS.ServerName = *d->ServerName;
    if (d->ClientFingerprint) dl.TLS.ClientFingerprint = *d->ClientFingerprint;
    if (d->ECHOpts) {
      auto ech = Parse(*d->ECHOpts);
      if (!ech) return Fail(ech.error());
      dl.TLS.ECH = std::move(*ech);
    }
    if (d->RealityOpts) {
      auto reality = Parse(*d->RealityOpts);
      if (!reality) return Fail(reality.error());
      dl.TLS.Reality = std::move(*reality);
    }

    auto dcfg = std::make_shared<xhttp::Config>(*cfg);
    dcfg->Host = hostOr(d->Host ? *d->Host : o.Host, dl.TLS, dl.Server);
    if (d->Path) dcfg->Path = *d->Path;
    if (d->Headers) dcfg->Headers = *d->Headers;
    int dlKeepAlive = keepAlive;
    if (d->ReuseSettings) {
      dcfg->ReuseConfig = reuseOf(*d->ReuseSettings);
      dlKeepAlive = d->ReuseSettings->HKeepAlivePeriod;
    }
    cfg->DownloadConfig = dcfg;
    downloadMaker = XHTTPTransportMaker(std::move(dl), dialer, dlKeepAlive, dialOpts);
  }
  bool reality = main.TLS.TLS && main.TLS.Reality != nullptr;
  return xhttp::Client::New(cfg, XHTTPTransportMaker(main, dialer, keepAlive, std::move(dialOpts)),
                            std::move(downloadMaker), reality);
}

}  // namespace vantorel::outbound
