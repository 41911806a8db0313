#include "protocol/vless/server.h"

#include <cstring>

#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/marshal.h"
#include "common/utils/uuid.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "frame/kind.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/packet.h"
#include "protocol/vless/vision/vision.h"
#include "protocol/vmess/udp.h"
#include "transport/socks5/socks5.h"
#include "transport/v2ray/address.h"
#include "transport/v2ray/mux.h"
#include "transport/xhttp/http_server.h"
#include "transport/xhttp/server.h"

namespace vantorel::vless::server {

namespace {

using vantorel::inbound::Additions;

// ServerConn counts on exactly two bytes here: its headroom, its buffer sizes and its ExtendHeader
// call all use a plain 2.
constexpr std::byte kResponse[2] = {std::byte{kVersion}, std::byte{0}};

// The datagrams of a UDP request: every one belongs to the request's destination, whatever
// address a reply names.
class serverPacketConn final : public net::PacketConn {
 public:
  // Built unbound (false), so the inner WriteTo does not compare addresses: a reply naming another
  // address than the request's is still framed and sent.
  serverPacketConn(net::ConnPtr stream, NetAddr destination)
      : pc_(std::make_shared<vless::PacketConn>(std::move(stream), std::move(destination), false)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<net::Packet>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    // PacketConn::WriteTo refuses the same sizes, but without a log line, so this check has to
    // come first.
    if (b.size() > kMaxDatagram) {
      // The 2-byte length cannot frame it; the session goes on without it.
      log::Debugln("[VLESS] dropped a datagram of %d bytes: longer than %d bytes", b.size(), kMaxDatagram);
      co_return Fail(Errorf("vless: datagram of %d bytes too long", b.size()));
    }
    co_return co_await pc_->WriteTo(b, to);
  }
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  bool NeedAdditionalReadDeadline() const override { return true; }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  std::shared_ptr<vless::PacketConn> pc_;
};

// Copies as many bytes as UserId holds, so it must not be longer than the UUID's data. ReadRequest
// fills the same type straight from the wire, so the byte order of both must agree for the lookup
// to match.
UserId idOf(std::string_view text) {
  auto u = utils::UUIDMap(text);
  UserId id;
  std::memcpy(id.data(), u.data, id.size());
  return id;
}

std::string idText(const UserId& id) {
  utils::UUID u;
  std::memcpy(u.data, id.data(), id.size());
  return utils::UUIDString(u);
}

Additions contextAdditions(const Context& ctx) {
  if (const std::any* v = ctx.Value(std::string(frame::kAdditionsKey))) {
    if (const auto* a = std::any_cast<Additions>(v)) return *a;
  }
  return {};
}

}  // namespace

VlessServer VlessServerOf(const VlessOption& o, const std::string& listen) {
  VlessServer s;
  s.Enable = true;
  s.Listen = listen;
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.Decryption = o.Decryption;
  s.WsPath = o.WsPath;
  const auto& x = o.XHTTPConfig;
  s.XHTTPConfig = {x.Path,
                   x.Host,
                   x.Mode,
                   x.XPaddingBytes,
                   x.XPaddingObfsMode,
                   x.XPaddingKey,
                   x.XPaddingHeader,
                   x.XPaddingPlacement,
                   x.XPaddingMethod,
                   x.UplinkHTTPMethod,
                   x.SessionPlacement,
                   x.SessionKey,
                   x.SeqPlacement,
                   x.SeqKey,
                   x.UplinkDataPlacement,
                   x.UplinkDataKey,
                   x.UplinkChunkSize,
                   x.NoSSEHeader,
                   x.ScStreamUpServerSecs,
                   x.ScMaxBufferedPosts,
                   x.ScMaxEachPostBytes};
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

Task<Result<Request>> ReadRequest(net::Conn& c) {
  Request q;
  auto version = co_await socks5::ReadByte(c);
  if (!version) co_return Fail(version.error());
  if (*version != std::byte{kVersion}) co_return Fail(Errorf("unknown version: %d", std::to_integer<int>(*version)));
  if (auto r = co_await socks5::ReadFull(c, q.id); !r) co_return Fail(r.error());
  auto n = co_await socks5::ReadByte(c);
  if (!n) co_return Fail(n.error());
  if (*n != std::byte{0}) {
    std::vector<std::byte> addons(std::to_integer<size_t>(*n));
    if (auto r = co_await socks5::ReadFull(c, addons); !r) co_return Fail(r.error());
    auto a = DecodeAddons(addons);
    if (!a) co_return Fail(a.error());
    q.addons = std::move(*a);
  }
  auto cmd = co_await socks5::ReadByte(c);
  if (!cmd) co_return Fail(cmd.error());
  q.command = std::to_integer<uint8_t>(*cmd);
  if (q.command == uint8_t(Command::Mux)) co_return q;
  // Port, type and the first byte of the address (the name's length for a domain).
  std::byte head[4 + 255];
  if (auto r = co_await socks5::ReadFull(c, std::span(head, 4)); !r) co_return Fail(r.error());
  size_t rest = 0;
  switch (std::to_integer<uint8_t>(head[2])) {
    case kAddrIPv4: rest = 3; break;
    case kAddrIPv6: rest = 15; break;
    case kAddrDomain: rest = std::to_integer<size_t>(head[3]); break;
    default: break;  // the parser names the type
  }
  if (rest > 0) {
    if (auto r = co_await socks5::ReadFull(c, std::span(head + 4, rest)); !r) co_return Fail(r.error());
  }
  auto a = v2ray::ParseAddress(std::span<const std::byte>(head, 4 + rest),
                               q.command == uint8_t(Command::Udp) ? "udp" : "tcp");
  if (!a) co_return Fail(a.error());
  q.destination = std::move(a->addr);
  // A name that spells an IP is that IP.
  if (!q.destination.host.empty()) {
    if (auto ip = IPAddr::Parse(q.destination.host)) {
      q.destination.ap = AddrPort{*ip, q.destination.hostPort};
      q.destination.host.clear();
      q.destination.hostPort = 0;
    }
  }
  co_return q;
}

void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                          const std::vector<std::string>& flows) {
  std::map<UserId, std::string> users;
  std::map<std::string, std::string> userFlow;
  // Stops at the shortest list. Of two entries with the same id the later name wins; two entries
  // with the same name but different ids both stay valid and share the later flow.
  for (size_t i = 0; i < names.size() && i < ids.size() && i < flows.size(); ++i) {
    users[idOf(ids[i])] = names[i];
    userFlow[names[i]] = flows[i];
  }
  // Swapped in without a lock, and NewConnection reads the tables without one, so call this while
  // no request is being served. setUp does so before listen.
  userMap_ = std::move(users);
  userFlow_ = std::move(userFlow);
}

Task<Result<void>> Service::NewConnection(Context ctx, net::ConnPtr conn, const NetAddr& source) {
  auto q = co_await ReadRequest(*conn);
  if (!q) co_return Fail(q.error());
  frame::LiftHeaderDeadline(ctx);
  auto user = userMap_.find(q->id);
  if (user == userMap_.end()) co_return Fail(Error::New("unknown UUID: " + idText(q->id)));
  auto adds = contextAdditions(ctx);
  adds.push_back(vantorel::inbound::WithInUser(user->second));
  Context uctx = WithValue(ctx, std::string(frame::kAdditionsKey), std::any(std::move(adds)));

  const std::string& flow = q->addons.Flow;
  auto fit = userFlow_.find(user->second);
  std::string expected = fit == userFlow_.end() ? std::string() : fit->second;
  // A client naming no flow is served without one, whatever the user's flow.
  if (!flow.empty() && flow != expected) {
    co_return Fail(Error::New("flow mismatch: expected " + (expected.empty() ? std::string("none") : expected) +
                              ", but got " + flow));
  }
  auto sc = std::make_shared<ServerConn>(conn);
  net::ConnPtr stream = sc;
  if (!flow.empty()) {
    if (flow != kFlowVision) co_return Fail(Error::New("unknown flow: " + flow));
    // Refused before the Vision layer is looked for, so that the refusal names the cause.
    if (q->command == uint8_t(Command::Udp)) {
      co_return Fail(Error::New(std::string(kFlowVision) + " flow does not support UDP"));
    }
    auto v = vision::NewConn(sc, conn, q->id);
    if (!v) co_return Fail(Errorf("initialize vision: %w", v.error()));
    stream = std::move(*v);
  }
  net::PacketConnPtr pc;
  NetAddr mux{"tcp", {}, std::string(v2ray::kMuxCoolDomain), 0};
  if (q->command == uint8_t(Command::Tcp)) {
    co_return co_await handler_->NewConnection(uctx, stream, source, q->destination);
  }
  if (q->command == uint8_t(Command::Udp)) {
    // The packet-address name: each datagram carries its own address.
    pc = std::make_shared<serverPacketConn>(sc, q->destination);
    if (q->destination.host == vmess::kPacketAddrDomain) pc = std::make_shared<vmess::PacketAddressConn>(std::move(pc));
    co_return co_await handler_->NewPacketConnection(uctx, pc, source, q->destination);
  }
  if (q->command == uint8_t(Command::Mux)) {
    co_return co_await v2ray::ServeMuxSession(uctx, stream, *handler_, source, mux);
  }
  co_return Fail(Errorf("unknown command: %d", int(q->command)));
}

// The flag is set before the write is awaited, so the header goes out at most once, even if that
// write fails. The returned count leaves the header out: 100 payload bytes put 102 on the
// connection and return 100. An empty first write sends the header alone.
Task<Result<size_t>> ServerConn::Write(std::span<const std::byte> b) {
  if (responseWritten_) co_return co_await conn_->Write(b);
  responseWritten_ = true;
  // The response and the first bytes in one write, from one pooled buffer.
  size_t front = conn_->FrontHeadroom();
  // Room is left at both ends so the layers below can add their own framing in place. With front
  // 16, rear 16 and 100 bytes, the capacity is 134 and the data starts at 16.
  auto out = buf::Buffer::WithHeadroom(front, front + 2 + b.size() + conn_->RearHeadroom());
  out.Write(kResponse);
  out.Write(b);
  if (auto r = co_await conn_->WriteBuffer(std::move(out)); !r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<void>> ServerConn::WriteBuffer(buf::Buffer b) {
  if (!responseWritten_) {
    responseWritten_ = true;
    // FrontHeadroom announces two extra bytes until the response is out. A caller that reserved
    // them, say Start() = 18 over a lower layer wanting 16, gets the header at 16 without a copy,
    // and the lower layer still has its 16.
    if (b.Start() >= 2) {
      auto h = b.ExtendHeader(2);
      std::memcpy(h.data(), kResponse, 2);
    } else {
      // A caller that did not leave the announced room: one copy.
      size_t front = conn_->FrontHeadroom();
      auto out = buf::Buffer::WithHeadroom(front, front + 2 + b.Len() + conn_->RearHeadroom());
      out.Write(kResponse);
      out.Write(b.Bytes());
      // The payload has been copied, so this buffer is given back before the wait for the write,
      // not after it.
      b.Release();
      co_return co_await conn_->WriteBuffer(std::move(out));
    }
  }
  co_return co_await conn_->WriteBuffer(std::move(b));
}

namespace {

xhttp::Config xhttpConfigOf(const XHTTPConfig& x) {
  xhttp::Config c;
  c.Path = x.Path;
  c.Host = x.Host;
  c.Mode = x.Mode;
  c.XPaddingBytes = x.XPaddingBytes;
  c.XPaddingObfsMode = x.XPaddingObfsMode;
  c.XPaddingKey = x.XPaddingKey;
  c.XPaddingHeader = x.XPaddingHeader;
  c.XPaddingPlacement = x.XPaddingPlacement;
  c.XPaddingMethod = x.XPaddingMethod;
  c.UplinkHTTPMethod = x.UplinkHTTPMethod;
  c.SessionPlacement = x.SessionPlacement;
  c.SessionKey = x.SessionKey;
  c.SeqPlacement = x.SeqPlacement;
  c.SeqKey = x.SeqKey;
  c.UplinkDataPlacement = x.UplinkDataPlacement;
  c.UplinkDataKey = x.UplinkDataKey;
  c.UplinkChunkSize = x.UplinkChunkSize;
  c.NoSSEHeader = x.NoSSEHeader;
  c.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
  c.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
  c.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
  return c;
}

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(VlessServer cfg, constant::TunnelPtr tunnel, Additions adds)
      : cfg_(std::move(cfg)), tunnel_(std::move(tunnel)), additions_(std::move(adds)) {}
  ~Listener() override {
    if (decryption_) (void)decryption_->Close();
  }

  std::vector<NetAddr> AddrList() const override { return frame_ ? frame_->AddrList() : std::vector<NetAddr>{}; }
  Result<void> Close() override {
    // Also runs on a half-built listener after a failed setUp, hence the null checks. The exchange
    // lets just the first call reach the decryption layer, and only the frame's result is
    // reported.
    Result<void> r;
    if (frame_) r = frame_->Close();
    if (decryption_ && !decryptionClosed_.exchange(true)) (void)decryption_->Close();
    return r;
  }
  std::string Config() const override { return structure::JSONString(cfg_); }

  Result<void> setUp() {
    frame::ListenerConfig lc;
    lc.Tunnel = tunnel_;
    lc.Type = constant::Type::VLESS;
    lc.Additions = additions_;
    lc.MuxOption.Padding = cfg_.MuxOption.Padding;
    lc.MuxOption.Brutal = {cfg_.MuxOption.Brutal.Enabled, cfg_.MuxOption.Brutal.Up, cfg_.MuxOption.Brutal.Down};
    auto h = frame::ListenerHandler::New(lc);
    if (!h) return Fail(h.error());
    handler_ = std::move(*h);
    service_ = std::make_unique<Service>(handler_.get());
    std::vector<std::string> names, ids, flows;
    for (const auto& u : cfg_.Users) {
      names.push_back(u.Username);
      ids.push_back(u.UUID);
      flows.push_back(u.Flow);
    }
    service_->UpdateUsers(names, ids, flows);
    auto d = encryption::NewServer(cfg_.Decryption, Runtime::Default().Next());
    if (!d) return Fail(d.error());
    decryption_ = std::move(*d);

    std::weak_ptr<Listener> weak = weak_from_this();
    auto onStream = [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handleConn(c);
      (void)c->Close();
    };
    const auto& x = cfg_.XHTTPConfig;
    bool xhttpOn = !x.Path.empty() || !x.Host.empty() || !x.Mode.empty();
    auto front = frame::HTTPFront::New(cfg_.WsPath, cfg_.GrpcServiceName, onStream);
    if (!front) return Fail(front.error());
    front_ = std::move(*front);
    auto so = frame::SecurityOptionsOf(cfg_);
    // Vision sees through the engine's TLS layer only, and only straight below the request (not
    // through an HTTP transport).
    if (!front_ && !xhttpOn) {
      for (const auto& u : cfg_.Users) so.PreferEngineTLS = so.PreferEngineTLS || !u.Flow.empty();
    }
    if (front_) so.NextProtos = front_->NextProtos();
    if (xhttpOn) so.NextProtos = {"h2", "http/1.1"};
    auto sec = frame::StreamSecurity::New(so, tunnel_);
    if (!sec) return Fail(sec.error());
    security_ = std::move(*sec);
    if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "packet-up" && x.Mode != "stream-up" &&
        x.Mode != "stream-one") {
      return Fail(Error::New("unsupported xhttp mode"));
    }
    if (xhttpOn) {
      // Requests outside the XHTTP path go to the gRPC service, then to the WebSocket route.
      xhttp::HTTPHandler others;
      if (front_) {
        others = [front = front_](xhttp::ExchangePtr ex) -> Task<void> {
          co_await front->ServeExchange(std::move(ex));
        };
      }
      auto xh = xhttp::NewServerHandler(
          xhttpConfigOf(x),
          [weak](net::ConnPtr c) -> Task<void> {
            if (auto self = weak.lock()) co_await self->handleConn(c);
            (void)c->Close();
          },
          std::move(others));
      if (!xh) return Fail(xh.error());
      xhttp_ = std::move(*xh);
    }
    if (security_->Plain() && !decryption_) {
      return Fail(Error::New("disallow using Vless without any certificates/reality/decryption config"));
    }
    return {};
  }

  Result<void> listen() {
    std::weak_ptr<Listener> weak = weak_from_this();
    std::function<Task<>(net::ConnPtr)> serve;
    if (xhttp_) {
      serve = [xh = xhttp_](net::ConnPtr c) -> Task<> {
        xhttp::HTTPServerOptions o;
        o.MaxHeadBytes = xh->MaxHeadBytes();
        o.IdleTimeout = std::chrono::seconds(30);
        // An HTTP/2 connection's streams are spread over the runtime, as the gRPC tunnels are.
        o.HandlerExecutor = [] { return Runtime::Default().Next(); };
        co_await xhttp::ServeConn(c, xh->AsHTTPHandler(), o);
      };
    } else if (front_) {
      serve = [front = front_](net::ConnPtr c) { return front->Serve(std::move(c)); };
    }
    auto h = frame::ServeEach(std::move(serve), [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handleConn(c);
    });
    auto f = frame::Frame::Listen(cfg_.Listen, security_, std::move(h));
    if (!f) return Fail(f.error());
    frame_ = std::move(*f);
    return {};
  }

 private:
  // One secured stream (TLS, REALITY or plain connection, or a WebSocket, gRPC or XHTTP stream).
  Task<> handleConn(net::ConnPtr raw) {
    auto self = shared_from_this();
    (void)frame::SetHeaderDeadline(*raw);
    net::ConnPtr conn = raw;
    if (decryption_) {
      auto c = co_await decryption_->Handshake(raw);
      if (!c) co_return;  // closed by the caller, nothing said
      conn = std::move(*c);
    }
    Context ctx = WithValue(Context::Background(), std::string(frame::kAdditionsKey), std::any(additions_));
    // Multiplexed streams may outlive this call; their tasks hold the context, and so the server
    // whose handler they use.
    ctx = WithValue(ctx, "vless-server", std::any(self));
    // Request errors close the connection without reply or log line (an id could be in them).
    ctx = frame::WithHeaderConn(ctx, raw);
    // A named source: GCC 12 copies a temporary argument of a coroutine bit by bit.
    NetAddr source = raw->RemoteAddr();
    (void)co_await service_->NewConnection(ctx, conn, source);
  }

  VlessServer cfg_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  frame::ListenerHandlerPtr handler_;
  std::unique_ptr<Service> service_;
  encryption::ServerInstancePtr decryption_;
  std::atomic<bool> decryptionClosed_{false};
  frame::HTTPFrontPtr front_;
  xhttp::ServerHandlerPtr xhttp_;
  frame::StreamSecurityPtr security_;
  frame::FramePtr frame_;
};

}  // namespace

Result<constant::MultiAddrListenerPtr> New(const VlessServer& cfg, constant::TunnelPtr tunnel, Additions additions) {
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
  return constant::MultiAddrListenerPtr(std::move(l));
}

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<VlessOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  auto settings = VlessServerOf(*option, b->RawAddress());
  auto start = [settings](constant::TunnelPtr t, Additions adds) {
    return New(settings, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "Vless", "vless", start);
}

}  // namespace vantorel::vless::server
