#include "protocol/sudoku/server.h"

#include "common/log/log.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "common/structure/marshal.h"
#include "common/utils/uuid.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "frame/kind.h"
#include "inbound/inbound.h"
#include "inbound/inner.h"
#include "protocol/sudoku/early.h"
#include "protocol/sudoku/handshake.h"
#include "protocol/sudoku/httpmask/server.h"
#include "protocol/sudoku/multiplex.h"
#include "protocol/sudoku/uot.h"
#include "transport/socks5/socks5.h"

namespace vantorel::sudoku::server {

namespace {

using vantorel::inbound::Additions;

// One received datagram on its way into the tunnel. It shares the UoTPacketConn with the other
// packets of its session, so an answer can be written after the loop in uot has moved on.
class uotPacket final : public constant::UDPPacket {
 public:
  uotPacket(std::shared_ptr<UoTPacketConn> w, NetAddr session, std::vector<std::byte> payload)
      : w_(std::move(w)), session_(std::move(session)), payload_(std::move(payload)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // Swapping with an empty vector gives the memory back, which clear() need not do. A span taken
  // from Data() earlier dangles afterwards.
  void Drop() override { std::vector<std::byte>().swap(payload_); }
  NetAddr LocalAddr() const override { return session_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    co_return co_await w_->WriteTo(b, from);
  }

 private:
  std::shared_ptr<UoTPacketConn> w_;
  NetAddr session_;
  std::vector<std::byte> payload_;
};

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(Settings s, constant::TunnelPtr tunnel, Additions adds)
      : s_(std::move(s)), tunnel_(std::move(tunnel)), additions_(std::move(adds)) {}

  std::vector<NetAddr> AddrList() const override { return frame_ ? frame_->AddrList() : std::vector<NetAddr>{}; }
  // frame_ is set by the last step of start, and New closes a Listener whose start failed, so
  // Close has to work without a frame.
  Result<void> Close() override { return frame_ ? frame_->Close() : Result<void>{}; }
  std::string Config() const override { return s_.Listen; }

  Result<void> start() {
    frame::ListenerConfig lc;
    lc.Tunnel = tunnel_;
    lc.Type = constant::Type::SUDOKU;
    lc.Additions = additions_;
    lc.MuxOption.Padding = s_.MuxOption.Padding;
    lc.MuxOption.Brutal = {s_.MuxOption.Brutal.Enabled, s_.MuxOption.Brutal.Up, s_.MuxOption.Brutal.Down};
    auto h = frame::ListenerHandler::New(lc);
    if (!h) return Fail(h.error());
    handler_ = std::move(*h);
    if (!s_.Conf.DisableHTTPMask) {
      httpmask::TunnelServerOptions to;
      to.Mode = s_.Conf.HTTPMaskMode;
      to.PathRoot = s_.Conf.HTTPMaskPathRoot;
      to.AuthKey = ServerAEADSeed(s_.Conf.Key);
      // With a fallback, refused requests come back here and go to it.
      to.PassThroughOnReject = !s_.Fallback.empty();
      to.EarlyHandshake = NewHTTPMaskServerEarlyHandshake(s_.Conf);
      tunnelSrv_ = httpmask::TunnelServer::New(std::move(to));
    }
    auto sec = frame::StreamSecurity::New({}, tunnel_);
    if (!sec) return Fail(sec.error());
    std::weak_ptr<Listener> weak = weak_from_this();
    auto f = frame::Frame::Listen(s_.Listen, *sec, [weak](net::ConnPtr c) -> Task<> {
      if (auto self = weak.lock()) co_await self->handle(c);
    });
    if (!f) return Fail(f.error());
    frame_ = std::move(*f);
    return {};
  }

 private:
  Task<> handle(net::ConnPtr c) {
    // conf may point into s_, and the steps after each co_await use members, so this reference
    // holds the Listener until the coroutine ends.
    auto self = shared_from_this();
    std::string remote = c->RemoteAddr().String();
    log::Debugln("[Sudoku] accepted %s", remote);
    // The mask's tunnel server classifies the connection first: it serves tunnel requests
    // itself, hands back a tunnelled stream, or hands back everything else with its bytes.
    net::ConnPtr s = c;
    const ProtocolConfig* conf = &s_.Conf;
    ProtocolConfig tunnelConf;
    if (tunnelSrv_) {
      auto h = co_await tunnelSrv_->HandleConn(c);
      switch (h.result) {
        case httpmask::HandleResult::Done:
          if (h.err) log::Debugln("[Sudoku] http mask from %s: %v", remote, *h.err);
          co_return;
        case httpmask::HandleResult::StartTunnel:
          // A copy, because s_.Conf serves all connections. The stream inside the tunnel gets its
          // handshake with the mask off and at least 15 seconds: a configured 5 becomes 15, while
          // 20 stays 20.
          tunnelConf = s_.Conf;
          tunnelConf.DisableHTTPMask = true;
          tunnelConf.HandshakeTimeoutSeconds = std::max(tunnelConf.HandshakeTimeoutSeconds, 15);
          conf = &tunnelConf;
          break;
        // The handshake then runs on the returned connection with the listener's own settings,
        // mask included.
        case httpmask::HandleResult::PassThrough: break;
      }
      if (!h.conn) {
        (void)c->Close();
        co_return;
      }
      s = h.conn;
      // Tested before the handshake, which would otherwise read the refused request that the
      // fallback is meant to get.
      if (!s_.Fallback.empty() && httpmask::IsHTTPMaskRejected(s)) {
        // Its reads give back the refused request first.
        co_await fallback(s, {});
        co_return;
      }
    }
    auto hs = co_await ServerHandshake(s, *conf);
    if (!hs) {
      // Null for an ordinary failure, which is only logged at debug level and closed. A suspicious
      // one without a fallback drops through to the same closing steps.
      const auto* sus = AsSuspicious(hs.error());
      if (sus) {
        log::Warnln("[Sudoku] suspicious handshake from %s: %v", remote, hs.error());
        if (!s_.Fallback.empty()) {
          // The record holds every byte read from s; s goes on where the handshake stopped.
          co_await fallback(s, sus->Recorded);
          co_return;
        }
      } else {
        log::Debugln("[Sudoku] handshake failed from %s: %v", remote, hs.error());
      }
      (void)s->Close();
      // s is either c itself or what the tunnel server handed back, so c gets its own close only
      // when the two differ.
      if (s != c) (void)c->Close();
      co_return;
    }
    net::ConnPtr conn = hs->Conn;
    auto sess = co_await ReadServerSession(conn, &hs->Doze);
    if (!sess) {
      log::Warnln("[Sudoku] read session failed from %s: %v", remote, sess.error());
      (void)conn->Close();
      co_return;
    }
    switch (sess->Type) {
      case SessionType::TCP: {
        auto target = socks5::ParseAddr(sess->Target);
        if (target.Bytes().empty()) {
          log::Warnln("[Sudoku] invalid target from %s: %q", remote, sess->Target);
          (void)conn->Close();
          co_return;
        }
        auto bytes = target.Bytes();
        co_await handler_->HandleSocket(bytes, conn, additions_);
        break;
      }
      // The address comes from c, the accepted connection, since conn may run inside a tunnel.
      case SessionType::UoT: co_await uot(conn, c->RemoteAddr()); break;
      case SessionType::Multiplex: co_await mux(conn); break;
    }
  }

  Task<> fallback(net::ConnPtr c, std::vector<std::byte> recorded) {
    auto f = inbound::inner::HandleTcp(tunnel_, s_.Fallback, "", c->Executor());
    if (!f) {
      (void)c->Close();
      co_return;
    }
    net::ConnPtr fb = std::move(*f);
    if (!recorded.empty()) {
      (void)fb->SetWriteDeadline(Clock::now() + std::chrono::seconds(3));
      auto w = co_await fb->Write(recorded);
      (void)fb->SetWriteDeadline(net::kNoDeadline);
      if (!w) {
        (void)fb->Close();
        (void)c->Close();
        co_return;
      }
    }
    co_await net::Relay(c, fb);
  }

  Task<> uot(net::ConnPtr conn, NetAddr remote) {
    // pc writes the answers while the loop below reads from the same conn directly.
    auto pc = std::make_shared<UoTPacketConn>(conn);
    // A random UUID serves as the address, so all packets of this connection report one LocalAddr
    // that differs from other sessions.
    NetAddr session;
    session.network = "Sudoku";
    session.host = utils::UUIDString(utils::NewUUIDV4());
    (void)remote;
    for (;;) {
      auto d = co_await ReadDatagram(*conn);
      if (!d) {
        if (!d.error().Is(net::ErrEOF())) log::Debugln("[Sudoku][UoT] session closed: %v", d.error());
        break;
      }
      // A target that does not parse costs only its own datagram; the loop ends when a read fails.
      auto dst = socks5::ParseAddr(d->addr);
      if (dst.Bytes().empty()) {
        log::Debugln("[Sudoku][UoT] drop invalid target: %s", d->addr);
        continue;
      }
      auto pk = std::make_shared<uotPacket>(pc, session, std::move(d->payload));
      auto dstBytes = dst.Bytes();
      auto [up, m] = vantorel::inbound::NewPacket(dstBytes, pk, constant::Type::SUDOKU, additions_);
      // LocalAddr holds just the session's made-up name, so the peer's address is put into the
      // metadata here.
      vantorel::inbound::SetSrcAddr(*m, remote);
      tunnel_->HandleUDPPacket(std::move(up), std::move(m));
    }
    (void)conn->Close();
  }

  // Accepts streams until AcceptStream fails, then closes the session. Each stream's opening
  // payload carries its target address.
  Task<> mux(net::ConnPtr conn) {
    auto s = mux::Session::NewServer(conn);
    if (!s) {
      (void)conn->Close();
      co_return;
    }
    auto session = *s;
    auto self = shared_from_this();
    for (;;) {
      auto a = co_await session->AcceptStream();
      if (!a) break;
      std::span<const std::byte> p(a->payload);
      auto target = DecodeAddress(p);
      // One undecodable open costs its own stream, not the session.
      if (!target) {
        (void)a->stream->Close();
        continue;
      }
      auto socks = socks5::ParseAddr(*target);
      if (socks.Bytes().empty()) {
        (void)a->stream->Close();
        continue;
      }
      net::ConnPtr st = a->stream;
      auto adds = additions_;
      // A task for each stream keeps a long transfer from holding up the accept loop. The captures
      // are copies because the locals of this pass end before the task does, and self keeps
      // handler_ alive after mux returns.
      Spawn(st->Executor(), [self, st, socks, adds]() -> Task<> {
        auto bytes = socks.Bytes();
        co_await self->handler_->HandleSocket(bytes, st, adds);
      });
    }
    session->Close();
  }

  Settings s_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  frame::ListenerHandlerPtr handler_;
  frame::FramePtr frame_;
  httpmask::TunnelServerPtr tunnelSrv_;  // none with the mask off
};

}  // namespace

Result<Settings> SettingsOf(const SudokuOption& o, const std::string& listen) {
  auto tableType = NormalizeTableType(o.TableType);
  if (!tableType) return Fail(tableType.error());
  Settings s;
  s.Listen = listen;
  auto& c = s.Conf;
  c.Key = o.Key;
  c.AEADMethod = o.AEADMethod.empty() ? "chacha20-poly1305" : o.AEADMethod;
  int pmin = int(o.PaddingMin.value_or(10)), pmax = int(o.PaddingMax.value_or(30));
  if (!o.PaddingMin && o.PaddingMax && *o.PaddingMax < 10) pmin = int(*o.PaddingMax);
  if (o.PaddingMin && !o.PaddingMax && *o.PaddingMin > 30) pmax = int(*o.PaddingMin);
  c.PaddingMin = pmin;
  c.PaddingMax = pmax;
  c.EnablePureDownlink = o.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = int(o.HandshakeTimeoutSecond.value_or(5));
  c.DisableHTTPMask = o.DisableHTTPMask;
  c.HTTPMaskMode = o.HTTPMaskMode;
  c.HTTPMaskPathRoot = TrimSpace(o.PathRoot);
  auto tables = NewServerTablesWithCustomPatterns(ServerAEADSeed(o.Key), *tableType, o.CustomTable, o.CustomTables);
  if (!tables) return Fail(tables.error());
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = std::move(*tables);
  }
  s.Fallback = TrimSpace(o.Fallback);
  s.MuxOption = o.MuxOption;
  return s;
}

Result<constant::MultiAddrListenerPtr> New(const Settings& s, constant::TunnelPtr tunnel, Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), kDefaultInName);
  if (s.Conf.AEADMethod == "none") log::Warnln("[Sudoku] %s: aead-method none leaves the stream unprotected", s.Listen);
  auto l = std::make_shared<Listener>(s, std::move(tunnel), std::move(additions));
  if (auto r = l->start(); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  return constant::MultiAddrListenerPtr(std::move(l));
}

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<SudokuOption> o) {
  if (o->Key.empty()) return Fail(Error::New("sudoku inbound requires key"));
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*o));
  if (!b) return Fail(b.error());
  o->PathRoot = TrimSpace(o->PathRoot);
  o->Fallback = TrimSpace(o->Fallback);
  if (o->HTTPMask) {
    o->DisableHTTPMask = o->HTTPMask->Disable;
    if (!o->HTTPMask->Mode.empty()) o->HTTPMaskMode = o->HTTPMask->Mode;
    if (auto p = TrimSpace(o->HTTPMask->PathRoot); !p.empty()) o->PathRoot = p;
  }
  auto settings = SettingsOf(*o, b->RawAddress());
  if (!settings) return Fail(settings.error());
  auto start = [s = std::move(*settings)](constant::TunnelPtr t, Additions adds) {
    return New(s, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(o), std::move(*b), "Sudoku", "sudoku", start);
}

}  // namespace vantorel::sudoku::server
