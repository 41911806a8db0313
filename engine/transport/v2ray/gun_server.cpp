// The server half of the gRPC tunnel: a request handler for the engine's HTTP/2 server.

#include "common/asio.h"
#include "common/net/deadline_conn.h"
#include "transport/v2ray/gun.h"

namespace vantorel::v2ray::gun {
namespace {

// The request body as the tunnel reads it: read errors other than end of stream come back as
// "h2: <text>".
class requestBody final : public net::Conn {
 public:
  explicit requestBody(http::H2ServerStreamPtr st) : st_(std::move(st)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await st_->Read(b);
    // End of stream has to pass unchanged, because Conn::Read tests for it to tell a finished
    // tunnel from a broken one.
    if (!n && !n.error().Is(net::ErrEOF())) co_return Fail(Errorf("h2: %s", n.error().Message()));
    co_return n;
  }
  // The tunnel writes to the stream itself, which it is given separately as its writer.
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(net::ErrNotSupported()); }
  Result<void> Close() override { return st_->Close(); }
  NetAddr LocalAddr() const override { return st_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return st_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return st_->Executor(); }

 private:
  http::H2ServerStreamPtr st_;
};

Task<void> notFound(http::H2ServerStreamPtr st) {
  // No body is sent when the header could not be written.
  if (!st->WriteHeader(404, {{"content-type", "text/plain; charset=utf-8"}})) co_return;
  static constexpr std::string_view body = "404 page not found\n";
  (void)co_await st->Write(std::as_bytes(std::span(body)));
}

}  // namespace

http::H2ServerOptions ServerOptions() {
  http::H2ServerOptions o;
  o.MaxConcurrentStreams = kMaxTunnelsPerConn;
  o.InitialStreamWindow = kStreamWindow;
  o.InitialConnWindow = kConnWindow;
  o.MaxReadFrameSize = kMaxFrame;
  return o;
}

namespace {

// Fixed when the handler is made, then shared as const by its requests.
struct handlerSettings {
  std::string path;
  ConnHandler handler;
  http::H2Handler fallback;
};

// Its arguments live in the frame: the handler object may go before the request ends.
Task<void> serve(std::shared_ptr<const handlerSettings> h, http::H2ServerRequest req, http::H2ServerStreamPtr st) {
  auto ct = http::H2HeaderValue(req.Header, "content-type");
  if (req.Path != h->path || req.Method != "POST" || !ct || !ct->starts_with("application/grpc")) {
    if (h->fallback) {
      co_await h->fallback(std::move(req), std::move(st));
    } else {
      co_await notFound(std::move(st));
    }
    co_return;
  }
  if (!st->WriteHeader(200, {{"content-type", "application/grpc"}, {"te", "trailers"}})) co_return;
  // Named arguments: GCC 12 copies a temporary argument of a coroutine bit by bit.
  net::ConnPtr body = std::make_shared<requestBody>(st);
  net::ConnPtr response = st;
  co_await ServeTunnel(body, response, req.LocalAddr, req.RemoteAddr, h->handler);
}

}  // namespace

Task<void> ServeTunnel(net::ConnPtr body, net::ConnPtr response, NetAddr local, NetAddr remote, ConnHandler handler) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(
      ex,
      [body, local, remote](Conn& conn) -> Task<Result<net::ConnPtr>> {
        conn.SetAddrs(local, remote);
        co_return net::ConnPtr(body);
      },
      std::move(response), nullptr);
  (void)co_await c->Init();  // a failed start shows on reads
  auto w = std::make_shared<h2ConnWrapper>(std::make_shared<net::DeadlineConn>(c));
  co_await handler(w);
  w->CloseWrapper();
}

http::H2Handler NewServerHandler(std::string serviceName, ConnHandler handler, http::H2Handler fallback) {
  // The name becomes a path once, here, and serve compares each request with the result.
  auto h = std::make_shared<const handlerSettings>(
      handlerSettings{ServiceNameToPath(serviceName), std::move(handler), std::move(fallback)});
  return [h](http::H2ServerRequest req, http::H2ServerStreamPtr st) { return serve(h, std::move(req), std::move(st)); };
}

Task<Result<size_t>> h2ConnWrapper::Write(std::span<const std::byte> b) {
  // Tested on entry only, so a write that is already past this point is not interrupted. The flag
  // is atomic because CloseWrapper may run on another thread.
  if (closed_) co_return Fail(net::ErrClosed());
  co_return co_await c_->Write(b);
}

Task<Result<void>> h2ConnWrapper::WriteBuffer(buf::Buffer b) {
  // A refused buffer is released along with this call, as b is held by value.
  if (closed_) co_return Fail(net::ErrClosed());
  co_return co_await c_->WriteBuffer(std::move(b));
}

}  // namespace vantorel::v2ray::gun
