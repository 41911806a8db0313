// The HTTP/2 connections: one nghttp2 session per transport connection, guarded by the
// connection's lock. A reader task feeds the session what the transport delivers and a writer task
// writes what the session has to send, both on the transport's executor; streams touch the
// session under the lock from whatever executor they run on and wake the writer.
//
// Flow control: the library sends no WINDOW_UPDATE of its own. A DATA payload opens the
// connection window at once (what streams hold is bounded by their own windows), and a stream's
// window opens as its reader takes the bytes, so a reader that stops holds back only its stream.
// Outgoing bodies wait in a short queue per stream (kMaxQueued): a Write appends and returns at
// once while the queue has room, so the writer task can send one body chunk while the next is being
// read, instead of a hand-over between the two tasks per chunk. DATA frames are sized as the
// peer's windows allow and copied from the queue straight into the writer's output.

#include "component/http/h2conn.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>

#include "common/buf/buffer.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/text/strings.h"
#include "component/http/h2.h"

namespace vantorel::http {

namespace {

using namespace std::chrono_literals;

// Header lists (names, values and 32 bytes each, as RFC 9113 counts them) a peer may send us.
constexpr size_t kMaxHeaderList = 64 << 10;
constexpr size_t kReadChunk = 32 << 10;
constexpr size_t kWriteChunk = 64 << 10;
// Body bytes a stream queues before its writes wait; a write larger than the room left is queued
// in pieces as room opens.
constexpr size_t kMaxQueued = 256 << 10;
// A request body left unread after a complete response is still taken in (and dropped) when the
// request said its length and at most this much of it is still to come.
constexpr int64_t kMaxDroppedRest = 4 << 20;

std::string_view textOf(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

bool connectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade" || name == "host";
}

bool deadlinePassed(net::TimePoint t) { return t != net::kNoDeadline && t <= Clock::now(); }

Error resetError(uint32_t code, bool byPeer) {
  return Error::WithDetail(std::string(byPeer ? "http2: stream reset by the peer: " : "http2: stream reset: ") +
                               nghttp2_http2_strerror(code),
                           H2ResetError{code});
}

const Error& errServerConnClosed() {
  static const Error& e = *new Error(Error::Wrap("http2: server connection closed", {ErrH2ConnLost()}));
  return e;
}

const Error& errStreamClosed() {
  static const Error& e = *new Error(Error::New("http2: stream closed"));
  return e;
}

const Error& errTooManyStreams() {
  static const Error& e = *new Error(Error::New("http2: too many concurrent streams"));
  return e;
}

// One stream's state, shared by the connection (while the session knows the stream) and the
// stream's handle. Guarded by the connection's lock.
struct StreamState {
  int32_t id = 0;
  net::Waiters waiters;  // the stream's reader, writer and response waiter

  // Receiving.
  H2Headers header;
  size_t headerBytes = 0;
  int status = 0;
  std::string method, scheme, authority, path, protocol;
  std::optional<H2ResponseHead> response;  // client: the final response head
  std::vector<uint8_t> in;                 // DATA not read yet (bounded by the stream's window)
  size_t inAt = 0;
  // A reader waiting with nothing buffered: DATA goes straight into its buffer (rdGot bytes so
  // far), and only what does not fit into `in`.
  std::span<std::byte> rdTo;
  size_t rdGot = 0;
  bool inEOF = false;
  int64_t contentLength = -1;  // server: the request's content-length, when it has one
  int64_t inTotal = 0;         // DATA payload bytes received
  // Server: the response is complete and the rest of the request body is taken in and dropped
  // until then (kNoDeadline: not draining).
  net::TimePoint drainUntil = net::kNoDeadline;

  // Sending: what writes queued (or the whole body of a request) and the session has not taken.
  bool hasBody = true;  // a data provider was submitted (or will be, with the server's head)
  std::deque<buf::Buffer> outQ;
  size_t outQueued = 0;
  bool writing = false;     // a write is queuing its bytes in pieces
  bool roomWanted = false;  // a write waits for room in the queue
  bool outEOF = false;      // END_STREAM asked for
  bool headerSent = false;  // server: the response head was submitted
  // RST_STREAM with this code once our END_STREAM went out: a server refusing the rest of the
  // request (NO_ERROR), a stream closed with queued bytes (CANCEL).
  std::optional<uint32_t> resetAfterEnd;
  bool endSent = false;                    // our END_STREAM went out
  bool headSent = false;                   // client: the request's HEADERS went out
  std::optional<uint32_t> resetAfterHead;  // client: a reset asked for before that

  bool closed = false;       // the session closed the stream
  bool localClosed = false;  // Close was called: reads fail
  std::optional<Error> err;  // reset or lost: reads and writes fail
  net::TimePoint rd = net::kNoDeadline, wr = net::kNoDeadline;
  bool gone = false;  // reset or lost before it ended in order
  std::function<void()> onGone;

  size_t unread() const { return in.size() - inAt; }
  // What was queued will never go out.
  void dropQueue() {
    outQ.clear();
    outQueued = 0;
  }
};
using StatePtr = std::shared_ptr<StreamState>;

class Core final : public std::enable_shared_from_this<Core> {
 public:
  Core(net::ConnPtr conn, bool server) : conn_(std::move(conn)), ex_(conn_->Executor()), server_(server) {}

  struct Settings {
    uint32_t maxFrame = 0, streamWindow = 0, connWindow = 0, maxStreams = 0;
    bool connectProtocol = false;
  };

  Result<void> Init(const Settings& cfg) {
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) return Fail(Error::New("http2: out of memory"));
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_no_closed_streams(opt, 1);
    // Heads we send may be as large as the peer takes; the limit on those we take is ours.
    nghttp2_option_set_max_send_header_block_length(opt, 2 * kMaxHeaderList);
    auto session = H2NewSession(
        server_, this,
        [](nghttp2_session_callbacks* cbs) {
          nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
          nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
          nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
          nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
          nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, onFrameNotSend);
          nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
          nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
          nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, dataLength);
          nghttp2_session_callbacks_set_send_data_callback(cbs, sendData);
        },
        opt);
    nghttp2_option_del(opt);
    if (!session) return Fail(session.error());
    session_ = std::move(*session);
    s_ = session_.get();
    std::vector<nghttp2_settings_entry> iv{{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kMaxHeaderList)}};
    if (server_) {
      iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, cfg.maxStreams});
      if (cfg.connectProtocol) iv.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
    } else {
      iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    }
    if (cfg.maxFrame) iv.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, cfg.maxFrame});
    if (cfg.streamWindow) iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, cfg.streamWindow});
    int rv = nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    if (rv == 0 && cfg.connWindow)
      rv = nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, int32_t(cfg.connWindow));
    if (rv != 0) return Fail(Errorf("http2: %s", nghttp2_strerror(rv)));
    lastFrame_ = lastActive_ = Clock::now();
    return {};
  }

  // Starts the reader, the writer and the keeper (pings, idle time-out).
  void Start() {
    auto self = shared_from_this();
    Spawn(ex_, readLoop(self));
    Spawn(ex_, writeLoop(self));
    Spawn(ex_, keeper(self));
  }

  const net::ConnPtr conn_;
  const asio::any_io_executor ex_;
  const bool server_;
  mutable std::mutex mu_;

  // Client.
  std::chrono::milliseconds readIdle_{0}, pingTimeout_{15000};
  std::chrono::milliseconds idleTimeout_{0};
  // Server.
  H2Handler handler_;
  std::function<asio::any_io_executor()> handlerEx_;  // where handlers run; empty: ex_
  size_t maxStreams_ = 0, maxHandlers_ = 0;
  size_t handlers_ = 0;  // handler tasks alive
  std::chrono::milliseconds unreadBodyTimeout_{0};
  size_t draining_ = 0;  // streams whose unread request body is taken in and dropped

  bool dead_ = false;
  std::optional<Error> deadErr_;  // the cause; none for a clean end
  net::Waiters doneWaiters_;

  // ---- Under the lock -------------------------------------------------------------------------

  void wake() { writerWaiters_.NotifyAll(); }

  StreamState* find(int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  bool closing() const { return dead_ || goaway_ || terminating_; }

  int active() const { return int(streams_.size()); }

  bool canOpen() const {
    return !closing() && nghttp2_session_check_request_allowed(s_) &&
           uint32_t(streams_.size()) < nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }

  Result<StatePtr> open(H2Request& req) {
    if (closing()) return Fail(dead_ ? lostError() : ErrH2ConnClosing());
    if (!nghttp2_session_check_request_allowed(s_)) return Fail(ErrH2ConnClosing());
    if (uint32_t(streams_.size()) >= nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS))
      return Fail(errTooManyStreams());
    bool connect = req.Method == "CONNECT";
    std::vector<std::string> names;
    names.reserve(req.Header.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(req.Header.size() + 4);
    nva.push_back(H2Nv(":method", req.Method));
    if (!connect) {
      nva.push_back(H2Nv(":scheme", req.Scheme));
      nva.push_back(H2Nv(":path", req.Path));
    }
    nva.push_back(H2Nv(":authority", req.Authority));
    for (const auto& h : req.Header) {
      names.push_back(text::AsciiLower(h.Name));
      if (connectionSpecific(names.back()) || names.back().starts_with(':')) continue;
      if (names.back() == "te" && text::AsciiLower(h.Value) != "trailers") continue;
      nva.push_back(H2Nv(names.back(), h.Value));
    }
    auto st = std::make_shared<StreamState>();
    st->hasBody = req.StreamBody || !req.Body.empty();
    if (!req.StreamBody && !req.Body.empty()) {
      auto b = buf::Buffer::New(req.Body.size());
      b.Write(std::as_bytes(std::span(req.Body)));
      st->outQueued = b.Len();
      st->outQ.push_back(std::move(b));
      st->outEOF = true;
    }
    nghttp2_data_provider dp{};
    dp.read_callback = readBody;
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), st->hasBody ? &dp : nullptr, nullptr);
    if (id < 0) return Fail(Errorf("http2: %s", nghttp2_strerror(id)));
    st->id = id;
    streams_.emplace(id, st);
    lastActive_ = Clock::now();
    wake();
    return st;
  }

  // Submits the server's response head with a data provider for the body.
  Result<void> respond(StreamState& st, int status, const H2Headers& header) {
    if (st.headerSent) return Fail(Error::New("http2: response head already written"));
    if (st.err) return Fail(*st.err);
    if (st.closed || dead_) return Fail(lostError());
    std::string code = std::to_string(status);
    std::vector<std::string> names;
    names.reserve(header.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(header.size() + 1);
    nva.push_back(H2Nv(":status", code));
    for (const auto& h : header) {
      names.push_back(text::AsciiLower(h.Name));
      if (connectionSpecific(names.back()) || names.back().starts_with(':')) continue;
      nva.push_back(H2Nv(names.back(), h.Value));
    }
    nghttp2_data_provider dp{};
    dp.read_callback = readBody;
    int rv = nghttp2_submit_response(s_, st.id, nva.data(), nva.size(), &dp);
    if (rv != 0) return Fail(Errorf("http2: %s", nghttp2_strerror(rv)));
    st.headerSent = true;
    wake();
    return {};
  }

  void resume(StreamState& st) {
    if (!st.closed && !dead_) nghttp2_session_resume_data(s_, st.id);
    wake();
  }

  // The stream was reset or lost: whoever asked learns of it.
  void gone(StreamState& st) {
    if (st.gone) return;
    st.gone = true;
    if (auto fn = std::move(st.onGone)) asio::post(ex_, std::move(fn));
    st.onGone = nullptr;
  }

  // RST_STREAM with code; the stream fails locally with err.
  void reset(StreamState& st, uint32_t code, const Error& err) {
    gone(st);
    if (!st.err) st.err = err;
    st.dropQueue();
    if (!server_ && !st.headSent) {
      // A RST_STREAM would overtake the HEADERS still queued, on a stream the peer does not know.
      if (!st.resetAfterHead) st.resetAfterHead = code;
    } else if (!st.closed && !dead_) {
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
      wake();
    }
    st.waiters.NotifyAll();
  }

  // Server, with our END_STREAM asked for while the request is still coming. A body of a said
  // length with at most kMaxDroppedRest of it to come is taken in and dropped, for
  // unreadBodyTimeout_ at most: a client may send all of its request before it reads the answer,
  // and some clients (curl 7.88) drop a complete answer when the refusal below reaches them before
  // their last DATA went out. Any other rest (a stream of unknown length, a large body) is refused
  // at once.
  void refuseRest(StreamState& st) {
    if (st.closed || dead_ || st.resetAfterEnd || st.drainUntil != net::kNoDeadline) return;
    if (st.contentLength >= 0 && st.contentLength - st.inTotal <= kMaxDroppedRest && unreadBodyTimeout_ > 0ms) {
      st.drainUntil = Clock::now() + unreadBodyTimeout_;
      ++draining_;
      // What is buffered will not be read either.
      consumed(st, st.unread());
      st.in.clear();
      st.inAt = 0;
      keeperWaiters_.NotifyAll();
      return;
    }
    resetRest(st);
  }

  // The rest of the request is refused with RST_STREAM NO_ERROR once our END_STREAM went out (at
  // once when it already did).
  void resetRest(StreamState& st) {
    st.resetAfterEnd = NGHTTP2_NO_ERROR;
    if (st.endSent && !st.closed && !dead_) {
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
      wake();
    }
  }

  void stopDrain(StreamState& st) {
    if (st.drainUntil == net::kNoDeadline) return;
    st.drainUntil = net::kNoDeadline;
    --draining_;
  }

  // Refuses the rest of the bodies drained for too long; when the next drain ends.
  net::TimePoint expireDrains(Clock::time_point now) {
    net::TimePoint next = net::kNoDeadline;
    for (auto& [id, st] : streams_) {
      if (st->drainUntil == net::kNoDeadline) continue;
      if (now < st->drainUntil) {
        next = std::min(next, st->drainUntil);
        continue;
      }
      stopDrain(*st);
      resetRest(*st);
    }
    return next;
  }

  // Bytes are queued and the peer's windows take all of them now: they go out without waiting for
  // the peer.
  bool sendsWithoutPeer(const StreamState& st) const {
    if (st.outQ.empty() || st.closed || dead_) return false;
    // A stream whose HEADERS are still queued has the peer's initial window.
    int32_t sw = nghttp2_session_get_stream_remote_window_size(s_, st.id);
    if (sw < 0) sw = int32_t(nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
    auto w = std::min(sw, nghttp2_session_get_remote_window_size(s_));
    return w >= 0 && st.outQueued <= size_t(w);
  }

  // The application took n bytes of the stream: its window opens by as much.
  void consumed(StreamState& st, size_t n) {
    if (st.closed || dead_ || n == 0) return;
    nghttp2_session_consume_stream(s_, st.id, n);
    // The library sends a WINDOW_UPDATE only once half the window was taken: most reads leave the
    // writer nothing to send, and waking it for nothing costs a task switch per read.
    if (nghttp2_session_want_write(s_)) wake();
  }

  Error lostError() const {
    if (server_) return errServerConnClosed();
    if (deadErr_ && !deadErr_->Is(ErrH2ConnLost())) return Errorf("%w: %w", ErrH2ConnLost(), *deadErr_);
    return ErrH2ConnLost();
  }

  // Ends the connection: every stream fails, the transport is closed. cause none: a clean end.
  void finish(std::optional<Error> cause) {
    if (dead_) return;
    dead_ = true;
    deadErr_ = std::move(cause);
    (void)conn_->Close();
    Error lost = lostError();
    for (auto& [id, st] : streams_) {
      st->closed = true;
      if (!st->err && !(st->inEOF && st->outEOF && st->outQ.empty())) {
        st->err = lost;
        gone(*st);
      }
      st->dropQueue();
      st->waiters.NotifyAll();
    }
    streams_.clear();
    draining_ = 0;
    wake();
    keeperWaiters_.NotifyAll();
    doneWaiters_.NotifyAll();
    handler_ = nullptr;  // it may hold what holds this connection
    auto fns = std::move(onClose_);
    onClose_.clear();
    for (auto& fn : fns) asio::post(ex_, std::move(fn));
  }

  // GOAWAY and an end once it went out; streams under way fail now.
  void terminate() {
    if (dead_ || terminating_) return;
    terminating_ = true;
    nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
    Error lost = lostError();
    for (auto& [id, st] : streams_) {
      if (!st->err) st->err = lost;
      gone(*st);
      st->waiters.NotifyAll();
    }
    if (writingNow_) {
      finish(std::nullopt);  // the writer is stuck in a write: no waiting for it
    } else {
      wake();
    }
  }

  void goAway() {
    if (closing()) return;
    goaway_ = true;
    nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_), NGHTTP2_NO_ERROR, nullptr,
                          0);
    wake();
    checkDone();
  }

  // A session that has nothing more to read or write (after GOAWAY, every stream ended) is done.
  void checkDone() {
    if (dead_) return;
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) finish(std::nullopt);
  }

  void onClose(std::function<void()> fn) {
    if (dead_) {
      asio::post(ex_, std::move(fn));
    } else {
      onClose_.push_back(std::move(fn));
    }
  }

 private:
  static Task<> readLoop(std::shared_ptr<Core> self) {
    buf::Buffer buf;
    for (;;) {
      if (buf.IsNull()) {
        // A read that took less than it could emptied the connection: the next bytes are waited
        // for without a buffer, here or in the layers below, so an idle connection holds none.
        // What the wait fails with the read reports.
        (void)co_await self->conn_->WaitReadable();
        buf = buf::Buffer::New(kReadChunk);
      }
      auto n = co_await self->conn_->Read(buf.Free());
      std::unique_lock lk(self->mu_);
      if (self->dead_) co_return;
      if (!n) {
        // The peer closing an idle connection is a clean end.
        bool clean = n.error().Is(net::ErrEOF()) && (self->streams_.empty() || self->terminating_);
        self->finish(clean ? std::nullopt : std::optional<Error>(n.error()));
        co_return;
      }
      self->lastFrame_ = Clock::now();
      self->pingSent_.reset();
      auto rv = nghttp2_session_mem_recv(self->s_, reinterpret_cast<const uint8_t*>(buf.Raw()), *n);
      if (*n < buf.Cap()) buf.Release();
      if (self->dead_) co_return;
      if (rv < 0) {
        self->finish(Errorf("http2: %s", nghttp2_strerror(int(rv))));
        co_return;
      }
      std::vector<Task<>> handlers;
      for (auto& st : self->ready_) {
        if (auto h = self->dispatch(st)) handlers.push_back(std::move(*h));
      }
      self->ready_.clear();
      self->wake();
      self->checkDone();
      lk.unlock();
      // Started outside the lock: a task spawned on this executor may begin at once.
      for (auto& h : handlers) Spawn(self->handlerEx_ ? self->handlerEx_() : self->ex_, std::move(h));
    }
  }

  static Task<> writeLoop(std::shared_ptr<Core> self) {
    std::vector<uint8_t> out;
    std::unique_lock lk(self->mu_);
    while (!self->dead_) {
      out.clear();
      self->out_ = &out;
      auto r = H2Collect(self->s_, out, kWriteChunk);
      self->out_ = nullptr;
      if (!r) {
        self->finish(r.error());
        break;
      }
      if (out.empty()) {
        if (self->terminating_) {
          self->finish(std::nullopt);
          break;
        }
        self->checkDone();
        if (self->dead_) break;
        co_await self->writerWaiters_.Wait(lk);
        continue;
      }
      self->writingNow_ = true;
      lk.unlock();
      auto w = co_await self->conn_->Write(std::as_bytes(std::span(out)));
      lk.lock();
      self->writingNow_ = false;
      if (!w && !self->dead_) self->finish(w.error());
    }
  }

  // Pings a client connection gone quiet and gives it up when the ping stays unanswered; ends a
  // server connection idle for too long.
  static Task<> keeper(std::shared_ptr<Core> self) {
    std::unique_lock lk(self->mu_);
    while (!self->dead_) {
      auto now = Clock::now();
      net::TimePoint next = net::kNoDeadline;
      if (self->readIdle_ > 0ms) {
        if (self->pingSent_) {
          if (now - *self->pingSent_ >= self->pingTimeout_) {
            self->finish(Errorf("http2: no answer to a health-check ping: %w", net::ErrDeadlineExceeded()));
            break;
          }
          next = *self->pingSent_ + self->pingTimeout_;
        } else if (now - self->lastFrame_ >= self->readIdle_) {
          nghttp2_submit_ping(self->s_, NGHTTP2_FLAG_NONE, nullptr);
          self->pingSent_ = now;
          self->wake();
          next = now + self->pingTimeout_;
        } else {
          next = self->lastFrame_ + self->readIdle_;
        }
      }
      if (self->idleTimeout_ > 0ms && !self->closing()) {
        if (!self->streams_.empty() || self->handlers_ > 0) {
          self->lastActive_ = now;
        } else if (now - self->lastActive_ >= self->idleTimeout_) {
          if (self->server_) {
            self->goAway();
          } else {
            self->terminate();
          }
          continue;
        }
        next = std::min(next, self->lastActive_ + self->idleTimeout_);
      }
      if (self->draining_ > 0) next = std::min(next, self->expireDrains(now));
      co_await self->keeperWaiters_.Wait(lk, next);
    }
  }

  // A complete request head: the task of its handler (server).
  std::optional<Task<>> dispatch(const StatePtr& st) {
    if (dead_ || st->err || !handler_) return std::nullopt;
    H2ServerRequest req{
        st->method,          st->scheme,        st->authority, st->path, st->protocol, std::move(st->header),
        conn_->RemoteAddr(), conn_->LocalAddr()};
    st->header.clear();
    ++handlers_;
    return runHandler(shared_from_this(), st, handler_, std::move(req));
  }

  static Task<> runHandler(std::shared_ptr<Core> self, StatePtr st, H2Handler handler, H2ServerRequest req);

  // ---- nghttp2 callbacks (under the lock) ---------------------------------------------------------

  static Core* of(void* user) { return static_cast<Core*>(user); }

  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = of(user);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    if (c->server_ && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Handlers still running after their streams were reset count too: resets cannot pile them up.
      if (c->closing() || c->streams_.size() >= c->maxStreams_ || c->handlers_ >= c->maxHandlers_) {
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      auto st = std::make_shared<StreamState>();
      st->id = f->hd.stream_id;
      c->streams_.emplace(st->id, st);
      c->lastActive_ = Clock::now();
      return 0;
    }
    if (auto* st = c->find(f->hd.stream_id)) {
      st->header.clear();
      st->headerBytes = 0;
      st->status = 0;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = of(user);
    auto* st = c->find(f->hd.stream_id);
    if (!st || f->hd.type != NGHTTP2_HEADERS) return 0;
    if (f->headers.cat == NGHTTP2_HCAT_HEADERS) return 0;  // trailers are skipped
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > kMaxHeaderList) {
      // The library resets the stream.
      if (!st->err) st->err = Error::New("http2: header list too large");
      st->waiters.NotifyAll();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto n = textOf(name, namelen);
    auto v = textOf(value, valuelen);
    if (!n.starts_with(':')) {
      if (c->server_ && n == "content-length") {
        int64_t len = -1;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
        st->contentLength = ec == std::errc() && p == v.data() + v.size() ? len : -1;
      }
      st->header.push_back({std::string(n), std::string(v)});
    } else if (n == ":status") {
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), st->status);
      if (ec != std::errc() || p != v.data() + v.size()) st->status = 0;
    } else if (n == ":method") {
      st->method = v;
    } else if (n == ":scheme") {
      st->scheme = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":protocol") {
      st->protocol = v;
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = of(user);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c->goaway_ = true;
      return 0;
    }
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto it = c->streams_.find(f->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    auto& st = it->second;
    if (f->hd.type == NGHTTP2_HEADERS) {
      if (c->server_ && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        c->ready_.push_back(st);
      } else if (!c->server_ && f->headers.cat == NGHTTP2_HCAT_RESPONSE && st->status >= 200) {
        st->response = H2ResponseHead{st->status, std::move(st->header)};
        st->header.clear();
      }
    }
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->inEOF = true;
    st->waiters.NotifyAll();
    return 0;
  }

  // Our END_STREAM went out on a stream whose request body the handler left unread: the client
  // may stop sending it (RST_STREAM NO_ERROR does not fail the response).
  static int onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = of(user);
    if (f->hd.type == NGHTTP2_HEADERS && !c->server_) {
      if (auto* st = c->find(f->hd.stream_id); st && !st->headSent) {
        st->headSent = true;
        if (st->resetAfterHead) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, *st->resetAfterHead);
      }
    }
    if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* st = c->find(f->hd.stream_id);
    if (st) st->endSent = true;
    if (st && st->resetAfterEnd && !nghttp2_session_get_stream_remote_close(s, st->id))
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, *st->resetAfterEnd);
    return 0;
  }

  // A head that could not go out (too large for the library, say): the stream fails, and the
  // peer learns of it instead of waiting.
  static int onFrameNotSend(nghttp2_session* s, const nghttp2_frame* f, int code, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* c = of(user);
    auto* st = c->find(f->hd.stream_id);
    if (!st) return 0;
    if (!st->err) st->err = Errorf("http2: head not sent: %s", nghttp2_strerror(code));
    c->gone(*st);
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
    st->waiters.NotifyAll();
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = of(user);
    // The connection window opens at once: what streams keep is bounded by their own windows.
    nghttp2_session_consume_connection(s, len);
    auto* st = c->find(id);
    if (st) st->inTotal += int64_t(len);
    if (!st || st->localClosed || st->err || st->drainUntil != net::kNoDeadline) {
      if (st) nghttp2_session_consume_stream(s, id, len);
      return 0;
    }
    if (st->unread() == 0 && st->rdGot < st->rdTo.size()) {
      size_t k = std::min(len, st->rdTo.size() - st->rdGot);
      std::memcpy(st->rdTo.data() + st->rdGot, data, k);
      st->rdGot += k;
      data += k;
      len -= k;
      st->waiters.NotifyAll();
      if (len == 0) return 0;
    }
    if (st->inAt > 0 && st->inAt == st->in.size()) {
      st->in.clear();
      st->inAt = 0;
    } else if (st->inAt >= (64 << 10) && st->inAt * 2 >= st->in.size()) {
      st->in.erase(st->in.begin(), st->in.begin() + ptrdiff_t(st->inAt));
      st->inAt = 0;
    }
    st->in.insert(st->in.end(), data, data + len);
    st->waiters.NotifyAll();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* c = of(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto st = std::move(it->second);
    c->streams_.erase(it);
    c->lastActive_ = Clock::now();
    c->stopDrain(*st);
    st->closed = true;
    st->dropQueue();
    if (!st->err) {
      if (code != NGHTTP2_NO_ERROR) {
        st->err = resetError(code, true);
      } else if (!st->inEOF) {
        st->err = resetError(code, true);  // the peer ended the stream early without an error
      }
      if (st->err) c->gone(*st);
    }
    st->onGone = nullptr;  // ended in order, or told already
    st->waiters.NotifyAll();
    c->keeperWaiters_.NotifyAll();
    return 0;
  }

  // DATA frames as large as the peer takes (the library keeps to 16 KiB otherwise), but no larger
  // than what the stream has queued.
  static ssize_t dataLength(nghttp2_session*, uint8_t, int32_t id, int32_t connWindow, int32_t streamWindow,
                            uint32_t maxFrame, void* user) {
    int64_t n = std::min<int64_t>({connWindow, streamWindow, int64_t(maxFrame)});
    auto* st = of(user)->find(id);
    int64_t queued = st && st->outQueued ? int64_t(st->outQueued) : int64_t(16384);
    return ssize_t(std::max<int64_t>(1, std::min(n, queued)));
  }

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t*, size_t len, uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    auto* st = of(user)->find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->gone) return NGHTTP2_ERR_DEFERRED;  // reset: nothing more to send
    if (!st->outQ.empty()) {
      // The frame is written by sendData, straight from the queue into the writer's output.
      size_t n = std::min(len, st->outQueued);
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      if (n == st->outQueued && st->outEOF) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return ssize_t(n);
    }
    if (st->outEOF) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  // A DATA frame readBody sized: its header and the first `length` queued bytes of the stream go
  // to the writer's output, copied once (the library would copy them into a frame buffer first).
  static int sendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* head, size_t length, nghttp2_data_source*,
                      void* user) {
    auto* c = of(user);
    auto* st = c->find(f->hd.stream_id);
    if (!c->out_ || !st || st->outQueued < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
    auto& out = *c->out_;
    out.insert(out.end(), head, head + 9);
    // Padding is never asked for (no select_padding callback), so the payload follows the header.
    for (size_t left = length; left > 0;) {
      auto& b = st->outQ.front();
      size_t k = std::min(left, b.Len());
      auto d = b.Bytes().first(k);
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(d.data()), reinterpret_cast<const uint8_t*>(d.data()) + k);
      b.Advance(k);
      left -= k;
      if (b.Empty()) st->outQ.pop_front();
    }
    st->outQueued -= length;
    if (st->roomWanted && st->outQueued < kMaxQueued) {
      st->roomWanted = false;
      st->waiters.NotifyAll();
    }
    return 0;
  }

  H2Session session_;
  nghttp2_session* s_ = nullptr;
  std::vector<uint8_t>* out_ = nullptr;  // the writer's output while it collects frames
  std::map<int32_t, StatePtr> streams_;  // open in the session
  std::vector<StatePtr> ready_;          // request heads of the current input (server)
  net::Waiters writerWaiters_, keeperWaiters_;
  bool goaway_ = false;       // sent or received: no new stream
  bool terminating_ = false;  // GOAWAY submitted; the connection ends once it went out
  bool writingNow_ = false;
  Clock::time_point lastFrame_, lastActive_;
  std::optional<Clock::time_point> pingSent_;
  std::vector<std::function<void()>> onClose_;
};

using CorePtr = std::shared_ptr<Core>;

// ---- Streams ---------------------------------------------------------------------------------

template <class Base>
class StreamImpl : public Base {
 public:
  StreamImpl(CorePtr c, StatePtr st) : c_(std::move(c)), st_(std::move(st)) {}
  ~StreamImpl() override { (void)close(); }

  int32_t ID() const override { return st_->id; }

  void Reset(uint32_t code) override {
    std::lock_guard lk(c_->mu_);
    c_->reset(*st_, code, resetError(code, false));
  }

  void OnGone(std::function<void()> fn) override {
    std::lock_guard lk(c_->mu_);
    if (st_->gone) {
      if (fn) asio::post(c_->ex_, std::move(fn));
      return;
    }
    st_->onGone = std::move(fn);
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    auto c = c_;
    auto st = st_;
    std::unique_lock lk(c->mu_);
    // b is handed to the connection only while this read waits, and taken back however the wait
    // ends (the frame destroyed while suspended included).
    struct Handed {
      std::unique_lock<std::mutex>& lk;
      StreamState& st;
      std::span<std::byte> b;
      ~Handed() {
        if (!lk.owns_lock()) lk.lock();
        if (st.rdTo.data() == b.data()) st.rdTo = {};
      }
    } handed{lk, *st, b};
    for (;;) {
      if (st->localClosed) co_return Fail(net::ErrClosed());
      if (st->unread() > 0) {
        size_t n = std::min(b.size(), st->unread());
        std::memcpy(b.data(), st->in.data() + st->inAt, n);
        st->inAt += n;
        if (st->inAt == st->in.size()) {
          st->in.clear();
          st->inAt = 0;
        }
        c->consumed(*st, n);
        co_return n;
      }
      if (st->inEOF) co_return Fail(net::ErrEOF());
      if (st->err) co_return Fail(*st->err);
      if (deadlinePassed(st->rd)) co_return Fail(net::ErrDeadlineExceeded());
      // One reader at a time is handed the data; another one waits for what is buffered.
      bool mine = st->rdTo.empty();
      if (mine) {
        st->rdTo = b;
        st->rdGot = 0;
      }
      co_await st->waiters.Wait(lk, st->rd);
      if (!mine) continue;
      size_t got = std::exchange(st->rdGot, 0);
      st->rdTo = {};
      if (got > 0) {
        c->consumed(*st, got);
        if (st->localClosed) co_return Fail(net::ErrClosed());
        co_return got;
      }
    }
  }

  // Until DATA waits here, the stream ends or fails, or the read deadline passes. What comes
  // meanwhile is kept in the stream's buffer (no reader hands its own), whose storage a stream
  // that has to wait gives back first: one waiting for its peer holds none.
  Task<Result<void>> WaitReadable() override {
    auto c = c_;
    auto st = st_;
    std::unique_lock lk(c->mu_);
    auto waits = [&] {
      return !st->localClosed && st->unread() == 0 && !st->inEOF && !st->err && !deadlinePassed(st->rd);
    };
    if (waits()) {
      std::vector<uint8_t>().swap(st->in);
      st->inAt = 0;
    }
    while (waits()) co_await st->waiters.Wait(lk, st->rd);
    co_return Result<void>{};
  }

  // Queues b (in pieces of the room the queue has, while other writes wait their turn) and
  // returns once the last piece is queued.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto c = c_;
    auto st = st_;
    std::unique_lock lk(c->mu_);
    if (auto r = co_await waitTurn(lk, *st); !r) co_return Fail(r.error());
    if (b.empty()) co_return 0;
    if (auto r = beforeWrite(*st); !r) co_return Fail(r.error());
    st->writing = true;
    size_t n = 0;
    std::optional<Error> err;
    while (n < b.size()) {
      if (auto r = co_await waitRoom(lk, *st); !r) {
        err = r.error();
        break;
      }
      size_t k = std::min(b.size() - n, kMaxQueued - st->outQueued);
      auto piece = buf::Buffer::New(k);
      piece.Write(b.subspan(n, k));
      enqueue(*st, std::move(piece));
      n += k;
    }
    st->writing = false;
    st->waiters.NotifyAll();
    if (err) co_return Fail(*err);
    co_return n;
  }

  // A buffer that fits the queue's room is queued as it is, without a copy.
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (b.Len() > kMaxQueued) {
      auto r = co_await Write(b.Bytes());
      if (!r) co_return Fail(r.error());
      co_return Result<void>{};
    }
    auto c = c_;
    auto st = st_;
    std::unique_lock lk(c->mu_);
    // Both at once: no write queuing pieces (which this buffer would cut in two) and room.
    for (;;) {
      if (auto r = co_await waitTurn(lk, *st); !r) co_return Fail(r.error());
      if (b.Empty() || st->outQueued < kMaxQueued) break;
      st->roomWanted = true;
      co_await st->waiters.Wait(lk, st->wr);
    }
    if (b.Empty()) co_return Result<void>{};
    if (auto r = beforeWrite(*st); !r) co_return Fail(r.error());
    enqueue(*st, std::move(b));
    co_return Result<void>{};
  }

  Result<void> CloseWrite() override {
    std::lock_guard lk(c_->mu_);
    return closeWrite();
  }

  Result<void> Close() override { return close(); }
  // A reset instead of an end: RST_STREAM CANCEL, as a gRPC client cancels a call, whatever is
  // still queued or was ended already; the peer's reads fail with it.
  Result<void> Abort() override {
    std::lock_guard lk(c_->mu_);
    if (st_->localClosed) return {};
    st_->onGone = nullptr;
    if (!st_->closed && !c_->dead_ && !st_->err) {
      c_->reset(*st_, NGHTTP2_CANCEL, net::ErrClosed());
    } else if (!st_->err) {
      st_->err = net::ErrClosed();
    }
    endLocally();
    return {};
  }

  NetAddr LocalAddr() const override { return c_->conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override {
    std::lock_guard lk(c_->mu_);
    st_->rd = t;
    st_->waiters.NotifyAll();
    return {};
  }
  Result<void> SetWriteDeadline(net::TimePoint t) override {
    std::lock_guard lk(c_->mu_);
    st_->wr = t;
    st_->waiters.NotifyAll();
    return {};
  }
  asio::any_io_executor Executor() const override { return c_->ex_; }

 protected:
  std::optional<Error> writeError(const StreamState& st) const {
    if (st.err) return st.err;
    if (st.outEOF || st.localClosed) return net::ErrClosed();
    if (c_->dead_) return c_->lostError();
    if (st.closed) return errStreamClosed();
    if (!st.hasBody) return net::ErrClosed();
    return std::nullopt;
  }

  // Under the lock, before the first body byte: the server sends its head.
  virtual Result<void> beforeWrite(StreamState&) { return {}; }

  // Until no other write is queuing pieces (or the stream cannot be written).
  Task<Result<void>> waitTurn(std::unique_lock<std::mutex>& lk, StreamState& st) {
    for (;;) {
      if (auto e = writeError(st)) co_return Fail(*e);
      if (deadlinePassed(st.wr)) co_return Fail(net::ErrDeadlineExceeded());
      if (!st.writing) co_return Result<void>{};
      co_await st.waiters.Wait(lk, st.wr);
    }
  }

  // Until the queue has room (or the stream cannot be written).
  Task<Result<void>> waitRoom(std::unique_lock<std::mutex>& lk, StreamState& st) {
    for (;;) {
      if (st.err) co_return Fail(*st.err);
      if (c_->dead_) co_return Fail(c_->lostError());
      if (st.closed) co_return Fail(errStreamClosed());
      if (st.localClosed) co_return Fail(net::ErrClosed());
      if (deadlinePassed(st.wr)) co_return Fail(net::ErrDeadlineExceeded());
      if (st.outQueued < kMaxQueued) co_return Result<void>{};
      st.roomWanted = true;
      co_await st.waiters.Wait(lk, st.wr);
    }
  }

  void enqueue(StreamState& st, buf::Buffer b) {
    st.outQueued += b.Len();
    st.outQ.push_back(std::move(b));
    c_->resume(st);
  }

  Result<void> closeWrite() {
    if (st_->outEOF || st_->closed || st_->err || c_->dead_) return {};
    if (auto r = beforeWrite(*st_); !r) return r;
    st_->outEOF = true;
    if (st_->hasBody) c_->resume(*st_);
    return {};
  }

  Result<void> close() {
    std::lock_guard lk(c_->mu_);
    if (st_->localClosed) return {};
    (void)closeWrite();
    st_->onGone = nullptr;  // our own end: nobody is told of it
    if (!st_->closed && !c_->dead_ && !st_->err && !st_->inEOF) {
      if (c_->server_ && st_->outEOF && st_->headerSent) {
        // The response is complete (or will be once its last bytes went out): the rest of the
        // request is refused without an error, after our END_STREAM, so the client keeps the
        // response. A CANCEL here would make it discard the response.
        c_->refuseRest(*st_);
      } else if (c_->sendsWithoutPeer(*st_)) {
        // What was written before Close goes out first, as it did before the queue; the CANCEL
        // follows our END_STREAM.
        st_->err = net::ErrClosed();
        st_->resetAfterEnd = NGHTTP2_CANCEL;
      } else {
        c_->reset(*st_, NGHTTP2_CANCEL, net::ErrClosed());
      }
    } else if (!st_->err) {
      st_->err = net::ErrClosed();
    }
    endLocally();
    return {};
  }

  // Under the lock, once Close or Abort has decided what the peer learns: reads fail from now
  // on, and what the application will not read no longer holds the stream's window.
  void endLocally() {
    st_->localClosed = true;
    c_->consumed(*st_, st_->unread());
    st_->in.clear();
    st_->inAt = 0;
    st_->waiters.NotifyAll();
  }

  CorePtr c_;
  StatePtr st_;
};

class ClientStream final : public StreamImpl<H2ClientStream> {
 public:
  using StreamImpl::StreamImpl;

  Task<Result<H2ResponseHead>> Response(const Context& ctx) override {
    auto c = c_;
    auto st = st_;
    // The context ending wakes the waiter below.
    auto reg = ctx.OnCancel([c, st](const Error&) {
      std::lock_guard lk(c->mu_);
      st->waiters.NotifyAll();
    });
    std::unique_lock lk(c->mu_);
    for (;;) {
      if (st->response) co_return *st->response;
      if (st->err) co_return Fail(*st->err);
      if (st->closed || c->dead_)
        co_return Fail(st->inEOF ? Error::New("http2: response without a status") : c->lostError());
      if (auto e = ctx.Err()) {
        c->reset(*st, NGHTTP2_CANCEL, *e);
        co_return Fail(*e);
      }
      co_await st->waiters.Wait(lk, ctx.Deadline().value_or(net::kNoDeadline));
    }
  }
};

class ServerStream final : public StreamImpl<H2ServerStream> {
 public:
  using StreamImpl::StreamImpl;

  Result<void> WriteHeader(int status, H2Headers header) override {
    std::lock_guard lk(c_->mu_);
    return c_->respond(*st_, status, header);
  }
  bool HeaderWritten() const override {
    std::lock_guard lk(c_->mu_);
    return st_->headerSent;
  }

  // The handler has returned: the response ends; a request body left unread is refused.
  void Finish() {
    std::lock_guard lk(c_->mu_);
    if (st_->closed || st_->err || c_->dead_) return;
    if (!closeWrite() || st_->inEOF) return;
    c_->refuseRest(*st_);
  }

 private:
  Result<void> beforeWrite(StreamState& st) override {
    if (st.headerSent) return {};
    return c_->respond(st, 200, {});
  }
};

Task<> Core::runHandler(std::shared_ptr<Core> self, StatePtr st, H2Handler handler, H2ServerRequest req) {
  auto stream = std::make_shared<ServerStream>(self, st);
  co_await handler(std::move(req), stream);
  stream->Finish();
  std::lock_guard lk(self->mu_);
  --self->handlers_;
  self->lastActive_ = Clock::now();
  self->keeperWaiters_.NotifyAll();
}

// ---- Connections -------------------------------------------------------------------------------

class ClientConn final : public H2ClientConn {
 public:
  explicit ClientConn(CorePtr c) : c_(std::move(c)) {}
  ~ClientConn() override { (void)Close(); }

  Task<Result<H2ClientStreamPtr>> OpenStream(const Context& ctx, H2Request req) override {
    if (auto e = ctx.Err()) co_return Fail(*e);
    std::lock_guard lk(c_->mu_);
    auto st = c_->open(req);
    if (!st) co_return Fail(st.error());
    co_return std::make_shared<ClientStream>(c_, *st);
  }

  Task<Result<std::pair<H2ResponseHead, H2ClientStreamPtr>>> RoundTrip(const Context& ctx, H2Request req) override {
    auto s = co_await OpenStream(ctx, std::move(req));
    if (!s) co_return Fail(s.error());
    auto head = co_await (*s)->Response(ctx);
    if (!head) co_return Fail(head.error());
    co_return std::make_pair(std::move(*head), std::move(*s));
  }

  bool CanTakeNewRequest() const override {
    std::lock_guard lk(c_->mu_);
    return c_->canOpen();
  }
  int ActiveStreams() const override {
    std::lock_guard lk(c_->mu_);
    return c_->active();
  }
  bool Closed() const override {
    std::lock_guard lk(c_->mu_);
    return c_->dead_;
  }
  const net::ConnPtr& Conn() const override { return c_->conn_; }
  Result<void> Close() override {
    std::lock_guard lk(c_->mu_);
    c_->terminate();
    return {};
  }
  void OnClose(std::function<void()> fn) override {
    std::lock_guard lk(c_->mu_);
    c_->onClose(std::move(fn));
  }

 private:
  CorePtr c_;
};

class ServerConn final : public H2ServerConn {
 public:
  explicit ServerConn(CorePtr c) : c_(std::move(c)) {}
  ~ServerConn() override { Shutdown(); }

  Task<Result<void>> Serve(const Context& ctx) override {
    auto c = c_;
    {
      std::lock_guard lk(c->mu_);
      if (started_) co_return Fail(Error::New("http2: connection already served"));
      started_ = true;
    }
    c->Start();
    auto reg = ctx.OnCancel([c](const Error&) {
      std::lock_guard lk(c->mu_);
      c->terminate();
    });
    std::unique_lock lk(c->mu_);
    while (!c->dead_) co_await c->doneWaiters_.Wait(lk);
    if (c->deadErr_) co_return Fail(*c->deadErr_);
    co_return Result<void>{};
  }

  void GoAway() override {
    std::lock_guard lk(c_->mu_);
    c_->goAway();
  }
  void Shutdown() override {
    std::lock_guard lk(c_->mu_);
    c_->finish(std::nullopt);
  }
  int ActiveStreams() const override {
    std::lock_guard lk(c_->mu_);
    return c_->active();
  }

 private:
  CorePtr c_;
  bool started_ = false;
};

}  // namespace

std::optional<std::string_view> H2HeaderValue(const H2Headers& h, std::string_view name) {
  for (const auto& f : h) {
    if (f.Name == name) return std::string_view(f.Value);
  }
  return std::nullopt;
}

const Error& ErrH2ConnLost() {
  static const Error& e = *new Error(Error::New("http2: client connection lost"));
  return e;
}

const Error& ErrH2ConnClosing() {
  static const Error& e = *new Error(Error::New("http2: connection is closing"));
  return e;
}

Result<H2ClientConnPtr> NewH2ClientConn(net::ConnPtr conn, H2ClientOptions opts) {
  auto c = std::make_shared<Core>(std::move(conn), false);
  c->readIdle_ = opts.ReadIdleTimeout;
  c->pingTimeout_ = opts.PingTimeout;
  c->idleTimeout_ = opts.IdleTimeout;
  if (auto r = c->Init({opts.MaxReadFrameSize, opts.InitialStreamWindow, opts.InitialConnWindow, 0, false}); !r)
    return Fail(r.error());
  c->Start();
  return std::make_shared<ClientConn>(c);
}

Result<H2ServerConnPtr> NewH2ServerConn(net::ConnPtr conn, H2ServerOptions opts, H2Handler handler) {
  if (!handler) return Fail(Error::New("http2: no handler"));
  auto c = std::make_shared<Core>(std::move(conn), true);
  c->handler_ = std::move(handler);
  c->handlerEx_ = std::move(opts.HandlerExecutor);
  c->idleTimeout_ = opts.IdleTimeout;
  c->unreadBodyTimeout_ = opts.UnreadBodyTimeout;
  uint32_t maxStreams = std::max<uint32_t>(opts.MaxConcurrentStreams, 1);
  c->maxStreams_ = maxStreams;
  c->maxHandlers_ = opts.MaxHandlers ? opts.MaxHandlers : maxStreams + maxStreams / 4 + 1;
  if (auto r = c->Init({opts.MaxReadFrameSize, opts.InitialStreamWindow, opts.InitialConnWindow, maxStreams,
                        opts.EnableConnectProtocol});
      !r)
    return Fail(r.error());
  return std::make_shared<ServerConn>(c);
}

}  // namespace vantorel::http
