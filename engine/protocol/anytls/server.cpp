#include "protocol/anytls/server.h"

#include <vector>

#include "common/structure/marshal.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "frame/kind.h"
#include "protocol/anytls/padding.h"
#include "protocol/anytls/session.h"
#include "transport/socks5/socks5.h"

namespace vantorel::anytls::server {

namespace {

using vantorel::inbound::Additions;

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(AnyTLSServer cfg, constant::TunnelPtr tunnel, Additions adds)
      : cfg_(std::move(cfg)), tunnel_(std::move(tunnel)), additions_(std::move(adds)) {}

  // frame_ is null until listen succeeds, so there are no addresses before that and Close has
  // nothing to do.
  std::vector<NetAddr> AddrList() const override { return frame_ ? frame_->AddrList() : std::vector<NetAddr>{}; }
  Result<void> Close() override {
    if (!frame_) return {};
    return frame_->Close();
  }
  std::string Config() const override { return structure::JSONString(cfg_); }

  Result<void> setUp() {
    frame::SecurityOptions so;
    so.Certificate = cfg_.Certificate;
    so.PrivateKey = cfg_.PrivateKey;
    so.ClientAuthType = cfg_.ClientAuthType;
    so.ClientAuthCert = cfg_.ClientAuthCert;
    so.EchKey = cfg_.EchKey;
    auto sec = frame::StreamSecurity::New(so, tunnel_);
    if (!sec) return Fail(sec.error());
    security_ = std::move(*sec);
    for (const auto& [name, password] : cfg_.Users) {
      digests_.push_back(session::DigestPassword(password));
      names_.push_back(name);
    }
    padding_ = std::make_shared<padding::Holder>();
    if (!cfg_.PaddingScheme.empty()) {
      if (!padding::UpdatePaddingScheme(cfg_.PaddingScheme, *padding_)) {
        return Fail(Error::New("incorrect padding scheme format"));
      }
    } else {
      (void)padding::UpdatePaddingScheme(padding::DefaultPaddingScheme, *padding_);
    }
    frame::ListenerConfig lc;
    lc.Tunnel = tunnel_;
    lc.Type = constant::Type::ANYTLS;
    lc.Additions = additions_;
    auto h = frame::ListenerHandler::New(lc);
    if (!h) return Fail(h.error());
    handler_ = std::move(*h);
    return {};
  }

  Result<void> listen() {
    if (security_->Plain()) return Fail(Error::New("disallow using AnyTLS without certificates config"));
    std::weak_ptr<Listener> weak = weak_from_this();
    auto f = frame::Frame::Listen(cfg_.Listen, security_, [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handleConn(c);
      (void)c->Close();
    });
    if (!f) return Fail(f.error());
    frame_ = std::move(*f);
    return {};
  }

 private:
  // One TLS connection: the preface, read exactly under the header deadline however the client's
  // records cut it, then the session until it ends.
  Task<> handleConn(net::ConnPtr conn) {
    auto self = shared_from_this();
    (void)frame::SetHeaderDeadline(*conn);
    auto who = co_await session::ReadPreface(*conn, digests_);
    if (!who) co_return;
    (void)frame::ClearHeaderDeadline(*conn);
    std::string user = names_[*who];
    std::weak_ptr<Listener> weak = self;
    auto onStream = [weak, user](session::StreamPtr s) -> Task<> {
      auto me = weak.lock();
      if (!me) {
        (void)s->Close();
        co_return;
      }
      co_await me->serveStream(std::move(s), user);
    };
    auto sess = session::Session::NewServer(conn, std::move(onStream), padding_);
    co_await sess->Serve();
    (void)sess->Close();
  }

  Task<> serveStream(session::StreamPtr s, std::string user) {
    // The destination is the first data on a stream and must be consumed before the handler sees
    // it, or it would be relayed as payload.
    auto target = co_await socks5::ReadAddr0(*s);
    if (!target) {
      (void)s->Close();
      co_return;
    }
    // Sent before the handler takes over, so success means the destination was read, not that it
    // was reached.
    if (auto r = co_await s->HandshakeSuccess(); !r) {
      (void)s->Close();
      co_return;
    }
    // Copied per stream, so that one user's tag does not end up on another's connections.
    auto adds = additions_;
    adds.push_back(vantorel::inbound::WithInUser(std::move(user)));
    auto bytes = target->Bytes();
    co_await handler_->HandleSocket(bytes, s, std::move(adds));
    (void)s->CloseWithError(net::ErrClosedPipe());
  }

  AnyTLSServer cfg_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  frame::StreamSecurityPtr security_;
  std::vector<session::PasswordDigest> digests_;
  std::vector<std::string> names_;
  padding::HolderPtr padding_;
  frame::ListenerHandlerPtr handler_;
  frame::FramePtr frame_;
};

}  // namespace

AnyTLSServer AnyTLSServerOf(const AnyTLSOption& o, const std::string& listen) {
  AnyTLSServer s;
  s.Enable = true;
  s.Listen = listen;
  s.Users = o.Users;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.PaddingScheme = o.PaddingScheme;
  return s;
}

Result<constant::MultiAddrListenerPtr> New(const AnyTLSServer& cfg, constant::TunnelPtr tunnel, Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), kDefaultInName);
  auto l = std::make_shared<Listener>(cfg, std::move(tunnel), std::move(additions));
  if (auto r = l->setUp(); !r) return Fail(r.error());
  if (auto r = l->listen(); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  return constant::MultiAddrListenerPtr(std::move(l));
}

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<AnyTLSOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  auto settings = AnyTLSServerOf(*option, b->RawAddress());
  auto start = [settings](constant::TunnelPtr t, Additions adds) {
    return New(settings, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "AnyTLS", "anytls", start);
}

}  // namespace vantorel::anytls::server
