// The control server's HTTP/2 session: requests built from HEADERS and DATA frames under the same
// bounds as HTTP/1.1 (head and body sizes), replies pulled by nghttp2 as the peer's flow-control
// window allows. Floods of control frames are nghttp2's to refuse (its limits on queued
// acknowledgements, stream resets and CONTINUATION frames); piling up requests is refused here.

#include "common/asio.h"
#include "hub/route/h2.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace vantorel::route {

namespace {

bool connectionSpecific(http::field f) {
  switch (f) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

std::string_view textOf(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

struct H2Conn::Callbacks {
  static H2Conn* of(void* user) { return static_cast<H2Conn*>(user); }

  static bool isRequestHead(const nghttp2_frame* f) {
    return f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    if (!isRequestHead(f)) return 0;
    auto* c = of(user);
    if (c->requests_ >= kH2MaxRequests) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    c->streams_.emplace(f->hd.stream_id, std::make_shared<H2Exchange>(c->shared_from_this(), f->hd.stream_id));
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (!isRequestHead(f)) return 0;  // trailers are not kept
    auto* x = of(user)->find(f->hd.stream_id);
    if (!x || x->headTooLarge_) return 0;
    // Counted like a head line of HTTP/1.1: name, ": ", value, CRLF.
    x->headBytes_ += namelen + valuelen + 4;
    if (x->headBytes_ > kHeaderLimit) {
      x->headTooLarge_ = true;
      x->req_ = {};
      x->authority_.clear();
      return 0;
    }
    auto n = textOf(name, namelen);
    auto v = textOf(value, valuelen);
    if (n == ":method") {
      x->req_.method_string(v);
    } else if (n == ":path") {
      x->req_.target(v);
    } else if (n == ":authority") {
      x->authority_ = v;
    } else if (!n.starts_with(':')) {
      x->req_.insert(n, v);
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = of(user);
    auto* x = c->find(id);
    if (!x || x->answered_) return 0;
    auto& body = x->req_.body();
    if (body.size() + len > kBodyLimit || c->bodyBytes_ + len > kH2BodyBudget) {
      x->refuse(http::status::payload_too_large);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    c->bodyBytes_ += len;
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto* c = of(user);
    auto* x = c->find(f->hd.stream_id);
    if (!x) return 0;
    if (isRequestHead(f) && !x->answered_) {
      if (x->headTooLarge_) {
        x->refuse(http::status::request_header_fields_too_large);
      } else if (!x->authority_.empty()) {
        // The router checks Host; :authority stands for it and must not disagree with it.
        auto host = x->req_.find(http::field::host);
        if (host == x->req_.end()) {
          x->req_.set(http::field::host, x->authority_);
        } else if (host->value() != x->authority_) {
          x->refuse(http::status::bad_request);
        }
      }
    }
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) c->complete(*x);
    return 0;
  }

  // A reply of the server's own went out before the request's body ended: the client may stop
  // sending it (a reset with NO_ERROR says so without failing the reply).
  static int onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* x = of(user)->find(f->hd.stream_id);
    if (x && x->answered_ && !nghttp2_session_get_stream_remote_close(s, f->hd.stream_id))
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    of(user)->streamClosed(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* x = static_cast<H2Exchange*>(src->ptr);
    size_t n = std::min(len, x->out_.size() - x->outAt_);
    std::memcpy(buf, x->out_.data() + x->outAt_, n);
    x->outAt_ += n;
    if (x->outAt_ == x->out_.size()) {
      x->out_.clear();  // the buffer is kept for the stream's next record
      x->outAt_ = 0;
      x->wake();
      if (x->ended_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return ssize_t(n);
  }
};

H2Conn::H2Conn(asio::any_io_executor ex, Dispatch dispatch, std::function<void()> wantWrite)
    : ex_(std::move(ex)), dispatch_(std::move(dispatch)), wantWrite_(std::move(wantWrite)) {}

H2Conn::~H2Conn() = default;

Result<std::shared_ptr<H2Conn>> H2Conn::New(asio::any_io_executor ex, Dispatch dispatch,
                                            std::function<void()> wantWrite) {
  std::shared_ptr<H2Conn> c(new H2Conn(std::move(ex), std::move(dispatch), std::move(wantWrite)));
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) return Fail(Error::New("http2: out of memory"));
  // Closed streams are not kept for priorities: their state would only cost memory.
  nghttp2_option_set_no_closed_streams(opt, 1);
  auto session = vantorel::http::H2NewSession(
      true, c.get(),
      [](nghttp2_session_callbacks* cbs) {
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onData);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::onFrameSend);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
      },
      opt);
  nghttp2_option_del(opt);
  if (!session) return Fail(session.error());
  c->session_ = std::move(*session);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit}};
  int rv = nghttp2_submit_settings(c->session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv != 0) return Fail(Errorf("http2: %s", nghttp2_strerror(rv)));
  return c;
}

Result<void> H2Conn::Receive(std::span<const uint8_t> in) {
  if (dead_) return Fail(Error::New("http2: connection closed"));
  auto self = shared_from_this();
  receiving_ = true;
  auto rv = nghttp2_session_mem_recv(session_.get(), in.data(), in.size());
  receiving_ = false;
  kickLater_ = false;
  auto ready = std::move(ready_);
  ready_.clear();
  if (rv < 0) return Fail(Errorf("http2: %s", nghttp2_strerror(int(rv))));
  // Handlers start once the session is left: they may reply at once.
  for (auto& x : ready) {
    if (!x->closed_ && dispatch_) dispatch_(std::move(x));
  }
  kick();  // acknowledgements, window updates, replies of the server's own
  return {};
}

Result<void> H2Conn::Collect(std::vector<uint8_t>& out, size_t max) {
  if (dead_) return Fail(Error::New("http2: connection closed"));
  if (receiving_) return {};  // kicked again once the input is taken
  return vantorel::http::H2Collect(session_.get(), out, max);
}

bool H2Conn::Done() const {
  return dead_ || (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()));
}

void H2Conn::GoAway() {
  if (dead_) return;
  auto* s = session_.get();
  nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  kick();
}

void H2Conn::Shutdown() {
  if (dead_) return;
  dead_ = true;
  auto open = std::move(streams_);
  streams_.clear();
  for (auto& [id, x] : open) x->closed();
  dispatch_ = nullptr;
  wantWrite_ = nullptr;
}

H2Exchange* H2Conn::find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Conn::complete(H2Exchange& x) {
  if (x.answered_ || x.dispatched_ || !dispatch_) return;
  x.dispatched_ = true;
  auto it = streams_.find(x.id_);
  if (it != streams_.end()) ready_.push_back(it->second);
}

void H2Conn::streamClosed(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto x = std::move(it->second);
  streams_.erase(it);
  x->closed();
}

H2Exchange::H2Exchange(std::shared_ptr<H2Conn> conn, int32_t id)
    : conn_(std::move(conn)), id_(id), wake_(conn_->ex_, asio::steady_timer::time_point::max()) {
  ++conn_->requests_;
  req_.version(20);
}

H2Exchange::~H2Exchange() {
  conn_->bodyBytes_ -= req_.body().size();
  --conn_->requests_;
}

void H2Exchange::dropBody() {
  conn_->bodyBytes_ -= req_.body().size();
  std::string().swap(req_.body());
}

bool H2Exchange::submit(const Response& res, bool body) {
  if (closed_ || started_) return false;
  std::vector<std::pair<std::string, std::string_view>> fields;
  for (const auto& f : res) {
    if (connectionSpecific(f.name())) continue;
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    fields.emplace_back(std::move(name), f.value());
  }
  std::string status = std::to_string(res.result_int());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  nva.push_back(vantorel::http::H2Nv(":status", status));
  for (const auto& [name, value] : fields) nva.push_back(vantorel::http::H2Nv(name, value));
  nghttp2_data_provider dp{};
  dp.source.ptr = this;
  dp.read_callback = H2Conn::Callbacks::readBody;
  if (nghttp2_submit_response(session(), id_, nva.data(), nva.size(), body ? &dp : nullptr) != 0) return false;
  started_ = true;
  conn_->kick();
  return true;
}

void H2Exchange::refuse(http::status status) {
  answered_ = true;
  dropBody();
  if (started_ || closed_) return;
  Response res{status, 20};
  res.prepare_payload();
  ended_ = true;
  submit(res, false);
}

Task<bool> H2Exchange::drained() {
  while (!closed_ && !out_.empty()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kUseTuple);
  }
  co_return !lost_;
}

Task<bool> H2Exchange::Send(Response res) {
  auto st = res.result_int();
  bool body = !res.body().empty() && req_.method() != http::verb::head && st >= 200 && st != 204 && st != 304;
  // The body is in place before the session may ask for it.
  if (body) out_ = std::move(res.body());
  ended_ = true;
  if (!submit(res, body)) {
    out_.clear();
    co_return false;
  }
  co_return co_await drained();
}

Task<bool> H2Exchange::BeginStream(Response head) {
  co_return submit(head, true);
}

Task<bool> H2Exchange::WriteBody(std::string_view piece) {
  if (closed_ || !started_ || ended_) co_return false;
  out_.append(piece);
  nghttp2_session_resume_data(session(), id_);
  conn_->kick();
  co_return co_await drained();
}

void H2Exchange::CloseAfter() { conn_->GoAway(); }

void H2Exchange::OnGone(std::function<void()> f) {
  if (closed_ && lost_) {
    if (f) f();
    return;
  }
  onGone_ = std::move(f);
}

void H2Exchange::Finish() {
  if (closed_) return;
  if (!started_) {
    nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
    conn_->kick();
    return;
  }
  if (!ended_) {
    ended_ = true;
    nghttp2_session_resume_data(session(), id_);
    conn_->kick();
  }
}

void H2Exchange::closed() {
  if (closed_) return;
  closed_ = true;
  // A stream that ends before its whole reply was taken lost its peer.
  lost_ = !out_.empty() || !ended_;
  std::string().swap(out_);
  outAt_ = 0;
  wake();
  if (lost_) {
    if (auto f = std::move(onGone_)) f();
  }
  onGone_ = nullptr;
}

}  // namespace vantorel::route
