/*
 * Carries a byte stream over one HTTP/2 connection as the bodies of a PUT request and its
 * response. The request is sent lazily: the first Read or Write opens it and waits for the
 * response head, and later calls reuse the stream. Readers and writers share one State, whose
 * closed flag, once set, makes new reads and writes fail.
 */
#include "transport/v2ray/h2.h"

#include <random>

#include "common/net/waiters.h"

namespace vantorel::v2ray {
namespace {

// Returns a reference, so an empty list needs a static string to point to. The generator is per
// thread and needs no lock.
const std::string& pickHost(const std::vector<std::string>& v) {
  static const std::string none;
  if (v.empty()) return none;
  thread_local std::mt19937 rng{std::random_device{}()};
  return v[rng() % v.size()];
}

}  // namespace

// openMu is held across the awaited round trip; mu guards the fields below and is released before
// any co_await.
struct h2Conn::State {
  net::AsyncMutex openMu;  // one request opened at a time
  std::mutex mu;
  http::H2ClientStreamPtr stream;
  bool closeAsked = false;  // the response head asked to close the connection
  bool closed = false;
};

h2Conn::h2Conn(net::ConnPtr conn, http::H2ClientConnPtr cc, H2Config cfg)
    : conn_(std::move(conn)), cc_(std::move(cc)), cfg_(std::move(cfg)), s_(std::make_shared<State>()) {}

h2Conn::~h2Conn() { (void)Close(); }

// After a head with "connection: close", a read opens a new request, while a write keeps using the
// current stream.
Task<Result<http::H2ClientStreamPtr>> h2Conn::stream(bool forRead) {
  auto s = s_;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) co_return Fail(net::ErrClosed());
  }
  auto usable = [&]() -> http::H2ClientStreamPtr {
    std::lock_guard lk(s->mu);
    if (s->stream && !(forRead && s->closeAsked)) return s->stream;
    return nullptr;
  };
  if (auto st = usable()) co_return st;
  co_await s->openMu.Lock();
  // Another task may have opened the stream while this one waited for openMu; without this second
  // look both would send a request.
  if (auto st = usable()) {
    s->openMu.Unlock();
    co_return st;
  }
  http::H2Request req;
  req.Method = "PUT";
  req.Scheme = "https";
  req.Authority = pickHost(cfg_.Hosts);
  req.Path = cfg_.Path;
  req.Header = {{"accept-encoding", "identity"}};
  req.StreamBody = true;
  auto ctx = Context::Background();
  auto rt = co_await cc_->RoundTrip(ctx, std::move(req));
  if (!rt) {
    s->openMu.Unlock();
    co_return Fail(rt.error());
  }
  auto& [head, st] = *rt;
  auto conn = http::H2HeaderValue(head.Header, "connection");
  http::H2ClientStreamPtr old;
  bool closed;
  {
    // Close or Abort may have run during the round trip. The new stream is then not stored, since
    // nobody would end it later.
    std::lock_guard lk(s->mu);
    closed = s->closed;
    if (!closed) {
      old = std::exchange(s->stream, st);
      s->closeAsked = conn && *conn == "close";
    }
  }
  s->openMu.Unlock();
  if (old) (void)old->CloseWrite();
  if (closed) {
    (void)st->Close();
    co_return Fail(net::ErrClosed());
  }
  co_return st;
}

Task<Result<size_t>> h2Conn::Read(std::span<std::byte> b) {
  auto st = co_await stream(true);
  if (!st) co_return Fail(st.error());
  co_return co_await (*st)->Read(b);
}

Task<Result<size_t>> h2Conn::Write(std::span<const std::byte> b) {
  auto st = co_await stream(false);
  if (!st) co_return Fail(st.error());
  co_return co_await (*st)->Write(b);
}

// Only the first caller gets true and takes the stream, so Close and Abort tear down once between
// them.
bool h2Conn::end(http::H2ClientStreamPtr& st) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return false;
  s_->closed = true;
  st = std::move(s_->stream);
  return true;
}

Result<void> h2Conn::Close() {
  http::H2ClientStreamPtr st;
  if (!end(st)) return {};
  if (st) {
    if (auto r = st->CloseWrite(); !r) return r;
  }
  return cc_->Close();
}

Result<void> h2Conn::Abort() {
  http::H2ClientStreamPtr st;
  if (!end(st)) return {};
  if (st) (void)st->Abort();
  return cc_->Close();
}

Result<void> h2Conn::CloseWrite() {
  http::H2ClientStreamPtr st;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return {};
    st = s_->stream;
  }
  // With no request open there is no body to end, so the whole connection closes.
  if (!st) return Close();
  return st->CloseWrite();
}

Task<Result<net::ConnPtr>> StreamH2Conn(const Context& ctx, net::ConnPtr conn, const H2Config& cfg) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto cc = http::NewH2ClientConn(conn, {});
  if (!cc) co_return Fail(cc.error());
  co_return net::ConnPtr(std::make_shared<h2Conn>(std::move(conn), std::move(*cc), cfg));
}

}  // namespace vantorel::v2ray
