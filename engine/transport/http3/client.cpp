#include <map>

#include "common/asio.h"
#include "transport/http3/conn.h"
#include "transport/http3/qpack.h"

namespace vantorel::http3 {

namespace {

class bytesBody final : public BodyReader {
 public:
  explicit bytesBody(std::string b) : b_(std::move(b)) {}
  Task<Result<size_t>> Read(std::span<std::byte> out) override {
    // For an empty body this is already the answer to the first read.
    if (off_ == b_.size()) co_return Fail(net::ErrEOF());
    size_t n = std::min(out.size(), b_.size() - off_);
    std::memcpy(out.data(), b_.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  std::string b_;
  size_t off_ = 0;
};

// Early data may be processed twice, so only methods meant to be repeatable qualify. The match is
// case-sensitive.
bool earlyMethod(std::string_view m) { return m == "GET" || m == "HEAD"; }

class clientConn final : public ClientConn {
 public:
  explicit clientConn(H3ConnPtr c) : c_(std::move(c)) {}
  ~clientConn() override { (void)Close(); }

  Task<Result<Response>> RoundTrip(const Context& ctx, Request req) override;
  Task<Result<Settings>> PeerSettings(const Context& ctx) override { return c_->PeerSettings(ctx); }
  int ActiveRequests() const override { return c_->active.load(); }
  bool Usable() const override { return !closed_ && !c_->GoingAway() && !c_->Ended(); }
  const quic::ConnectionPtr& QUIC() const override { return c_->QUIC(); }
  Result<void> Close() override {
    // The first call closes; later ones, the destructor's included, do nothing and report success.
    if (closed_.exchange(true)) return {};
    return c_->QUIC()->CloseWithError(H3_NO_ERROR, "");
  }

 private:
  Task<Result<Response>> exchange(const Context& ctx, Request& req, const quic::StreamPtr& s);
  H3ConnPtr c_;
  std::atomic<bool> closed_{false};
};

namespace {

// e with the phase it happened in (its text unchanged).
Error inPhase(const Error& e, RequestPhase::Kind k) {
  if (e.As<RequestPhase>()) return e;
  return Error::WithDetail(e.Message(), RequestPhase{k}, {e});
}

}  // namespace

Task<Result<Response>> clientConn::RoundTrip(const Context& ctx, Request req) {
  auto c = c_;
  using P = RequestPhase;
  if (closed_) co_return Fail(inPhase(ErrClientClosed(), P::OpenStream));
  if (auto e = c->Ended()) co_return Fail(inPhase(*e, P::OpenStream));
  if (c->GoingAway()) co_return Fail(inPhase(Error::New("http3: connection is going away"), P::OpenStream));
  auto fields = RequestFields(req);
  if (!fields) co_return Fail(inPhase(fields.error(), P::SendRequest));
  // GETs may go in 0-RTT data; everything else waits for the handshake.
  if (!(req.AllowEarly && earlyMethod(req.Method))) {
    auto hs = co_await c->WaitHandshake(ctx);
    if (!hs) co_return Fail(inPhase(hs.error(), P::OpenStream));
  }
  auto block = EncodeFieldSection(*fields, c->PeerFieldSectionLimit());
  if (!block) co_return Fail(inPhase(block.error(), P::SendRequest));
  auto s = co_await c->QUIC()->OpenStreamSync(ctx);
  if (!s) co_return Fail(inPhase(s.error(), P::OpenStream));
  quic::StreamPtr stream = *s;
  // The context ends the exchange until the response head: the stream is reset both ways.
  auto reg = ctx.OnCancel([stream](const Error&) {
    stream->CancelWrite(H3_REQUEST_CANCELLED);
    stream->CancelRead(H3_REQUEST_CANCELLED);
  });
  auto wh = co_await StreamImpl::WriteHeaders(stream, *block);
  if (!wh) {
    (void)stream->Close();
    co_return Fail(inPhase(ctx.Err() ? *ctx.Err() : wh.error(), P::SendRequest));
  }
  auto resp = co_await exchange(ctx, req, stream);
  reg.Stop();
  if (!resp) {
    stream->CancelWrite(H3_REQUEST_CANCELLED);
    stream->CancelRead(H3_REQUEST_CANCELLED);
    (void)stream->Close();
    if (auto e = ctx.Err()) co_return Fail(inPhase(*e, P::ReadResponse));
    co_return Fail(inPhase(resp.error(), P::ReadResponse));
  }
  co_return resp;
}

// Writes the body in DATA frames, then FIN. A server that answers without reading the whole body
// stops our sending: that ends the body quietly, as its response may still be there.
Task<Result<void>> sendBody(BodyReader& body, const quic::StreamPtr& s) {
  std::vector<std::byte> chunk(16 * 1024);
  Bytes frame;
  for (;;) {
    auto n = co_await body.Read(chunk);
    if (!n) {
      if (n.error().Is(net::ErrEOF())) break;
      co_return Fail(Errorf("http3: reading request body: %w", n.error()));
    }
    // Header and payload share one buffer, reused between rounds, so a DATA frame goes out in one
    // write.
    frame.clear();
    AppendFrameHeader(frame, kFrameData, *n);
    auto* p = reinterpret_cast<const uint8_t*>(chunk.data());
    frame.insert(frame.end(), p, p + *n);
    auto w = co_await s->Write(std::as_bytes(std::span(frame)));
    if (!w) {
      if (w.error().As<quic::StreamError>()) break;
      co_return Fail(w.error());
    }
  }
  co_return s->CloseWrite();
}

// The duplex body's task: it keeps the stream, and resets it when the body fails.
Task<> pumpBody(BodyReaderPtr body, quic::StreamPtr s) {
  // Body and stream are held by value because this task runs detached and may outlast exchange.
  auto r = co_await sendBody(*body, s);
  if (!r) s->CancelWrite(H3_REQUEST_CANCELLED);
}

Task<Result<Response>> clientConn::exchange(const Context&, Request& req, const quic::StreamPtr& s) {
  auto c = c_;
  bool connect = req.Method == "CONNECT";
  bool duplex = req.Body && req.DuplexBody && !connect;
  if (duplex) {
    asio::co_spawn(s->Executor(), pumpBody(std::move(req.Body), s), asio::detached);
  } else if (req.Body && !connect) {
    if (auto r = co_await sendBody(*req.Body, s); !r) co_return Fail(inPhase(r.error(), RequestPhase::SendRequest));
  } else if (!connect) {
    if (auto r = s->CloseWrite(); !r) co_return Fail(inPhase(r.error(), RequestPhase::SendRequest));
  }
  // The stream is ready for datagrams before the head comes: a server may send them right after.
  auto reader = std::make_shared<FrameReader>(s);
  auto body = std::make_shared<StreamImpl>(c, s, reader);
  body->MarkHeadSent();
  if (c->DatagramsEnabled()) c->Register(s->ID(), body);
  if (connect && req.OnHeadSent) std::exchange(req.OnHeadSent, nullptr)(body);
  for (;;) {
    auto head = co_await ReadHead(false, *reader);
    if (!head) {
      if (head.error().As<ProtocolError>()) {
        auto* d = head.error().As<ProtocolError>();
        if (d->Code == H3_MESSAGE_ERROR)
          s->CancelRead(H3_MESSAGE_ERROR);
        else
          c->AbortWith(head.error());
      }
      co_return Fail(head.error());
    }
    if (!*head) co_return Fail(Error::New("http3: stream ended before the response head"));
    auto parsed = ParseResponseFields(std::move(**head));
    if (!parsed) co_return Fail(parsed.error());
    if (parsed->Status < 200) continue;  // informational
    body->SetRequest(std::move(req));
    Response out;
    out.Status = parsed->Status;
    out.Header = std::move(parsed->Header);
    out.Body = body;
    co_return out;
  }
}

// ---- Transport --------------------------------------------------------------------------------

// host:port of an authority, with 443 when it has no port (IPv6 literals keep their brackets).
std::string dialAddr(std::string_view authority) {
  auto colon = authority.rfind(':');
  auto bracket = authority.rfind(']');
  // A colon counts as a port separator only after the closing bracket. So host becomes host:443,
  // host:8443 stays as it is, and a bracketed literal with nothing behind the bracket gets :443 as
  // well.
  bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (hasPort) return std::string(authority);
  return std::string(authority) + ":443";
}

class transport final : public Transport, public std::enable_shared_from_this<transport> {
 public:
  explicit transport(TransportOptions o) : opts_(std::move(o)) {}
  ~transport() override { (void)Close(); }

  Task<Result<Response>> RoundTrip(const Context& ctx, Request req, RoundTripOptions opts) override;
  void CloseIdleConnections() override;
  Result<void> Close() override;

 private:
  // The state of one address. `gen` grows by one with each finished dial, so a waiter can tell
  // whether dialErr belongs to the dial it waited for.
  struct entry {
    ClientConnPtr conn;
    bool dialing = false;
    std::optional<Error> dialErr;
    uint64_t gen = 0;
  };
  // The pooled connection for addr, dialled when there is none usable (or it is `avoid`).
  Task<Result<ClientConnPtr>> get(const Context& ctx, const std::string& addr, bool onlyCached,
                                  const ClientConn* avoid);
  // Closes the replaced connections whose requests have ended. Under mu_.
  void pruneDraining() {
    // A connection stays while it has requests and its QUIC context still runs; one that has ended
    // goes even with requests left.
    std::erase_if(draining_, [](const ClientConnPtr& c) {
      if (c->ActiveRequests() > 0 && !c->QUIC()->Ctx().Done()) return false;
      (void)c->Close();
      return true;
    });
  }

  TransportOptions opts_;
  std::mutex mu_;
  net::Waiters waiters_;
  bool closed_ = false;
  std::map<std::string, entry> conns_;
  std::vector<ClientConnPtr> draining_;
};

Task<Result<ClientConnPtr>> transport::get(const Context& ctx, const std::string& addr, bool onlyCached,
                                           const ClientConn* avoid) {
  auto self = shared_from_this();
  CancelRegistration reg = ctx.OnCancel([this](const Error&) {
    std::lock_guard lk(mu_);
    waiters_.NotifyAll();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) co_return Fail(ErrClientClosed());
    if (auto e = ctx.Err()) co_return Fail(*e);
    auto& e = conns_[addr];
    if (e.conn && e.conn->Usable() && e.conn.get() != avoid) co_return e.conn;
    if (onlyCached) {
      if (!e.conn && !e.dialing) conns_.erase(addr);
      co_return Fail(ErrNoCachedConn());
    }
    if (e.dialing) {
      uint64_t gen = e.gen;
      co_await waiters_.Wait(lk);
      auto it = conns_.find(addr);
      if (it != conns_.end() && it->second.gen == gen + 1 && it->second.dialErr) co_return Fail(*it->second.dialErr);
      continue;
    }
    // Dial, with the lock released; requests for the same address wait for this dial. A
    // connection that got GOAWAY finishes its requests first.
    if (e.conn) {
      if (e.conn->ActiveRequests() > 0 && !e.conn->QUIC()->Ctx().Done())
        draining_.push_back(e.conn);
      else
        (void)e.conn->Close();
      e.conn.reset();
    }
    pruneDraining();
    e.dialing = true;
    lk.unlock();
    Result<ClientConnPtr> made = Fail(Error::New("http3: no dial function"));
    if (opts_.Dial) {
      auto qc = co_await opts_.Dial(ctx, addr);
      if (!qc)
        made = Fail(qc.error());
      else
        made = NewClientConn(*qc, opts_.Client);
    }
    lk.lock();
    auto& e2 = conns_[addr];
    e2.dialing = false;
    e2.gen++;
    waiters_.NotifyAll();
    if (!made) {
      e2.dialErr = made.error();
      co_return Fail(made.error());
    }
    e2.dialErr.reset();
    if (closed_) {
      (void)(*made)->Close();
      co_return Fail(ErrClientClosed());
    }
    e2.conn = *made;
    co_return *made;
  }
}

Task<Result<Response>> transport::RoundTrip(const Context& ctx, Request req, RoundTripOptions opts) {
  auto self = shared_from_this();
  auto addr = dialAddr(req.Authority);
  auto conn = co_await get(ctx, addr, opts.OnlyCachedConn, nullptr);
  if (!conn) co_return Fail(conn.error());
  auto cc = *conn;
  // A request without a body that the server rejected unprocessed (H3_REQUEST_REJECTED, as when
  // it goes away) is sent once more, on another connection.
  bool again = !req.Body && !opts.OnlyCachedConn;
  // Taken before req is moved into the first attempt.
  Request copy = again ? req : Request{};
  auto r = co_await cc->RoundTrip(ctx, std::move(req));
  if (r || !again) co_return r;
  auto* se = r.error().As<quic::StreamError>();
  // A reset of our own or another code goes back to the caller, since the server may already have
  // acted on the request.
  if (!se || !se->Remote || se->Code != H3_REQUEST_REJECTED) co_return r;
  // The rejecting connection is passed as `avoid`, so get replaces it. The second attempt is the
  // last, whatever its result.
  auto other = co_await get(ctx, addr, false, cc.get());
  if (!other) co_return Fail(other.error());
  auto oc = *other;
  co_return co_await oc->RoundTrip(ctx, std::move(copy));
}

void transport::CloseIdleConnections() {
  std::lock_guard lk(mu_);
  pruneDraining();
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto& e = it->second;
    if (e.conn && e.conn->ActiveRequests() == 0) {
      (void)e.conn->Close();
      e.conn.reset();
    }
    if (!e.conn && !e.dialing)
      it = conns_.erase(it);
    else
      ++it;
  }
}

Result<void> transport::Close() {
  std::lock_guard lk(mu_);
  // Once set, waiters in get and dials still under way end with ErrClientClosed. Running requests
  // are not waited for; their connections are closed below.
  closed_ = true;
  for (auto& [_, e] : conns_)
    if (e.conn) (void)e.conn->Close();
  conns_.clear();
  for (auto& c : draining_) (void)c->Close();
  draining_.clear();
  waiters_.NotifyAll();
  return {};
}

}  // namespace

BodyReaderPtr BytesBody(std::string body) { return std::make_shared<bytesBody>(std::move(body)); }

Result<ClientConnPtr> NewClientConn(quic::ConnectionPtr conn, ClientOptions opts) {
  if (!conn) return Fail(Error::New("http3: no QUIC connection"));
  auto settings = OurSettings(false, opts.EnableDatagrams, opts.ExtraSettings);
  if (!settings) return Fail(settings.error());
  auto c = std::make_shared<H3Conn>(std::move(conn), false, opts.EnableDatagrams, std::move(*settings));
  // Kept apart from construction because Start calls shared_from_this, which needs an owning
  // shared_ptr.
  c->Start();
  return std::make_shared<clientConn>(std::move(c));
}

// get and RoundTrip call shared_from_this, so the object has to be owned by a shared_ptr.
TransportPtr NewTransport(TransportOptions opts) { return std::make_shared<transport>(std::move(opts)); }

}  // namespace vantorel::http3
