#include "protocol/vmess/listener.h"

#include <map>
#include <vector>

#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/marshal.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "frame/kind.h"
#include "ntp/clock.h"
#include "protocol/vmess/server.h"

namespace vantorel::vmess::server {

namespace {

using vantorel::inbound::Additions;

// Lifts the header deadline once the service has decoded a request, then hands over to the shared
// handler. In a multiplexed request the first stream lifts it, later ones find it lifted.
class deadlineLifter final : public mux::ServerHandler {
 public:
  explicit deadlineLifter(frame::ListenerHandlerPtr h) : h_(std::move(h)) {}
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr source, NetAddr destination) override {
    lift(ctx);
    return h_->NewConnection(std::move(ctx), std::move(conn), std::move(source), std::move(destination));
  }
  Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr conn, NetAddr source,
                                         NetAddr destination) override {
    lift(ctx);
    return h_->NewPacketConnection(std::move(ctx), std::move(conn), std::move(source), std::move(destination));
  }
  void NewError(const Context& ctx, const Error& e) override { h_->NewError(ctx, e); }

 private:
  static void lift(const Context& ctx) { frame::LiftHeaderDeadline(ctx); }
  frame::ListenerHandlerPtr h_;
};

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(VmessServer cfg, constant::TunnelPtr tunnel, Additions adds)
      : cfg_(std::move(cfg)), tunnel_(std::move(tunnel)), additions_(std::move(adds)) {}
  ~Listener() override {
    if (service_) service_->Close();
  }

  std::vector<NetAddr> AddrList() const override { return frame_ ? frame_->AddrList() : std::vector<NetAddr>{}; }
  Result<void> Close() override {
    Result<void> r;
    if (frame_) r = frame_->Close();
    // The renewal task stops once; a second Close leaves the service alone.
    if (service_ && !serviceClosed_.exchange(true)) service_->Close();
    return r;
  }
  std::string Config() const override { return structure::JSONString(cfg_); }

  Result<void> setUp() {
    frame::ListenerConfig lc;
    lc.Tunnel = tunnel_;
    lc.Type = constant::Type::VMESS;
    lc.Additions = additions_;
    lc.MuxOption.Padding = cfg_.MuxOption.Padding;
    lc.MuxOption.Brutal = {cfg_.MuxOption.Brutal.Enabled, cfg_.MuxOption.Brutal.Up, cfg_.MuxOption.Brutal.Down};
    auto h = frame::ListenerHandler::New(lc);
    if (!h) return Fail(h.error());
    lifter_ = std::make_unique<deadlineLifter>(std::move(*h));
    service_ = VmessService::New(lifter_.get(), {.now = ntp::Now, .disableHeaderProtection = true});
    // Users are keyed by name: a later entry with the same name (or another one without a name)
    // replaces the earlier one.
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < cfg_.Users.size(); ++i) last[cfg_.Users[i].Username] = i;
    std::vector<std::string> names, ids;
    std::vector<int> alterIds;
    for (size_t i = 0; i < cfg_.Users.size(); ++i) {
      const auto& u = cfg_.Users[i];
      if (last[u.Username] != i) continue;
      names.push_back(u.Username);
      ids.push_back(u.UUID);
      alterIds.push_back(u.AlterID);
    }
    if (auto r = service_->UpdateUsers(names, ids, alterIds); !r) return Fail(r.error());
    service_->Start(Runtime::Default().Next());

    std::weak_ptr<Listener> weak = weak_from_this();
    auto onStream = [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handleConn(c);
      (void)c->Close();
    };
    auto front = frame::HTTPFront::New(cfg_.WsPath, cfg_.GrpcServiceName, onStream);
    if (!front) return Fail(front.error());
    front_ = std::move(*front);
    auto so = frame::SecurityOptionsOf(cfg_);
    if (front_) so.NextProtos = front_->NextProtos();
    auto sec = frame::StreamSecurity::New(so, tunnel_);
    if (!sec) return Fail(sec.error());
    security_ = std::move(*sec);
    return {};
  }

  Result<void> listen() {
    std::weak_ptr<Listener> weak = weak_from_this();
    std::function<Task<>(net::ConnPtr)> serve;
    if (front_) serve = [front = front_](net::ConnPtr c) { return front->Serve(std::move(c)); };
    auto h = frame::ServeEach(std::move(serve), [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handleConn(c);
    });
    auto f = frame::Frame::Listen(cfg_.Listen, security_, std::move(h));
    if (!f) return Fail(f.error());
    frame_ = std::move(*f);
    return {};
  }

 private:
  // One secured stream (TLS, REALITY or plain connection, or a WebSocket or gRPC tunnel stream).
  Task<> handleConn(net::ConnPtr conn) {
    auto self = shared_from_this();
    (void)frame::SetHeaderDeadline(*conn);
    Context ctx = WithValue(Context::Background(), std::string(frame::kAdditionsKey), std::any(additions_));
    ctx = frame::WithHeaderConn(ctx, conn);
    // Multiplexed streams may outlive this call; their tasks hold the context, and so the server
    // whose handler they use.
    ctx = WithValue(ctx, "vmess-server", std::any(self));
    // A failed authentication or header ends here: the caller closes the connection, and
    // nothing is logged (the error could name a user's id).
    // A named source: GCC 12 copies a temporary argument of a coroutine bit by bit.
    NetAddr source = conn->RemoteAddr();
    (void)co_await service_->NewConnection(ctx, conn, source);
  }

  VmessServer cfg_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  std::unique_ptr<deadlineLifter> lifter_;
  std::shared_ptr<VmessService> service_;
  std::atomic<bool> serviceClosed_{false};
  frame::HTTPFrontPtr front_;
  frame::StreamSecurityPtr security_;
  frame::FramePtr frame_;
};

}  // namespace

VmessServer VmessServerOf(const VmessOption& o, const std::string& listen) {
  VmessServer s;
  s.Enable = true;
  s.Listen = listen;
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, static_cast<int>(u.AlterID)});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = frame::RealityServerConfigOf(o.RealityCfg);
  s.MuxOption = frame::MuxServerOptionOf(o.MuxOption);
  return s;
}

Result<ServerPtr> New(const VmessServer& cfg, constant::TunnelPtr tunnel, Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), kDefaultInName);
  auto l = std::make_shared<Listener>(cfg, std::move(tunnel), std::move(additions));
  if (auto r = l->setUp(); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  if (auto r = l->listen(); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  return ServerPtr(std::move(l));
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto u = frame::ParseServerURL(text);
  if (!u) return Fail(u.error());
  return VmessURL{std::move(u->addr), std::move(u->user), std::move(u->password)};
}

VmessServer RecordOfURL(std::string_view text) {
  VmessServer rec;
  auto u = ParseVmessURL(text);
  if (!u) return rec;
  rec.Enable = !text.empty();
  rec.Listen = u->addr;
  rec.Users = {{u->user, u->password, 1}};
  return rec;
}

Result<ServerPtr> NewFromURL(const std::string& text, constant::TunnelPtr tunnel) {
  auto rec = RecordOfURL(text);
  if (!rec.Enable) return ServerPtr();
  return New(rec, std::move(tunnel), {});
}

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<VmessOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  auto settings = VmessServerOf(*option, b->RawAddress());
  auto start = [settings](constant::TunnelPtr t, Additions adds) {
    return New(settings, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "Vmess", "vmess", start);
}

listener::TopLevelServer TopLevelServer(const std::string& text) {
  listener::TopLevelServer s{.Identity = text, .Label = "Vmess", .EachAddress = true};
  if (!text.empty()) {
    s.Start = [text](constant::TunnelPtr tunnel) -> Result<constant::MultiAddrListenerPtr> {
      auto server = NewFromURL(text, std::move(tunnel));
      if (!server) return Fail(server.error());
      return constant::MultiAddrListenerPtr(std::move(*server));
    };
  }
  return s;
}

}  // namespace vantorel::vmess::server
