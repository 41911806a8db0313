#include "protocol/anytls/client.h"

namespace vantorel::anytls {

std::shared_ptr<Client> Client::New(Context ctx, ClientConfig cfg) {
  auto c = std::shared_ptr<Client>(new Client());
  c->passwordSha256_ = session::DigestPassword(cfg.Password);
  c->tlsConfig_ = std::move(cfg.TLSConfig);
  c->dialer_ = std::move(cfg.Dialer);
  c->server_ = std::move(cfg.Server);
  c->padding_ = std::make_shared<padding::Holder>();
  (void)padding::UpdatePaddingScheme(padding::DefaultPaddingScheme, *c->padding_);
  // The client owns the pool and the pool stores dialOut, so a strong capture would form a cycle
  // and free neither.
  std::weak_ptr<Client> weak = c;
  auto dialOut = [weak](const Context& ctx) -> Task<Result<net::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(net::ErrClosedPipe());
    co_return co_await self->createOutboundTLSConnection(ctx);
  };
  session::PoolOptions po;
  po.IdleSessionCheckInterval = cfg.IdleSessionCheckInterval;
  po.IdleSessionTimeout = cfg.IdleSessionTimeout;
  po.MinIdleSession = cfg.MinIdleSession;
  po.Now = std::move(cfg.Now);
  c->sessionClient_ = session::Client::New(std::move(ctx), std::move(dialOut), c->padding_, std::move(po));
  return c;
}

Task<Result<net::ConnPtr>> Client::createOutboundTLSConnection(const Context& ctx) {
  std::string network = "tcp";
  auto raw = co_await dialer_->DialContext(ctx, network, server_);
  if (!raw) co_return Fail(raw.error());
  // The preface: password digest, padding length (packet 0 of the scheme) and that many zeros.
  std::vector<std::byte> preface(passwordSha256_.begin(), passwordSha256_.end());
  size_t p = 0;
  if (auto f = padding_->Load()) {
    auto sizes = f->GenerateRecordPayloadSizes(0);
    if (!sizes.empty() && sizes[0] > 0) p = size_t(sizes[0]);
  }
  preface.push_back(std::byte(p >> 8));
  preface.push_back(std::byte(p));
  preface.resize(preface.size() + p);
  auto t = co_await v2ray::StreamTLSConn(ctx, *raw, tlsConfig_);
  if (!t) {
    (void)(*raw)->Close();
    co_return Fail(t.error());
  }
  auto w = co_await (*t)->Write(preface);
  if (!w) {
    (void)(*t)->Close();
    co_return Fail(w.error());
  }
  co_return std::move(*t);
}

Task<Result<net::ConnPtr>> Client::CreateProxy(const Context& ctx, const socks5::Addr& destination) {
  auto s = co_await sessionClient_->CreateStream(ctx);
  if (!s) co_return Fail(s.error());
  auto stream = std::move(*s);
  auto b = destination.Bytes();
  auto w = co_await stream->Write(b);
  if (!w) {
    (void)stream->Close();
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(std::move(stream));
}

}  // namespace vantorel::anytls
