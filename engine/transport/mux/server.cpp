/*
 * Turns one accepted connection into a multiplexed session and hands its inner streams to a
 * ServerHandler. The order is fixed: the preface is read raw, padding is layered on if the preface
 * asks for it, the session layer starts on top, and an accept loop spawns one serveStream task per
 * stream. That task reads the stream's request and chooses between TCP, UDP and the bandwidth
 * exchange.
 */
#include "transport/mux/server.h"

#include "common/runtime.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"

namespace vantorel::mux {

Result<std::shared_ptr<Service>> Service::New(std::weak_ptr<ServerHandler> handler, ServiceOptions o) {
  if (o.Brutal) return Fail(Error::New("TCP Brutal is only supported on Linux"));
  return std::make_shared<Service>(std::move(handler), o);
}

Task<Result<void>> Service::NewConnection(Context ctx, net::ConnPtr conn, NetAddr source) {
  auto self = shared_from_this();
  auto p = co_await ReadPreface(*conn);
  if (!p) {
    (void)conn->Close();
    co_return Fail(p.error());
  }
  if (p->padding) {
    // The client's flag decides, so a padded client is served even when o_.Padding is off. The
    // layer goes on only now because the preface itself is not padded.
    conn = NewPaddingConn(std::move(conn));
  } else if (o_.Padding) {
    (void)conn->Close();
    co_return Fail(Error::New("non-padded connection rejected"));
  }
  auto s = NewServerSession(conn, Protocol(p->protocol));
  if (!s) {
    (void)conn->Close();
    co_return Fail(s.error());
  }
  SessionPtr session = std::move(*s);
  for (;;) {
    auto st = co_await session->Accept();
    if (!st) break;
    // Locked anew for each stream, so an idle session does not keep the handler alive.
    auto handler = handler_.lock();
    if (!handler) {
      (void)(*st)->Close();
      continue;
    }
    Spawn(conn->Executor(), [handler = std::move(handler), ctx, st = std::move(*st), source]() mutable {
      return serveStream(std::move(handler), std::move(ctx), std::move(st), std::move(source));
    });
  }
  (void)session->Close();
  co_return Result<void>{};
}

Task<> Service::serveStream(std::shared_ptr<ServerHandler> handler, Context ctx, net::ConnPtr stream, NetAddr source) {
  auto req = co_await ReadStreamRequest(*stream);
  if (!req) {
    handler->NewError(ctx, Errorf("read multiplex stream request: %w", req.error()));
    (void)stream->Close();
    co_return;
  }
  if (!(req->flags & kFlagUDP) && req->destination.host == kBrutalExchangeDomain) {
    std::byte rate[8];
    if (auto r = co_await socks5::ReadFull(*stream, rate); !r) {
      handler->NewError(ctx, Errorf("read brutal request: %w", r.error()));
      (void)stream->Close();
      co_return;
    }
    // This stream is not wrapped in NewServerStream, so the reply carries its own leading bytes:
    // two zeros, then the encoded message without its status byte.
    std::vector<std::byte> out{std::byte{0}, std::byte{0}};
    auto msg = EncodeErrorResponse("brutal is not enabled by the server");
    out.insert(out.end(), msg.begin() + 1, msg.end());
    (void)co_await stream->Write(out);
    (void)stream->Close();
    co_return;
  }
  // The stream is closed as soon as the handler's task returns, so a handler must be finished with
  // it by then.
  Result<void> r;
  if (!(req->flags & kFlagUDP)) {
    r = co_await handler->NewConnection(ctx, NewServerStream(stream), source, req->destination);
  } else if (req->flags & kFlagAddr) {
    auto pc = uot::NewPacketStream(NewServerStream(stream), uot::AddrForm::Socks, req->destination);
    r = co_await handler->NewPacketConnection(ctx, std::move(pc), source, req->destination);
  } else {
    auto pc = uot::NewPacketStream(NewServerStream(stream), uot::AddrForm::None, req->destination);
    r = co_await handler->NewPacketConnection(ctx, std::move(pc), source, req->destination);
  }
  if (!r) handler->NewError(ctx, r.error());
  (void)stream->Close();
}

}  // namespace vantorel::mux
