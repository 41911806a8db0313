/*
 * Two Conn objects, side 0 the client and side 1 the server, work on one Shared, so what one side
 * writes, queues or closes is at once visible to the other. Its single mutex guards stream
 * buffers, incoming queues, datagrams and close state; a change is made under it and followed by a
 * wake-up of the waiters, who then test their own condition again. Opening a stream queues its far
 * half for the peer to accept, and CloseWithError ends both sides together. The queues have no
 * limit, so writing does not wait for a reader.
 */
#pragma once
// An in-memory pair of QUIC connections for the HTTP/3 tests: ordered byte streams with FIN,
// RESET_STREAM and STOP_SENDING, stream IDs as RFC 9000 numbers them, datagrams, a handshake the
// test completes, and application closes seen by both ends. No loss, no flow control.

#include <deque>
#include <mutex>

#include "common/asio.h"
#include "common/net/waiters.h"
#include "transport/quic/quic.h"

namespace vantorel::http3::memquic {

struct Shared;

// One direction of a stream. A FIN can stand next to unread data, which is still delivered first;
// a reset or stop discards the data, and the first code given for each is the one kept.
struct Dir {
  std::deque<uint8_t> data;
  bool fin = false;
  std::optional<uint64_t> reset;  // RESET_STREAM by the writer
  std::optional<uint64_t> stop;   // STOP_SENDING by the reader
};

struct StreamState {
  Dir dir[2];  // dir[s]: written by side s
};

struct Shared {
  std::mutex mu;
  net::Waiters w;
  std::optional<Error> closed;
  bool handshake = true;
  bool datagrams[2] = {true, true};
  // Far halves of streams the peer opened, kept in order of opening until side s accepts them.
  std::deque<std::shared_ptr<quic::Stream>> bidi[2], uni[2];  // incoming for side s
  std::deque<std::vector<uint8_t>> dgrams[2];
  // Next stream ID per side and kind. Conn::open adds 4 each time, so client bidirectional streams
  // get 0, 4, 8 and server unidirectional ones 3, 7, 11.
  int64_t next[2][2] = {{0, 2}, {1, 3}};  // [side][uni]
  Context ctx = Context::Background();
  CancelFunc cancel;
  void notify() { w.NotifyAll(); }
};

// With sh->mu held by lk: waits until ready() (which reads the state under the lock), the context
// ends or the connection closes.
template <class Ready>
Task<Result<void>> WaitFor(const std::shared_ptr<Shared>& sh, std::unique_lock<std::mutex>& lk, const Context& ctx,
                           Ready ready) {
  // A context that has already ended fails the wait even if ready() would be true. Inside the loop
  // the order is reversed: what is ready wins over a close or a cancellation.
  if (auto e = ctx.Err()) co_return Fail(*e);
  // The callback locks mu, so it is registered with the lock released; a callback run from within
  // OnCancel would otherwise deadlock. The state may change in this gap, which is why the loop
  // tests everything before its first wait.
  lk.unlock();
  auto reg = ctx.OnCancel([sh](const Error&) {
    std::lock_guard g(sh->mu);
    sh->notify();
  });
  lk.lock();
  for (;;) {
    if (ready()) co_return Result<void>{};
    if (sh->closed) co_return Fail(*sh->closed);
    if (auto e = ctx.Err()) co_return Fail(*e);
    co_await sh->w.Wait(lk);
  }
}

// One end of a stream. Both ends share a StreamState with mirrored sides: this one writes
// dir[side_] and reads dir[1 - side_].
class Stream final : public quic::Stream {
 public:
  Stream(std::shared_ptr<Shared> sh, std::shared_ptr<StreamState> st, int side, quic::StreamID id,
         asio::any_io_executor ex)
      : sh_(std::move(sh)), st_(std::move(st)), side_(side), id_(id), ex_(std::move(ex)) {}
  // Close locks mu, so the last reference to a stream must not be dropped while mu is held.
  ~Stream() override { (void)Close(); }

  quic::StreamID ID() const override { return id_; }
  // The order of the tests decides what the reader sees: a stop or reset hides the rest, buffered
  // bytes come before the FIN, and both are still delivered after the connection closed. With
  // "abc" and a FIN written, a 2-byte buffer gets 2 bytes, then 1, then ErrEOF.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Declared before lk, so that this reference keeps the mutex alive until the lock is released.
    auto sh = sh_;
    std::unique_lock lk(sh->mu);
    auto& d = st_->dir[1 - side_];
    for (;;) {
      if (d.stop) co_return Fail(streamErr(*d.stop, false));
      if (d.reset) co_return Fail(streamErr(*d.reset, true));
      if (!d.data.empty()) {
        size_t n = std::min(b.size(), d.data.size());
        std::copy_n(d.data.begin(), n, reinterpret_cast<uint8_t*>(b.data()));
        d.data.erase(d.data.begin(), d.data.begin() + n);
        co_return n;
      }
      if (d.fin) co_return Fail(net::ErrEOF());
      if (sh->closed) co_return Fail(*sh->closed);
      co_await sh->w.Wait(lk);
    }
  }
  // Accepts the whole span or fails, with no partial writes. The peer's STOP_SENDING comes back as
  // a remote stream error, our own earlier FIN or reset as ErrClosed.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto sh = sh_;
    std::lock_guard lk(sh->mu);
    auto& d = st_->dir[side_];
    if (sh->closed) co_return Fail(*sh->closed);
    if (d.stop) co_return Fail(streamErr(*d.stop, true));
    if (d.reset || d.fin) co_return Fail(net::ErrClosed());
    auto* p = reinterpret_cast<const uint8_t*>(b.data());
    d.data.insert(d.data.end(), p, p + b.size());
    sh->notify();
    co_return b.size();
  }
  Result<void> CloseWrite() override {
    std::lock_guard lk(sh_->mu);
    st_->dir[side_].fin = true;
    sh_->notify();
    return {};
  }
  void CancelWrite(uint64_t code) override {
    std::lock_guard lk(sh_->mu);
    auto& d = st_->dir[side_];
    // After a FIN whose bytes were all read there is nothing left to reset. With bytes still
    // unread the reset overtakes the FIN, and the reader gets the code instead of them.
    if (d.fin && d.data.empty()) return;
    if (!d.reset) d.reset = code;
    d.data.clear();
    sh_->notify();
  }
  void CancelRead(uint64_t code) override {
    std::lock_guard lk(sh_->mu);
    auto& d = st_->dir[1 - side_];
    if (!d.stop) d.stop = code;
    d.data.clear();
    sh_->notify();
  }
  Result<void> Close() override {
    std::lock_guard lk(sh_->mu);
    auto& out = st_->dir[side_];
    if (!out.reset) out.fin = true;
    auto& in = st_->dir[1 - side_];
    // Stops the peer's side with code 0 only if it is still open or holds unread bytes; a stream
    // read to its end, reset or already stopped keeps its state. This also makes a second Close
    // harmless.
    if (!(in.fin && in.data.empty()) && !in.reset && !in.stop) {
      in.stop = 0;
      in.data.clear();
    }
    sh_->notify();
    return {};
  }
  Task<Result<size_t>> Peek(std::span<std::byte>) override { co_return Fail(net::ErrNotSupported()); }
  NetAddr LocalAddr() const override { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:1")); }
  NetAddr RemoteAddr() const override { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:2")); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  // remote tells who ended the stream: false for our own stop, true for the peer's reset or stop.
  Error streamErr(uint64_t code, bool remote) const {
    return Error::WithDetail(fmt::format("stream {} canceled with error code {}", id_, code),
                             quic::StreamError{id_, code, remote});
  }
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<StreamState> st_;
  int side_;
  quic::StreamID id_;
  asio::any_io_executor ex_;
};

class Conn final : public quic::Connection {
 public:
  Conn(std::shared_ptr<Shared> sh, int side, asio::any_io_executor ex) : sh_(std::move(sh)), side_(side), ex_(ex) {}

  // No stream limit exists to wait for, so the context goes unused and the call completes without
  // suspending.
  Task<Result<quic::StreamPtr>> OpenStreamSync(const Context&) override { co_return open(false); }
  Task<Result<quic::StreamPtr>> OpenStream() override { co_return open(false); }
  Task<Result<quic::SendStreamPtr>> OpenUniStreamSync(const Context&) override {
    auto s = open(true);
    if (!s) co_return Fail(s.error());
    co_return quic::SendStreamPtr(*s);
  }
  Task<Result<quic::SendStreamPtr>> OpenUniStream() override { co_return co_await OpenUniStreamSync(sh_->ctx); }
  Task<Result<quic::StreamPtr>> AcceptStream(const Context& ctx) override {
    co_return co_await accept(ctx, sh_->bidi[side_]);
  }
  Task<Result<quic::ReceiveStreamPtr>> AcceptUniStream(const Context& ctx) override {
    auto s = co_await accept(ctx, sh_->uni[side_]);
    if (!s) co_return Fail(s.error());
    co_return quic::ReceiveStreamPtr(*s);
  }
  Task<Result<void>> SendDatagram(std::span<const std::byte> p) override {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed) co_return Fail(*sh_->closed);
    // Both sides must have datagrams enabled, as in State(); clearing either flag makes sending
    // fail in both directions.
    if (!sh_->datagrams[0] || !sh_->datagrams[1]) co_return Fail(Error::New("datagrams not enabled"));
    auto* b = reinterpret_cast<const uint8_t*>(p.data());
    sh_->dgrams[1 - side_].emplace_back(b, b + p.size());
    sh_->notify();
    co_return Result<void>{};
  }
  Task<Result<buf::Buffer>> ReceiveDatagram(const Context& ctx) override {
    auto sh = sh_;
    std::unique_lock lk(sh->mu);
    auto& q = sh->dgrams[side_];
    auto r = co_await WaitFor(sh, lk, ctx, [&] { return !q.empty(); });
    if (!r) co_return Fail(r.error());
    // The extra byte keeps the requested size above zero for an empty datagram.
    auto b = buf::Buffer::New(q.front().size() + 1);
    b.Write(std::as_bytes(std::span(q.front())));
    q.pop_front();
    co_return b;
  }
  // The first close wins: a later one from either side returns success and changes neither the
  // error nor closedCode, which is set only on the Conn that closed.
  Result<void> CloseWithError(uint64_t code, std::string_view reason) override {
    Error e = Error::New("");
    // Streams nobody accepted hold the shared state that queues them: they go with the close,
    // outside the lock (their Close takes it).
    std::deque<std::shared_ptr<quic::Stream>> unaccepted[4];
    {
      std::lock_guard lk(sh_->mu);
      if (sh_->closed) return {};
      for (int s = 0; s < 2; ++s) {
        unaccepted[s] = std::move(sh_->bidi[s]);
        unaccepted[2 + s] = std::move(sh_->uni[s]);
      }
      // Code 256 from side 0 reads "Application error 0x100 (client): " and then the reason.
      e = Error::WithDetail(fmt::format("Application error 0x{:x} ({}): {}", code, side_ ? "server" : "client", reason),
                            quic::ApplicationError{code, std::string(reason), false});
      sh_->closed = e;
      closedCode = code;
      sh_->notify();
    }
    // Cancelled after mu is released, because the callbacks registered in WaitFor lock it.
    sh_->ctx.Cancel(e);
    return {};
  }
  Context Ctx() const override { return sh_->ctx; }
  // Only callers waiting here are held back by the handshake flag; opening streams and sending
  // datagrams do not look at it.
  Task<Result<void>> HandshakeComplete(const Context& ctx) override {
    auto sh = sh_;
    std::unique_lock lk(sh->mu);
    co_return co_await WaitFor(sh, lk, ctx, [&] { return sh->handshake; });
  }
  NetAddr LocalAddr() const override { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:1")); }
  NetAddr RemoteAddr() const override { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:2")); }
  quic::ConnectionState State() const override {
    quic::ConnectionState s;
    s.SupportsDatagrams = sh_->datagrams[0] && sh_->datagrams[1];
    return s;
  }
  Result<quic::Bytes> ExportKeyingMaterial(std::string_view, std::span<const uint8_t>, size_t) const override {
    return Fail(net::ErrNotSupported());
  }
  void SetCongestionControl(quic::CongestionControlPtr) override {}
  asio::any_io_executor Executor() const override { return ex_; }

  std::optional<uint64_t> closedCode;

 private:
  Result<quic::StreamPtr> open(bool uni) {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed) return Fail(*sh_->closed);
    auto id = sh_->next[side_][uni];
    sh_->next[side_][uni] += 4;
    auto st = std::make_shared<StreamState>();
    auto mine = std::make_shared<Stream>(sh_, st, side_, id, ex_);
    // The far half is queued right away, so the peer can accept the stream before a byte is
    // written. Unidirectional streams use the same class; the pointer type handed out narrows them
    // to sending or receiving.
    auto theirs = std::make_shared<Stream>(sh_, st, 1 - side_, id, ex_);
    (uni ? sh_->uni : sh_->bidi)[1 - side_].push_back(theirs);
    sh_->notify();
    return quic::StreamPtr(mine);
  }
  Task<Result<quic::StreamPtr>> accept(const Context& ctx, std::deque<std::shared_ptr<quic::Stream>>& q) {
    auto sh = sh_;
    std::unique_lock lk(sh->mu);
    auto r = co_await WaitFor(sh, lk, ctx, [&] { return !q.empty(); });
    if (!r) co_return Fail(r.error());
    auto s = q.front();
    q.pop_front();
    co_return s;
  }
  std::shared_ptr<Shared> sh_;
  int side_;
  asio::any_io_executor ex_;
};

struct Pair {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Conn> client, server;
  void CompleteHandshake() {
    std::lock_guard lk(shared->mu);
    shared->handshake = true;
    shared->notify();
  }
};

// Both ends share one context, so a close by either side ends it for both. Pass handshakeDone =
// false to make HandshakeComplete wait until the test calls CompleteHandshake.
inline Pair NewPair(asio::any_io_executor ex, bool handshakeDone = true) {
  auto sh = std::make_shared<Shared>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  sh->ctx = ctx;
  sh->cancel = cancel;
  sh->handshake = handshakeDone;
  return Pair{sh, std::make_shared<Conn>(sh, 0, ex), std::make_shared<Conn>(sh, 1, ex)};
}

}  // namespace vantorel::http3::memquic
