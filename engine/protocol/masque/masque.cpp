#include "protocol/masque/masque.h"

#include <boost/beast/http/status.hpp>

#include <mutex>

#include "common/log/log.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "protocol/masque/packet.h"
#include "transport/http3/capsule.h"
#include "transport/http3/frames.h"

namespace vantorel::masque {

namespace {

constexpr uint64_t kSettingConnectIP = 0x276;
// QUIC's CRYPTO_ERROR range with the TLS alert access_denied (49).
constexpr uint64_t kCryptoAccessDenied = 0x100 + 49;

// The platform side of the HTTP/3 tunnel: packets are HTTP datagrams of the request stream with
// context ID 0 in front; the stream itself carries capsules, which are read and dropped so that
// the tunnel learns when the server ends it.
class h3IpConn final : public IpConn, public std::enable_shared_from_this<h3IpConn> {
 public:
  explicit h3IpConn(http3::StreamPtr s) : str_(std::move(s)) {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx_ = c;
    cancel_ = cancel;
  }
  ~h3IpConn() override { (void)Close(); }

  void Start() { Spawn(str_->Executor(), readCapsules(shared_from_this())); }

  Task<Result<std::span<const uint8_t>>> ReadPacket() override {
    for (;;) {
      if (ctx_.Done()) co_return Fail(net::ErrClosed());
      auto op = str_->ReceiveDatagram(ctx_);
      auto d = co_await std::move(op);
      if (!d) {
        (void)Close();
        co_return Fail(ctx_.Done() && closed_ ? net::ErrClosed() : d.error());
      }
      last_ = std::move(*d);
      if (auto p = unwrap()) co_return *p;
    }
  }

  std::optional<std::span<const uint8_t>> TryReadPacket() override {
    while (!ctx_.Done()) {
      auto d = str_->TryReceiveDatagram();
      if (!d) return std::nullopt;
      last_ = std::move(*d);
      if (auto p = unwrap()) return p;
    }
    return std::nullopt;
  }

  Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) override {
    if (auto ok = PrepareProxiedPacket(packet); !ok) {
      log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", packet.size(), ok.error());
      co_return std::vector<uint8_t>{};
    }
    if (ctx_.Done()) co_return Fail(net::ErrClosed());
    out_.resize(packet.size() + 1);
    out_[0] = 0;  // context ID 0: a whole IP packet
    std::copy(packet.begin(), packet.end(), out_.begin() + 1);
    auto op = str_->SendDatagram(std::as_bytes(std::span(out_)));
    auto r = co_await std::move(op);
    if (!r) {
      if (closed_) co_return Fail(net::ErrClosed());
      if (auto* big = r.error().As<quic::DatagramTooLargeError>()) {
        // The sender learns the size that fits (the QUIC payload less the quarter stream ID and
        // the context ID) instead of losing its packet unseen.
        int64_t mtu = big->MaxDatagramPayloadSize - int64_t(http3::VarintLen(uint64_t(str_->ID()) / 4)) - 1;
        log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", packet.size(),
                     Errorf("connect-ip: packet too large for the tunnel (at most %d bytes)", mtu));
        co_return mtu > 0 ? PacketTooBig(packet, size_t(mtu)) : std::vector<uint8_t>{};
      }
      co_return Fail(r.error());
    }
    co_return std::vector<uint8_t>{};
  }

  Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    cancel_();
    return str_->Close();
  }

 private:
  static Task<void> readCapsules(std::shared_ptr<h3IpConn> self) {
    // Capsules are walked over without keeping their values; the end of the stream ends the tunnel.
    http3::CapsuleReader rd(self->str_, kMaxDatagramCapsule);
    std::weak_ptr<h3IpConn> weak = self;
    self.reset();
    for (;;) {
      auto op = rd.NextDatagram();
      auto c = co_await std::move(op);
      if (!c) break;  // DATAGRAM capsules on the stream are not used here: skipped like the rest
    }
    if (auto s = weak.lock()) (void)s->Close();
  }

  // The packet in last_, or none when it is dropped (debug log).
  std::optional<std::span<const uint8_t>> unwrap() const {
    auto in = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(last_.Bytes().data()), last_.Len());
    auto id = http3::ReadVarint(in);
    if (!id) {
      log::Debugln("dropping proxied packet: %s", "connect-ip: datagram without a context ID");
      return std::nullopt;
    }
    if (id->first != 0) {
      log::Debugln("dropping proxied packet: connect-ip: unknown context ID %d", id->first);
      return std::nullopt;
    }
    auto p = in.subspan(id->second);
    if (auto ok = CheckReceivedPacket(p); !ok) {
      log::Debugln("dropping proxied packet: %s", ok.error());
      return std::nullopt;
    }
    return p;
  }

  http3::StreamPtr str_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  buf::Buffer last_;
  std::vector<uint8_t> out_;
};

Error dialError(const Error& e) {
  if (IsAccessDenied(e)) return ErrLoginFailed();
  return Errorf("failed to dial connect-ip: %v", e);
}

}  // namespace

const Error& ErrLoginFailed() {
  static const Error& e = *new Error(Error::New(
      "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service"));
  return e;
}

bool IsAccessDenied(const Error& e) {
  if (auto* t = e.As<quic::TransportError>(); t && t->Remote && t->Code == kCryptoAccessDenied) return true;
  return e.Message().find("tls: access denied") != std::string::npos;
}

std::string StatusText(int status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
  return std::to_string(status) + " " + std::string(reason);
}

Task<Result<H3Tunnel>> ConnectTunnel(const Context& ctx, quic::ConnectionPtr conn, std::string uri) {
  http3::ClientOptions opts;
  opts.EnableDatagrams = true;
  opts.ExtraSettings = {{kSettingConnectIP, 1}};
  auto cc = http3::NewClientConn(conn, std::move(opts));
  if (!cc) {
    (void)conn->CloseWithError(0, "");
    co_return Fail(dialError(cc.error()));
  }
  auto transport = *cc;
  auto fail = [&](const Error& e) -> Error {
    (void)transport->Close();
    return dialError(e);
  };
  auto u = ParseConnectURI(uri);
  if (!u) co_return Fail(fail(u.error()));

  auto so = transport->PeerSettings(ctx);
  auto settings = co_await std::move(so);
  if (!settings) co_return Fail(fail(settings.error()));
  if (!settings->Datagrams()) co_return Fail(fail(Error::New("connect-ip: server didn't enable datagrams")));

  http3::Request req;
  req.Method = "CONNECT";
  req.Protocol = "cf-connect-ip";
  req.Scheme = std::string(u->scheme());
  req.Authority = std::string(u->encoded_host_and_port());
  req.Path = std::string(u->encoded_target());
  if (req.Path.empty()) req.Path = "/";
  req.Header = {{"capsule-protocol", "?1"}, {"user-agent", ""}};
  auto rt = transport->RoundTrip(ctx, std::move(req));
  auto resp = co_await std::move(rt);
  if (!resp) {
    // The step that failed names the error: opening the request stream, sending the head, or
    // reading the answer's head.
    const char* what = "connect-ip: failed to read response: %w";
    if (auto* p = resp.error().As<http3::RequestPhase>()) {
      if (p->kind == http3::RequestPhase::OpenStream) what = "connect-ip: failed to open request stream: %w";
      if (p->kind == http3::RequestPhase::SendRequest) what = "connect-ip: failed to send request: %w";
    }
    co_return Fail(fail(Errorf(what, resp.error())));
  }
  if (resp->Status < 200 || resp->Status > 299) {
    if (resp->Body) (void)resp->Body->Close();
    co_return Fail(fail(Errorf("connect-ip: server responded with %d", resp->Status)));
  }
  auto ip = std::make_shared<h3IpConn>(resp->Body);
  // Checked before the routes are sent: a server that answered otherwise may have ended the
  // stream already, and the status is what the caller must learn.
  if (resp->Status != 200) {
    (void)ip->Close();
    (void)transport->Close();
    co_return Fail(Errorf("failed to dial connect-ip: %v", StatusText(resp->Status)));
  }
  auto adv = FullRouteAdvertisement();
  auto wr = resp->Body->Write(std::as_bytes(std::span(adv)));
  if (auto w = co_await std::move(wr); !w) {
    (void)ip->Close();
    (void)transport->Close();
    co_return Fail(w.error());
  }
  ip->Start();
  co_return H3Tunnel{transport, ip};
}

}  // namespace vantorel::masque
