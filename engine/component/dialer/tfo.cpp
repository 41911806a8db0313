#include "component/dialer/tfo.h"

#include "common/net/pipe.h"

namespace vantorel::dialer {

const Error& ErrUnexpectedEOF() {
  // Allocated once and never freed, so the reference stays valid even while statics are destroyed
  // at exit.
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

TfoConn::TfoConn(asio::any_io_executor ex, DialFunc dialFn)
    : dialed_(std::make_shared<Signal>(ex, 0)), ctx_(Context::Background()), dialFn_(std::move(dialFn)), ex_(ex) {
  std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), kDialWindow);
}

TfoConn::~TfoConn() { cancel_(); }

Task<Result<void>> TfoConn::Dial(std::span<const std::byte> earlyData) {
  auto self = shared_from_this();
  auto c = co_await dialFn_(ctx_, earlyData);
  if (!c) co_return Fail(c.error());
  // Stored before closed_ is tested, while Close sets closed_ before it loads conn_. Whatever the
  // interleaving, at least one side sees the other's store and closes the connection; swapping
  // either pair would break that.
  conn_.store(*c);
  // A Close that raced with the dial must not leave the new connection open.
  if (closed_.load()) {
    (void)(*c)->Close();
    co_return Fail(net::ErrClosedPipe());
  }
  dialed_->close();
  co_return Result<void>{};
}

Task<Result<size_t>> TfoConn::Write(std::span<const std::byte> b) {
  if (closed_.load()) co_return Fail(net::ErrClosedPipe());
  if (auto c = conn_.load()) co_return co_await c->Write(b);
  auto self = shared_from_this();
  if (auto r = co_await Dial(b); !r) co_return Fail(r.error());
  // The dial took b as early data, so its success counts as all of b written.
  co_return b.size();
}

Task<Result<size_t>> TfoConn::Read(std::span<std::byte> b) {
  if (closed_.load()) co_return Fail(net::ErrClosedPipe());
  auto c = conn_.load();
  if (!c) {
    auto self = shared_from_this();
    auto dialed = dialed_;
    // Ends with channel_closed once dialled, or aborted when the dial window closes.
    co_await Await(ctx_, [&](auto tok) { return dialed->async_receive(tok); });
    c = conn_.load();
    if (!c) co_return Fail(ErrUnexpectedEOF());
  }
  co_return co_await c->Read(b);
}

Result<void> TfoConn::Close() {
  closed_.store(true);
  cancel_();
  if (auto c = conn_.load()) return c->Close();
  return {};
}

Result<void> TfoConn::Abort() {
  closed_.store(true);
  cancel_();
  if (auto c = conn_.load()) return c->Abort();
  return {};
}

Result<void> TfoConn::CloseWrite() {
  if (auto c = conn_.load()) return c->CloseWrite();
  return Fail(net::ErrNotSupported());
}

NetAddr TfoConn::LocalAddr() const {
  if (auto c = conn_.load()) return c->LocalAddr();
  return NetAddr::Tcp(AddrPort{});
}

NetAddr TfoConn::RemoteAddr() const {
  if (auto c = conn_.load()) return c->RemoteAddr();
  return NetAddr::Tcp(AddrPort{});
}

Result<void> TfoConn::SetDeadline(net::TimePoint t) {
  if (auto c = conn_.load()) return c->SetDeadline(t);
  return {};
}

Result<void> TfoConn::SetReadDeadline(net::TimePoint t) {
  if (auto c = conn_.load()) return c->SetReadDeadline(t);
  return {};
}

Result<void> TfoConn::SetWriteDeadline(net::TimePoint t) {
  if (auto c = conn_.load()) return c->SetWriteDeadline(t);
  return {};
}

net::Conn* TfoConn::Upstream() const { return conn_.load().get(); }

}  // namespace vantorel::dialer
