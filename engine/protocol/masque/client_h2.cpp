/*
 * Dials an IP tunnel over one HTTP/2 CONNECT stream and moves packets through it as DATAGRAM
 * capsules. ConnectTunnelH2 goes from dial to client connection, URI check and round trip, closes
 * what it has opened when a step fails, and wraps the stream of a 200 answer in an h2IpConn.
 * Outgoing packets are checked and then framed; incoming capsules are unframed and then checked.
 * Both directions share closed_, which makes calls after Close report net::ErrClosed.
 */
#include "protocol/masque/client_h2.h"

#include <atomic>
#include <mutex>

#include "common/log/log.h"
#include "common/net/conn.h"
#include "protocol/masque/packet.h"
#include "transport/http3/capsule.h"

namespace vantorel::masque {

namespace {

// The stream's two directions: capsules written whole, one writer at a time; capsules read one
// after another, one reader at a time (a task at a time per direction).
class h2IpConn final : public IpConn {
 public:
  // str_ is declared before rd_, so it copies s before rd_ moves it away; the other order would
  // leave str_ null.
  explicit h2IpConn(std::shared_ptr<net::Conn> s) : str_(s), rd_(std::move(s), kMaxDatagramCapsule) {}
  ~h2IpConn() override { (void)Close(); }

  Task<Result<std::span<const uint8_t>>> ReadPacket() override {
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosed());
      auto op = rd_.NextDatagram();
      auto d = co_await std::move(op);
      if (!d) {
        // Read before Close sets the flag: false means the stream itself failed, and that error
        // must reach the caller once.
        bool was = closed_.load();
        (void)Close();
        co_return Fail(was ? net::ErrClosed() : d.error());
      }
      if (auto ok = CheckReceivedPacket(*d); !ok) {
        log::Debugln("dropping proxied packet: %s", ok.error());
        continue;
      }
      // d ends with this iteration, so the bytes move into the member that the returned span
      // points at.
      last_ = std::move(*d);
      co_return std::span<const uint8_t>(last_);
    }
  }

  Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) override {
    // Runs before the framing because it lowers the TTL in place, and the capsule must carry the
    // changed bytes.
    if (auto ok = PrepareProxiedPacket(packet); !ok) {
      log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", packet.size(), ok.error());
      co_return std::vector<uint8_t>{};
    }
    if (closed_) co_return Fail(net::ErrClosed());
    // Kept in the coroutine's frame, since Write is given only a view of it.
    auto capsule = DatagramCapsule(packet);
    auto op = str_->Write(std::as_bytes(std::span(capsule)));
    auto r = co_await std::move(op);
    if (!r) {
      if (closed_) co_return Fail(net::ErrClosed());
      co_return Fail(Errorf("connect-ip: failed to send datagram capsule: %w", r.error()));
    }
    co_return std::vector<uint8_t>{};
  }

  Result<void> Close() override {
    {
      // The lock covers the flag alone: the first caller goes on to close the stream, later ones
      // return at once.
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    // The server sees the end of the request body; our reads end too.
    (void)str_->CloseWrite();
    return str_->Close();
  }

 private:
  std::shared_ptr<net::Conn> str_;
  http3::CapsuleReader rd_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::vector<uint8_t> last_;
};

}  // namespace

IpConnPtr NewH2IpConn(std::shared_ptr<net::Conn> stream) { return std::make_shared<h2IpConn>(std::move(stream)); }

Task<Result<H2Tunnel>> ConnectTunnelH2(const Context& ctx, const H2Transport& t, std::string uri) {
  auto dial = t.Dial(ctx);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(Errorf("connect-ip: failed to create client connection: %w", conn.error()));
  auto cc = http::NewH2ClientConn(*conn, t.Options);
  if (!cc) {
    (void)(*conn)->Close();
    co_return Fail(Errorf("connect-ip: failed to create client connection: %w", cc.error()));
  }
  auto transport = *cc;
  auto fail = [&](const Error& e) -> Error {
    (void)transport->Close();
    if (IsAccessDenied(e)) return ErrLoginFailed();
    return Errorf("failed to dial connect-ip over HTTP/2: %w", e);
  };
  auto u = ParseConnectURI(uri);
  if (!u) co_return Fail(fail(u.error()));

  http::H2Request req;
  req.Method = "CONNECT";
  req.Scheme = std::string(u->scheme());
  req.Authority = AuthorityFromURL(*u);
  req.StreamBody = true;
  req.Header = {{"user-agent", ""}, {"cf-connect-proto", "cf-connect-ip"}, {"pq-enabled", "false"}};
  // The stream outlives the dial: ctx bounds the round trip only.
  auto op = transport->RoundTrip(ctx, std::move(req));
  auto rt = co_await std::move(op);
  if (!rt) co_return Fail(fail(Errorf("connect-ip: failed to send request: %w", rt.error())));
  auto& [head, stream] = *rt;
  if (head.Status < 200 || head.Status > 299) {
    (void)stream->Close();
    co_return Fail(fail(Errorf("connect-ip: server responded with %d", head.Status)));
  }
  auto ip = NewH2IpConn(stream);
  // A 204 fails here with "failed to dial connect-ip: 204 No Content", while a 404 has already
  // failed above with "server responded with 404".
  if (head.Status != 200) {
    (void)ip->Close();
    (void)transport->Close();
    co_return Fail(Errorf("failed to dial connect-ip: %v", StatusText(head.Status)));
  }
  co_return H2Tunnel{transport, ip};
}

}  // namespace vantorel::masque
