#pragma once
// HTTP/2 on the control server: one nghttp2 server session per connection. Every stream's request
// becomes the same Request an HTTP/1.1 connection reads and goes to the same router; its reply
// travels back as HEADERS and DATA frames under the peer's flow control. The session does no I/O
// of its own: the connection feeds it what it reads (Receive) and writes what it gives (Collect).
// Everything runs on the connection's executor, the handlers of its streams included.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "component/http/h2.h"
#include "hub/route/http.h"

namespace vantorel::route {

// Streams a client may have open at once (announced in SETTINGS).
inline constexpr uint32_t kH2MaxStreams = 100;
// Requests alive on one connection, open streams and handlers still running after their stream
// was reset: past this, new streams are refused, so resets cannot pile up handlers.
inline constexpr size_t kH2MaxRequests = 128;
// Request bodies one connection may hold at once.
inline constexpr uint64_t kH2BodyBudget = 2 * kBodyLimit;

class H2Exchange;

class H2Conn final : public std::enable_shared_from_this<H2Conn> {
 public:
  // A complete request; the caller runs its handler and calls Finish when it returns.
  using Dispatch = std::function<void(std::shared_ptr<H2Exchange>)>;

  // wantWrite runs whenever the session has new output for Collect.
  static Result<std::shared_ptr<H2Conn>> New(asio::any_io_executor ex, Dispatch dispatch,
                                             std::function<void()> wantWrite);
  ~H2Conn();

  // Bytes from the peer, starting with its connection preface. A failure ends the connection.
  Result<void> Receive(std::span<const uint8_t> in);
  // Appends frames to send until out holds max bytes or nothing more is ready.
  Result<void> Collect(std::vector<uint8_t>& out, size_t max);
  // Neither side has anything more to say (after a GOAWAY, once every stream has ended).
  bool Done() const;
  // Takes no new stream; those open run to their end.
  void GoAway();
  // The connection is lost: every stream ends and its handler learns that its peer is gone.
  void Shutdown();

  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  friend class H2Exchange;
  struct Callbacks;
  H2Conn(asio::any_io_executor ex, Dispatch dispatch, std::function<void()> wantWrite);

  H2Exchange* find(int32_t id) const;
  void complete(H2Exchange& x);
  void streamClosed(int32_t id);
  // Asks for a write; inside nghttp2's callbacks only after they have returned (the writer
  // calls into the session, which must not be entered again from within itself).
  void kick() {
    if (receiving_) {
      kickLater_ = true;
    } else if (wantWrite_ && !dead_) {
      wantWrite_();
    }
  }

  asio::any_io_executor ex_;
  Dispatch dispatch_;
  std::function<void()> wantWrite_;
  vantorel::http::H2Session session_;
  std::map<int32_t, std::shared_ptr<H2Exchange>> streams_;  // open streams
  std::vector<std::shared_ptr<H2Exchange>> ready_;  // complete requests of the current input
  bool receiving_ = false;
  bool kickLater_ = false;
  size_t requests_ = 0;    // H2Exchange objects alive
  uint64_t bodyBytes_ = 0;  // request body bytes they hold
  bool dead_ = false;
};

// One stream: its request and its reply.
class H2Exchange final : public Exchange {
 public:
  H2Exchange(std::shared_ptr<H2Conn> conn, int32_t id);
  ~H2Exchange() override;

  const Request& Req() const { return req_; }
  // The handler has returned: a streamed body ends here; a stream left without a reply is reset.
  void Finish();

  Task<bool> Send(Response res) override;
  Task<bool> BeginStream(Response head) override;
  Task<bool> WriteBody(std::string_view piece) override;
  Task<bool> Write(std::string_view) override { co_return false; }
  void TakeOver() override {}
  void CloseAfter() override;
  void OnGone(std::function<void()> f) override;

 private:
  friend class H2Conn;
  friend struct H2Conn::Callbacks;

  nghttp2_session* session() const { return conn_->session_.get(); }
  // Submits the head; the body, when there is one, is pulled from out_.
  bool submit(const Response& res, bool body);
  // An answer of the server's own (a refused head or body); the request goes no further.
  void refuse(http::status status);
  Task<bool> drained();
  void wake() { wake_.cancel(); }
  void dropBody();
  // The stream has ended; its handler, when still waiting, learns that the peer is gone.
  void closed();

  std::shared_ptr<H2Conn> conn_;
  const int32_t id_;
  Request req_;
  std::string authority_;
  size_t headBytes_ = 0;
  bool headTooLarge_ = false;
  bool answered_ = false;    // refused by the server itself: nothing is dispatched
  bool dispatched_ = false;
  bool started_ = false;     // a reply's head is submitted
  bool ended_ = false;       // its body ends once out_ is drained
  bool closed_ = false;      // the stream has ended
  bool lost_ = false;        // ... before the whole reply was handed over
  std::string out_;          // reply bytes not yet taken by the session
  size_t outAt_ = 0;
  asio::steady_timer wake_;
  std::function<void()> onGone_;
};

}  // namespace vantorel::route
