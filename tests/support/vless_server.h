#pragma once
// A VLESS server for tests, written from the wire format: it reads the request (version, user id,
// addons, command, destination), checks the user and its flow, answers 00 00 with its first write
// and serves the command: a TCP stream dialled to the destination, UDP datagrams (command 2; the
// packet-address encoding when the destination is its special name) through a UDP socket, and mux
// requests (XUDP) through ServeMuxSession. Hooks put the layers the peer needs under the request
// (a TLS server, the VLESS-encryption server handshake) and the Vision layer around the stream.
//
// It listens on 127.0.0.1 and runs its connections on the engine's runtime; Serve also takes
// connections a test accepted itself (behind a WebSocket or HTTP/2 server). Header-only: its users
// link the engine, the support library not.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/forward_conn.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/utils/uuid.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "inbound/listen.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/packet.h"
#include "protocol/vless/vless.h"
#include "protocol/vmess/udp.h"
#include "transport/mux/server.h"
#include "transport/socks5/socks5.h"
#include "transport/v2ray/mux.h"

namespace vantorel::testing {

class VlessServer {
 public:
  struct User {
    vless::UserId id{};
    std::string flow;  // "" or vless::kFlowVision; the request's addons must name the same flow
  };
  // Turns an accepted connection into the one the request is read from (a TLS server, the
  // VLESS-encryption server handshake). An error ends that connection (and is recorded).
  using AcceptFunc = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr accepted)>;
  // The Vision layer of the server side for a user with the Vision flow: (the VLESS stream, whose
  // first write carries the response header; the connection the request was read from; user id).
  using VisionFunc =
      std::function<Result<net::ConnPtr>(net::ConnPtr upper, net::ConnPtr lower, const vless::UserId& id)>;

  struct Options {
    std::vector<User> users;
    AcceptFunc accept;   // none: the accepted connection itself
    VisionFunc vision;   // none: a Vision user is refused ("vision: not built yet")
    bool listen = true;  // false: only Serve
  };

  // The user of a configured id text (UUIDMap: a UUID, or any text as a name-based one).
  static User UserOf(std::string_view uuid, std::string flow = "") {
    User u;
    auto id = utils::UUIDMap(uuid);
    std::memcpy(u.id.data(), id.data, u.id.size());
    u.flow = std::move(flow);
    return u;
  }
  // The accept hook of a TLS server (the engine's) with cfg.
  static AcceptFunc TLSAccept(tls::ServerConfigPtr cfg) {
    return [cfg](net::ConnPtr raw) -> Task<Result<net::ConnPtr>> {
      auto tc = std::make_shared<tls::Conn>(raw, cfg);
      auto bg = Context::Background();
      if (auto r = co_await tc->HandshakeContext(bg); !r) co_return Fail(r.error());
      co_return net::ConnPtr(tc);
    };
  }
  // The accept hook of VLESS encryption: the server handshake of inst over the connection.
  static AcceptFunc EncryptionAccept(vless::encryption::ServerInstancePtr inst) {
    return [inst](net::ConnPtr raw) -> Task<Result<net::ConnPtr>> {
      auto c = co_await inst->Handshake(raw);
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(std::move(*c));
    };
  }

  explicit VlessServer(Options o) : s_(std::make_shared<State>()) {
    s_->o = std::move(o);
    if (!s_->o.listen) return;
    auto acc = inbound::Listen("tcp", "127.0.0.1:0");
    if (!acc) return;
    s_->acc = std::make_shared<asio::ip::tcp::acceptor>(std::move(*acc));
    port_ = s_->acc->local_endpoint().port();
    Spawn(s_->acc->get_executor(), [s = s_]() -> Task<> {
      for (;;) {
        auto [ec, sock] = co_await s->acc->async_accept(kUseTuple);
        if (ec) co_return;
        net::ConnPtr raw = net::TcpConn::New(std::move(sock));
        Spawn(raw->Executor(), [s, raw]() -> Task<> { (void)co_await serve(s, raw); });
      }
    });
  }
  ~VlessServer() {
    if (s_->acc) asio::post(s_->acc->get_executor(), [acc = s_->acc] { acc->close(); });
  }
  VlessServer(const VlessServer&) = delete;
  VlessServer& operator=(const VlessServer&) = delete;

  // The listening port (0 without a listener).
  uint16_t Port() const { return port_; }
  // Serves one connection to its end (closing it); the result is what ended it.
  Task<Result<void>> Serve(net::ConnPtr conn) { return serve(s_, std::move(conn)); }

  // What the server saw, in order: "tcp <dest>", "udp <dest>", "mux", one entry per request and
  // per mux session ("mux tcp <dest>", "mux udp <dest>").
  std::vector<std::string> Requests() const {
    std::lock_guard l(s_->mu);
    return s_->requests;
  }
  // The errors that ended requests, in order.
  std::vector<std::string> Errors() const {
    std::lock_guard l(s_->mu);
    return s_->errors;
  }
  // Waits until at least n requests were recorded (false after a generous time).
  bool WaitRequests(size_t n) const {
    std::unique_lock l(s_->mu);
    return s_->cv.wait_for(l, std::chrono::seconds(30), [&] { return s_->requests.size() >= n; });
  }

  // The server's side of a VLESS stream: the response header 00 00 leaves with the first write.
  class ServerConn final : public net::ForwardConn<> {
   public:
    using ForwardConn::ForwardConn;
    Task<Result<size_t>> Write(std::span<const std::byte> b) override {
      if (sent_) co_return co_await conn_->Write(b);
      auto out = withHeader(b);
      if (auto r = co_await conn_->WriteBuffer(std::move(out)); !r) co_return Fail(r.error());
      sent_ = true;
      co_return b.size();
    }
    Task<Result<void>> WriteBuffer(buf::Buffer b) override {
      if (sent_) co_return co_await conn_->WriteBuffer(std::move(b));
      buf::Buffer given = std::move(b);
      auto r = co_await conn_->WriteBuffer(withHeader(given.Bytes()));
      if (r) sent_ = true;
      co_return r;
    }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return sent_; }

   private:
    buf::Buffer withHeader(std::span<const std::byte> b) const {
      size_t front = conn_->FrontHeadroom();
      auto out = buf::Buffer::WithHeadroom(front, front + 2 + b.size() + conn_->RearHeadroom());
      std::byte head[2] = {std::byte{vless::kVersion}, std::byte{0}};
      out.Write(head);
      out.Write(b);
      return out;
    }
    bool sent_ = false;
  };

  struct State;

 private:
  // Dials streams and relays datagrams of every request and mux session. Mux sessions may run on
  // after their request ended, so the handler keeps nothing: the server's state comes with the
  // context (weakly).
  class Handler final : public mux::ServerHandler {
   public:
    static Handler& Get() {
      static Handler h;
      return h;
    }
    Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr, NetAddr dest) override {
      note(ctx, "mux tcp " + dest.String());
      auto ex = conn->Executor();
      asio::ip::tcp::socket sock(ex);
      error_code ec;
      if (dest.ap.IsValid()) {
        auto ep = dest.ap.Tcp();
        std::tie(ec) = co_await sock.async_connect(ep, kUseTuple);
      } else {
        asio::ip::tcp::resolver resolver(ex);
        std::string port = std::to_string(dest.hostPort);
        auto [rec, eps] = co_await resolver.async_resolve(dest.host, port, kUseTuple);
        ec = rec;
        if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(sock, eps, kUseTuple);
      }
      if (ec) {
        (void)conn->Close();
        co_return Fail(Error::New("dial " + dest.String() + ": " + ec.message()));
      }
      co_await net::Relay(conn, net::TcpConn::New(std::move(sock)));
      co_return Result<void>{};
    }
    // Each datagram goes to the address it came with; every answer goes back with its source.
    Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr pc, NetAddr, NetAddr dest) override {
      note(ctx, "mux udp " + dest.String());
      auto ex = pc->Executor();
      auto sock = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
      Spawn(ex, [sock, pc]() -> Task<> {
        std::vector<std::byte> b(65535);
        for (;;) {
          asio::ip::udp::endpoint from;
          auto [ec, n] = co_await sock->async_receive_from(asio::buffer(b.data(), b.size()), from, kUseTuple);
          if (ec) co_return;
          NetAddr src = NetAddr::Udp(AddrPort::FromAsio(from));
          if (!co_await pc->WriteTo(std::span(b.data(), n), src)) co_return;
        }
      });
      Result<void> out;
      for (;;) {
        auto p = co_await pc->WaitReadFrom();
        if (!p) {
          if (!p.error().Is(net::ErrEOF())) out = Fail(p.error());
          break;
        }
        if (!p->from.ap.IsValid()) continue;  // the tests' targets are on loopback
        auto data = p->data.IsNull() ? std::span<const std::byte>() : std::span<const std::byte>(p->data.Bytes());
        auto ep = p->from.ap.Udp();
        (void)co_await sock->async_send_to(asio::buffer(data.data(), data.size()), ep, kUseTuple);
      }
      error_code ignored;
      sock->close(ignored);
      (void)pc->Close();
      co_return out;
    }
    void NewError(const Context& ctx, const Error& e) override {
      if (auto s = stateOf(ctx)) s->note(std::nullopt, e.Message());
    }

    static constexpr const char* kKey = "vless-test-server";
    static std::shared_ptr<State> stateOf(const Context& ctx) {
      if (const std::any* v = ctx.Value(kKey)) {
        if (const auto* w = std::any_cast<std::weak_ptr<State>>(v)) return w->lock();
      }
      return nullptr;
    }

   private:
    // Sessions of a mux request are noted as they open (a direct request was noted already).
    static void note(const Context& ctx, std::string what) {
      if (ctx.Value("vless-test-mux") == nullptr) return;
      if (auto s = stateOf(ctx)) s->note(std::move(what), std::nullopt);
    }
  };

 public:
  struct State {
    Options o;
    std::shared_ptr<asio::ip::tcp::acceptor> acc;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> requests, errors;
    void note(std::optional<std::string> request, std::optional<std::string> error) {
      {
        std::lock_guard l(mu);
        if (request) requests.push_back(std::move(*request));
        if (error) errors.push_back(std::move(*error));
      }
      cv.notify_all();
    }
  };

 private:
  struct Request {
    vless::UserId id{};
    vless::Addons addons;
    vless::Command command = vless::Command::Tcp;
    NetAddr dest;
  };

  // Reads the request header; its errors name what was wrong.
  static Task<Result<Request>> readRequest(net::Conn& c) {
    Request q;
    std::byte head[18];
    if (auto r = co_await socks5::ReadFull(c, head); !r) co_return Fail(r.error());
    if (head[0] != std::byte{vless::kVersion}) co_return Fail(Errorf("vless: bad version %d", int(head[0])));
    std::memcpy(q.id.data(), head + 1, 16);
    std::vector<std::byte> addons(std::to_integer<size_t>(head[17]));
    if (auto r = co_await socks5::ReadFull(c, addons); !r) co_return Fail(r.error());
    auto a = vless::DecodeAddons(addons);
    if (!a) co_return Fail(a.error());
    q.addons = std::move(*a);
    std::byte cmd[1];
    if (auto r = co_await socks5::ReadFull(c, cmd); !r) co_return Fail(r.error());
    uint8_t command = std::to_integer<uint8_t>(cmd[0]);
    if (command < 1 || command > 3) co_return Fail(Errorf("vless: bad command %d", int(command)));
    q.command = vless::Command(command);
    if (q.command == vless::Command::Mux) co_return q;
    std::byte pt[3];
    if (auto r = co_await socks5::ReadFull(c, pt); !r) co_return Fail(r.error());
    uint16_t port = uint16_t(std::to_integer<uint16_t>(pt[0]) << 8 | std::to_integer<uint16_t>(pt[1]));
    q.dest.network = q.command == vless::Command::Udp ? "udp" : "tcp";
    switch (std::to_integer<uint8_t>(pt[2])) {
      case vless::kAddrIPv4:
      case vless::kAddrIPv6: {
        bool v4 = pt[2] == std::byte{vless::kAddrIPv4};
        std::array<uint8_t, 16> ip{};
        if (auto r = co_await socks5::ReadFull(c, std::as_writable_bytes(std::span(ip.data(), v4 ? 4 : 16))); !r) {
          co_return Fail(r.error());
        }
        q.dest.ap = AddrPort{v4 ? IPAddr::V4({ip[0], ip[1], ip[2], ip[3]}) : IPAddr::V6(ip), port};
        break;
      }
      case vless::kAddrDomain: {
        std::byte len[1];
        if (auto r = co_await socks5::ReadFull(c, len); !r) co_return Fail(r.error());
        std::string name(std::to_integer<size_t>(len[0]), '\0');
        if (auto r = co_await socks5::ReadFull(c, std::as_writable_bytes(std::span(name))); !r)
          co_return Fail(r.error());
        q.dest.host = std::move(name);
        q.dest.hostPort = port;
        break;
      }
      default: co_return Fail(Errorf("vless: bad address type %d", int(pt[2])));
    }
    co_return q;
  }

  static Task<Result<void>> serve(std::shared_ptr<State> s, net::ConnPtr raw) {
    auto r = co_await serveOne(s, raw);
    (void)raw->Close();
    if (!r && !r.error().Is(net::ErrEOF())) s->note(std::nullopt, r.error().Message());
    co_return r;
  }

  static Task<Result<void>> serveOne(std::shared_ptr<State> s, net::ConnPtr raw) {
    net::ConnPtr conn = raw;
    if (s->o.accept) {
      auto a = co_await s->o.accept(raw);
      if (!a) co_return Fail(a.error());
      conn = std::move(*a);
    }
    auto q = co_await readRequest(*conn);
    if (!q) co_return Fail(q.error());
    const User* user = nullptr;
    for (const auto& u : s->o.users) {
      if (u.id == q->id) user = &u;
    }
    if (!user) co_return Fail(Error::New("vless: unknown user"));
    if (q->addons.Flow != user->flow) {
      co_return Fail(Errorf("vless: flow %q where the user has %q", q->addons.Flow, user->flow));
    }
    net::ConnPtr stream = std::make_shared<ServerConn>(conn);
    if (user->flow == vless::kFlowVision) {
      if (!s->o.vision) co_return Fail(Error::New("vision: not built yet"));
      auto v = s->o.vision(stream, conn, user->id);
      if (!v) co_return Fail(v.error());
      stream = std::move(*v);
    }
    auto& h = Handler::Get();
    Context ctx = WithValue(Context::Background(), Handler::kKey, std::any(std::weak_ptr<State>(s)));
    NetAddr src = raw->RemoteAddr();
    switch (q->command) {
      case vless::Command::Tcp:
        s->note("tcp " + q->dest.String(), std::nullopt);
        co_return co_await h.NewConnection(ctx, stream, src, q->dest);
      case vless::Command::Udp: {
        s->note("udp " + q->dest.String(), std::nullopt);
        bool packetAddr = q->dest.host == vmess::kPacketAddrDomain;
        net::PacketConnPtr pc = std::make_shared<vless::PacketConn>(stream, q->dest, !packetAddr);
        if (packetAddr) pc = std::make_shared<vmess::PacketAddressConn>(std::move(pc));
        co_return co_await h.NewPacketConnection(ctx, pc, src, q->dest);
      }
      case vless::Command::Mux: break;
    }
    s->note("mux", std::nullopt);
    NetAddr mux{"tcp", {}, std::string(v2ray::kMuxCoolDomain), 0};
    Context mctx = WithValue(ctx, "vless-test-mux", std::any(true));
    co_return co_await v2ray::ServeMuxSession(mctx, stream, h, src, mux);
  }

  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
};

}  // namespace vantorel::testing
