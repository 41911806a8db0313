#include "protocol/sudoku/httpmask/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <deque>
#include <mutex>

#include "common/net/buffered_conn.h"
#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "common/net/websocket.h"
#include "common/netip.h"
#include "common/text/strings.h"
#include "component/ca/config.h"
#include "component/ca/tls_conn.h"
#include "transport/v2ray/websocket.h"

namespace vantorel::sudoku::httpmask {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxSmallBody = 4096;
constexpr int kSessionRetries = 2;
// Twelve retries mean up to 13 attempts. With the doubling from kBackoffFirst capped at
// kBackoffMax the pauses run 10, 20, 40, 80, 160 and then seven times 250 ms, about 2.06 s of
// waiting in total.
constexpr int kMaxRetries = 12;
constexpr Clock::duration kBackoffFirst = 10ms;
constexpr Clock::duration kBackoffMax = 250ms;
constexpr size_t kPushBatch = 512 * 1024;
// Limits the encoded poll body, while kPushBatch limits the raw bytes in it. Full 16 KiB pieces
// reach the raw limit first: 32 of them encode to about 683 KiB. One-byte pieces take 5 encoded
// bytes each, so there this limit is reached first.
constexpr size_t kPollBody = 1024 * 1024;
// 16 KiB of raw data becomes a base64 line of 21848 characters, well under the 64 KiB line limit
// that pullLoop applies in the other direction.
constexpr size_t kPollPiece = 16 * 1024;
constexpr size_t kPollLine = 64 * 1024;

// Carries the numeric status inside an Error, so that flushWithRetries can tell a refused request
// from a transport failure with As<StatusDetail>().
struct StatusDetail {
  int code = 0;
};

Error statusError(const http::Response& r) {
  return Error::WithDetail(r.Status.empty() ? "bad status" : "bad status: " + r.Status, StatusDetail{r.StatusCode});
}

// Used by the upload and download loops. dialSession is stricter and repeats only on 5xx, so a 429
// there fails the dial at once.
bool retryableStatus(int code) { return code == 408 || code == 429 || code >= 500; }

bool retryableTransport(const Error& e) { return http::IsDialError(e) || http::IsRetryableRequestError(e); }

// At most n bytes of the body, then the body is closed (its connection kept when it ended).
Task<std::string> readSmall(http::BodyPtr body, std::optional<Error>* err = nullptr) {
  std::string out;
  std::byte tmp[1024];
  while (out.size() < kMaxSmallBody) {
    // The read size shrinks near the limit so that out never passes kMaxSmallBody: a 5000-byte
    // body gives its first 4096 bytes and sets no error.
    auto r = co_await body->Read(std::span(tmp, std::min(sizeof tmp, kMaxSmallBody - out.size())));
    if (!r) {
      // End of stream is the normal way out and is not reported. On other errors the bytes read so
      // far are still returned, so a caller that needs the whole body must pass err and check it.
      if (!r.error().Is(net::ErrEOF()) && err) *err = r.error();
      break;
    }
    out.append(reinterpret_cast<const char*>(tmp), *r);
  }
  body->Close();
  co_return out;
}

// Drops the port when it is the default of the scheme: with https, a.example:443 becomes
// a.example, while a.example:8443 stays as it is. An IPv6 host gets its brackets back, since the
// split form is stored without them.
std::string canonicalHeaderHost(const std::string& urlHost, const std::string& scheme) {
  auto hp = SplitHostPort(urlHost);
  if (!hp) return urlHost;
  if ((scheme == "http" && hp->port == "80") || (scheme == "https" && hp->port == "443")) {
    return hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
  }
  return urlHost;
}

// Separates where to connect from what to ask for. The override replaces the host in the URL, Host
// header and TLS name, but the dial keeps the original host; a port in the override changes both.
// Host a.example, port 443 and override b.example:8443 dial a.example:8443 and request
// b.example:8443.
Result<DialTarget> targetFrom(std::string host, std::string port, std::string_view hostOverride,
                              const std::string& scheme) {
  DialTarget t;
  t.scheme = scheme;
  std::string urlHostName = host;
  std::string o(text::TrimSpace(hostOverride));
  if (!o.empty()) {
    if (auto hp = SplitHostPort(o)) {
      if (!hp->host.empty()) urlHostName = hp->host;
      if (!hp->port.empty()) port = hp->port;
    } else {
      // An override that does not split into host and port is taken whole as the host name, and
      // the port of the server address stays.
      urlHostName = o;
    }
  }
  t.urlHost = JoinHostPort(urlHostName, port);
  t.dialAddress = JoinHostPort(host, port);
  t.serverName = TrimPortForHost(t.urlHost);
  t.headerHost = canonicalHeaderHost(t.urlHost, scheme == "wss" ? "https" : scheme == "ws" ? "http" : scheme);
  return t;
}

void applyTunnelHeaders(http::Header& h, const std::string& mode) {
  // Each of the four values is drawn on its own for every request, so two requests of one session
  // can carry different ones.
  h["User-Agent"] = {std::string(kMaskUserAgents[RandomBelow(kMaskUserAgents.size())])};
  h["Accept"] = {std::string(kMaskAccepts[RandomBelow(kMaskAccepts.size())])};
  h["Accept-Language"] = {std::string(kMaskAcceptLanguages[RandomBelow(kMaskAcceptLanguages.size())])};
  h["Accept-Encoding"] = {std::string(kMaskAcceptEncodings[RandomBelow(kMaskAcceptEncodings.size())])};
  h["Cache-Control"] = {"no-cache"};
  h["Pragma"] = {"no-cache"};
  h["Connection"] = {"keep-alive"};
  h["X-Sudoku-Tunnel"] = {mode};
  h["X-Sudoku-Version"] = {"1"};
}

// The token in the Authorization header and the "auth" query value.
void applyTunnelAuth(http::Request& req, const TunnelAuthPtr& auth, const std::string& mode, std::string_view path) {
  if (!auth) return;
  // The token covers the mode, method, path and current time, so it has to be made for each
  // request. The path is the one the caller passes, such as /stream, without the PathRoot prefix
  // that the real URL carries.
  std::string tok = auth->Token(mode, req.Method, path, std::chrono::system_clock::now());
  if (tok.empty()) return;
  req.Header["Authorization"] = {"Bearer " + tok};
  req.URL.params().set("auth", tok);
  req.SecretQuery = true;
  // Sorting comes after the insertion so that auth takes its place among the other parameters
  // instead of always standing last.
  SortQuery(req.URL);
}

// What is needed to send any request of an established session. The four URLs stay empty until
// dialSession has received the token, which each of them then carries in its query.
struct SessionInfo {
  http::ClientPtr client;
  std::string pushURL, pullURL, finURL, closeURL;
  TunnelAuthPtr auth;
  std::string mode;
};

// Builds a request from scratch, so a retry that calls this again gets a fresh token as well as
// fresh headers.
http::Request newRequest(const std::string& method, const std::string& url, const SessionInfo& info,
                         std::string_view signedPath) {
  http::Request req;
  req.Method = method;
  req.URL = boost::urls::url(url);
  applyTunnelHeaders(req.Header, info.mode);
  applyTunnelAuth(req, info.auth, info.mode, signedPath);
  return req;
}

// ---- the session connection ---------------------------------------------------------------------

// State shared by a session's connection face and its two tasks.
struct Session : std::enable_shared_from_this<Session> {
  SessionInfo info;
  bool poll = false;
  asio::any_io_executor ex;
  Context ctx = Context::Background();  // the session's requests; a child of the dial's Scope
  CancelFunc cancel;
  CancelRegistration scopeEnd;

  std::mutex mu;
  net::Waiters waiters;
  std::deque<std::string> rx;
  // Counts pieces, not bytes. A stream piece is at most one 32 KiB read, so 256 of them hold up to
  // 8 MiB; dialSessionMode lowers the cap to 128 for poll, where one decoded line can reach 48
  // KiB.
  size_t rxCap = 256;
  std::deque<std::string> tx;
  // Also counts chunks: each Write call adds one entry, whatever its size.
  size_t txCap = 256;
  bool closed = false;
  bool writeClosed = false;
  bool readEnded = false;  // the server's output ended: reads give end of stream once rx is empty
  // Set in the same locked section as closed and before it, so code that sees closed under mu may
  // dereference this.
  std::optional<Error> closeErr;

  // The first caller's cause is kept and later ones are ignored; without a cause the error is a
  // closed pipe. Waking all waiters releases blocked reads, writes and queue waits, which then see
  // closed.
  void closeWithError(std::optional<Error> cause) {
    bool first = false;
    {
      std::lock_guard lk(mu);
      if (!closed) {
        closeErr = cause ? *cause : net::ErrClosedPipe();
        closed = true;
        first = true;
        waiters.NotifyAll();
      }
    }
    // Must run after mu is released: cancelling ctx triggers the scopeEnd callback, which calls
    // closeWithError again and takes the same non-recursive mutex.
    cancel();
    // One close request per session: a later Close (or one made while this request dials) sends
    // nothing more.
    if (first) asio::co_spawn(ex, bestEffortPost(info, info.closeURL), asio::detached);
  }

  // Static and with its arguments taken by value, so that it can outlive the session that started
  // it. Its context comes from Background because the session's own is already cancelled when a
  // close is sent. The outcome is ignored.
  static Task<> bestEffortPost(SessionInfo info, std::string url) {
    if (!info.client || url.empty()) co_return;
    auto [c, cancel] = WithTimeout(Context::Background(), 5s);
    http::Request req = newRequest("POST", url, info, "/api/v1/upload");
    auto r = co_await info.client->Do(c, std::move(req));
    if (r) (void)co_await readSmall((*r)->Body);
    cancel();
  }

  // A task's failure closes the session, unless it closed already (its scope then ended the task).
  void failTask(Error e) {
    if (!isClosed()) closeWithError(std::move(e));
  }

  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }

  // Queues a received piece, waiting while the queue is full; false once the session closed.
  Task<bool> deliver(std::string piece) {
    // A full queue suspends pullLoop here, which stops it from reading the response, so a slow
    // reader holds back the download instead of growing memory.
    std::unique_lock lk(mu);
    while (!closed && rx.size() >= rxCap) co_await waiters.Wait(lk);
    if (closed) co_return false;
    rx.push_back(std::move(piece));
    waiters.NotifyAll();
    co_return true;
  }

  // Ends only the read direction: the session stays open, and SessionConn::Read hands out the
  // pieces left in rx before it reports end of stream.
  void endRead() {
    std::lock_guard lk(mu);
    readEnded = true;
    waiters.NotifyAll();
  }

  // Sleeps d unless the session closes first (false then).
  Task<bool> pause(Clock::duration d) { co_return co_await SleepUnder(ctx, d); }

  // Each loop is handed the session when it is made: it may first run after the last other owner
  // let go, and a shared_from_this() then would read a freed session.
  Task<> pullLoop(std::shared_ptr<Session> /*owner*/) {
    const char* name = poll ? "poll" : "stream";
    int retries = 0;
    Clock::duration backoff = kBackoffFirst;
    std::vector<std::byte> buf(32768);
    while (!isClosed()) {
      // The timeout belongs to a single request, not to the session. Each way out of this
      // iteration has to call rcancel once the response is finished with.
      auto [rctx, rcancel] = WithTimeout(ctx, poll ? Clock::duration(30s) : Clock::duration(120s));
      http::Request req = newRequest("GET", info.pullURL, info, "/stream");
      auto r = co_await info.client->Do(rctx, std::move(req));
      if (!r) {
        rcancel();
        // The idle connections are dropped before the retry so that it does not pick up another
        // stale one. The retry count and backoff start afresh once a response body has ended
        // normally.
        if (retryableTransport(r.error()) && retries < kMaxRetries && !ctx.Done()) {
          info.client->CloseIdleConnections();
          if (!co_await pause(backoff)) co_return;
          backoff = std::min(backoff * 2, kBackoffMax);
          ++retries;
          continue;
        }
        failTask(Errorf("%s pull request failed: %w", name, r.error()));
        co_return;
      }
      auto resp = *r;
      if (resp->StatusCode == 410) {
        // Our server's answer to a download after the Sudoku side's output ended (its earlier
        // download ended there): the downlink is over, while uploads may go on.
        (void)co_await readSmall(resp->Body);
        rcancel();
        endRead();
        co_return;
      }
      if (retryableStatus(resp->StatusCode)) {
        (void)co_await readSmall(resp->Body);
        rcancel();
        info.client->CloseIdleConnections();
        if (!co_await pause(10ms)) co_return;
        // The 10 ms pause just taken stands for the first backoff step, so a transport failure on
        // the next request waits 20 ms.
        retries = 1;
        backoff = 20ms;
        continue;
      }
      if (resp->StatusCode != 200) {
        resp->Body->Close();
        rcancel();
        failTask(Errorf("%s pull bad status: %s", name, resp->Status));
        co_return;
      }
      bool any = false;
      std::optional<Error> readErr;
      // Collects a poll line across reads, as a read may end anywhere: "QUJ" followed by "D" and a
      // newline is decoded once, as "QUJD", giving "ABC".
      std::string line;
      for (;;) {
        auto n = co_await resp->Body->Read(buf);
        if (!n) {
          readErr = n.error();
          break;
        }
        if (!poll) {
          any = true;
          // Copied out of buf because the next read overwrites it while the piece may still wait
          // in rx.
          std::string piece(reinterpret_cast<const char*>(buf.data()), *n);
          if (!co_await deliver(std::move(piece))) {
            resp->Body->Close();
            rcancel();
            co_return;
          }
          continue;
        }
        // Poll: base64 lines of at most 64 KiB.
        std::string_view got(reinterpret_cast<const char*>(buf.data()), *n);
        bool stop = false;
        while (!got.empty() && !stop) {
          size_t lf = got.find('\n');
          line.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf));
          got = lf == std::string_view::npos ? std::string_view() : got.substr(lf + 1);
          // Checked before looking for the end of the line, so that input without any newline
          // cannot make line grow past the limit by more than one read.
          if (line.size() > kPollLine) {
            readErr = Error::New("bufio.Scanner: token too long");
            // A break here leaves only the line loop; stop carries the exit to the read loop, so
            // that the shared cleanup below it runs.
            stop = true;
            break;
          }
          if (lf == std::string_view::npos) break;
          std::string_view l = text::TrimSpace(line);
          if (!l.empty()) {
            auto d = DecodeStdBase64(l);
            if (!d) {
              resp->Body->Close();
              rcancel();
              failTask(Errorf("poll pull decode failed: %w", Error::New("illegal base64 data")));
              co_return;
            }
            any = true;
            std::string piece(reinterpret_cast<const char*>(d->data()), d->size());
            // An empty piece is not queued. A false result means that the session closed while
            // waiting, so the loop ends without reporting an error of its own.
            if (!piece.empty() && !co_await deliver(std::move(piece))) {
              resp->Body->Close();
              rcancel();
              co_return;
            }
          }
          line.clear();
        }
        if (stop) break;
      }
      resp->Body->Close();
      rcancel();
      // A finished body is not the end of the download: the next GET continues it. Only a 410
      // status, handled above, ends the read side.
      if (readErr && (readErr->Is(net::ErrEOF()) || http::IsRetryableRequestError(*readErr))) {
        retries = 0;
        backoff = kBackoffFirst;
        // A stream response that carried nothing is followed by a short pause, since a server that
        // answers at once with empty bodies would otherwise be asked again in a tight loop.
        if (!poll && !any && !co_await pause(25ms)) co_return;
        continue;
      }
      // Closing cancels the request, which shows up here as a read error; it is a result of the
      // close and not a cause to report.
      if (isClosed()) co_return;
      failTask(poll ? Errorf("poll pull scan failed: %w", *readErr) : Errorf("stream pull read failed: %w", *readErr));
      co_return;
    }
  }

  // One POST of the buffered bytes.
  Task<Result<void>> flush(std::string& buf) {
    // Lets the timer call flush at each tick without sending empty requests.
    if (buf.empty()) co_return Result<void>{};
    auto [fctx, fcancel] = WithTimeout(ctx, 20s);
    http::Request req = newRequest("POST", info.pushURL, info, "/api/v1/upload");
    req.Header["Content-Type"] = {poll ? "text/plain" : "application/octet-stream"};
    // Copied rather than moved, and buf is cleared only after a 200, so that a failed attempt
    // leaves the bytes in place for flushWithRetries to send again.
    req.Body = buf;
    auto r = co_await info.client->Do(fctx, std::move(req));
    if (!r) {
      fcancel();
      co_return Fail(r.error());
    }
    (void)co_await readSmall((*r)->Body);
    fcancel();
    if ((*r)->StatusCode != 200) co_return Fail(statusError(**r));
    buf.clear();
    co_return Result<void>{};
  }

  // Repeats flush on the same buffer until it succeeds, the error is not worth repeating, the
  // retries run out or the session's context ends. An error with a StatusDetail is judged by its
  // code, any other as a transport failure.
  Task<Result<void>> flushWithRetries(std::string& buf) {
    Clock::duration backoff = kBackoffFirst;
    for (int retries = 0;; ++retries) {
      auto r = co_await flush(buf);
      if (r) co_return r;
      auto* st = r.error().As<StatusDetail>();
      bool again = st ? retryableStatus(st->code) : retryableTransport(r.error());
      if (!again || retries >= kMaxRetries || ctx.Done()) co_return r;
      info.client->CloseIdleConnections();
      if (!co_await pause(backoff)) {
        // The pause was cut short by the close. closeErr is shared state and needs the lock; poll
        // reports that cause, stream a plain closed pipe.
        std::lock_guard lk(mu);
        co_return Fail(poll && closeErr ? *closeErr : net::ErrClosedPipe());
      }
      backoff = std::min(backoff * 2, kBackoffMax);
    }
  }

  // Gathers written chunks into buf and sends them when a batch is full or the interval has
  // passed, so that small writes share a POST. Because one task does all the data uploads, and
  // waits for each, they go out in the order written.
  Task<> pushLoop(std::shared_ptr<Session> /*owner*/) {
    const Clock::duration interval = poll ? 50ms : 25ms;
    const char* name = poll ? "poll" : "stream";
    std::string buf;
    size_t pendingRaw = 0;
    auto timer = Clock::now() + interval;
    auto fail = [&](const Error& e) { failTask(Errorf("%s push flush failed: %w", name, e)); };
    // Appends one chunk under the batching rules; false when a flush failed (session closed).
    auto append = [&](const std::string& chunk) -> Task<bool> {
      if (!poll) {
        // Sends what is buffered before a chunk that would pass the batch size: with 500 KiB held,
        // a 20 KiB chunk first flushes the 500. A chunk larger than 512 KiB is not split; it goes
        // out alone in one POST.
        if (!buf.empty() && buf.size() + chunk.size() > kPushBatch) {
          if (auto r = co_await flushWithRetries(buf); !r) {
            fail(r.error());
            co_return false;
          }
          timer = Clock::now() + interval;
        }
        buf += chunk;
        if (buf.size() >= kPushBatch) {
          if (auto r = co_await flushWithRetries(buf); !r) {
            fail(r.error());
            co_return false;
          }
          timer = Clock::now() + interval;
        }
        co_return true;
      }
      for (size_t off = 0; off < chunk.size(); off += kPollPiece) {
        std::string_view piece = std::string_view(chunk).substr(off, kPollPiece);
        std::string line = EncodeStdBase64(std::as_bytes(std::span(piece.data(), piece.size())));
        // Both limits are tested before the line is added, the extra 1 being its newline, so that
        // a line is never cut between two POSTs.
        if (!buf.empty() && (pendingRaw + piece.size() > kPushBatch || buf.size() + line.size() + 1 > kPollBody)) {
          if (auto r = co_await flushWithRetries(buf); !r) {
            fail(r.error());
            co_return false;
          }
          // Has to follow each successful flush, since buf is empty then; a stale count would make
          // the next pieces flush too early.
          pendingRaw = 0;
        }
        buf += line;
        buf += '\n';
        pendingRaw += piece.size();
      }
      if (pendingRaw >= kPushBatch) {
        if (auto r = co_await flushWithRetries(buf); !r) {
          fail(r.error());
          co_return false;
        }
        pendingRaw = 0;
        timer = Clock::now() + interval;
      }
      co_return true;
    };
    for (;;) {
      // Sleeps until there is data, the session or its write side closes, or the flush deadline
      // passes. The branches below are in order of priority: close, queued data, end of writing,
      // timer.
      std::unique_lock lk(mu);
      while (!closed && tx.empty() && !writeClosed && Clock::now() < timer) co_await waiters.Wait(lk, timer);
      if (closed) {
        lk.unlock();
        (void)co_await flushWithRetries(buf);
        co_return;
      }
      if (!tx.empty()) {
        std::deque<std::string> chunks;
        // Takes the whole queue at once and wakes writers that wait for room, then releases the
        // lock, because append may spend a long time on the network.
        chunks.swap(tx);
        waiters.NotifyAll();
        lk.unlock();
        for (auto& c : chunks) {
          if (c.empty()) continue;
          if (!co_await append(c)) co_return;
        }
        continue;
      }
      // Reached only with tx empty, so all chunks written before CloseWrite are already in buf or
      // sent. The fin request must come after that last flush; pullLoop keeps running for the
      // other direction.
      if (writeClosed) {
        lk.unlock();
        (void)co_await flushWithRetries(buf);
        auto fin = bestEffortPost(info, info.finURL);
        co_await std::move(fin);
        co_return;
      }
      lk.unlock();
      if (auto r = co_await flushWithRetries(buf); !r) {
        fail(r.error());
        co_return;
      }
      pendingRaw = 0;
      timer = Clock::now() + interval;
    }
  }
};

// The net::Conn face of a Session. It holds no socket: Read and Write only touch the queues, and
// the two loops do the traffic.
class SessionConn final : public net::Conn {
 public:
  explicit SessionConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~SessionConn() override {
    // The loops own the session too, so dropping the connection would not end them; without this
    // close they would go on sending requests.
    if (!s_->isClosed()) s_->closeWithError(std::nullopt);
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    auto& s = *s_;
    std::unique_lock lk(s.mu);
    // A loop rather than a single test, so that an empty piece is passed over and never returned
    // as a read of 0 bytes.
    while (pos_ >= cur_.size()) {
      if (!s.rx.empty()) {
        cur_ = std::move(s.rx.front());
        s.rx.pop_front();
        pos_ = 0;
        s.waiters.NotifyAll();
        continue;
      }
      // Both ends are looked at only once rx is empty, so data received before a close is still
      // delivered.
      if (s.readEnded) co_return Fail(net::ErrEOF());
      if (s.closed) co_return Fail(*s.closeErr);
      co_await s.waiters.Wait(lk);
    }
    // A piece may take several reads: 10 bytes read with a 4-byte buffer come back as 4, 4 and 2,
    // with pos_ marking the rest.
    size_t n = std::min(b.size(), cur_.size() - pos_);
    std::memcpy(b.data(), cur_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (b.empty()) co_return 0;
    auto& s = *s_;
    std::unique_lock lk(s.mu);
    for (;;) {
      if (s.writeClosed) co_return Fail(net::ErrClosedPipe());
      if (s.closed) co_return Fail(*s.closeErr);
      if (s.tx.size() < s.txCap) break;
      co_await s.waiters.Wait(lk);
    }
    // Success means queued, not sent. If the upload fails later, the session closes and a
    // following call returns that error.
    s.tx.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    s.waiters.NotifyAll();
    co_return b.size();
  }

  Result<void> Close() override {
    s_->closeWithError(std::nullopt);
    return {};
  }
  // Only sets the flag; pushLoop first sends what is queued and then the fin request. Writes fail
  // from now on, while reads continue.
  Result<void> CloseWrite() override {
    std::lock_guard lk(s_->mu);
    s_->writeClosed = true;
    s_->waiters.NotifyAll();
    return {};
  }
  NetAddr LocalAddr() const override { return NetAddr{"tcp", {}, {}, 0}; }
  NetAddr RemoteAddr() const override { return NetAddr{"tcp", {}, {}, 0}; }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return s_->ex; }

 private:
  std::shared_ptr<Session> s_;
  std::string cur_;  // only the reading task touches these
  size_t pos_ = 0;
};

// ---- dialling -----------------------------------------------------------------------------------

// TLS settings of a tunnel: the caller's, or the engine's clock and root pool (the profile's own
// certificates included, not only the system's roots), with the target's server name.
ca::TLSConfigPtr tunnelTLSConfig(const ca::TLSConfigPtr& base, const std::string& serverName) {
  auto cfg = std::make_shared<ca::TLSConfig>(base ? *base : ca::TLSConfig{});
  if (!cfg->RootCAs && !cfg->SharedRoots) (void)ca::GetTLSConfig({.TLSConfig = cfg});
  cfg->ServerName = serverName;
  return cfg;
}

http::ClientPtr newHTTPClient(const DialTarget& t, http::DialFunc dial, size_t maxIdle, ca::TLSConfigPtr tls) {
  http::ClientOptions o;
  std::string addr = t.dialAddress;
  o.Dial = [dial, addr](const Context& ctx, std::string network, std::string) { return dial(ctx, network, addr); };
  o.TLSConfig = tunnelTLSConfig(tls, t.serverName);
  o.MaxIdleConns = maxIdle == 0 ? 32 : maxIdle;
  o.IdleConnTimeout = 30s;
  o.ResponseHeaderTimeout = 20s;
  o.TLSHandshakeTimeout = 10s;
  o.FollowRedirects = false;
  // Over TLS the pull and the pushes share one HTTP/2 connection when the server (or a front
  // that ends TLS) speaks it; HTTP/1.1 otherwise.
  o.AttemptHTTP2 = true;
  return http::Client::New(std::move(o));
}

std::string baseURL(const DialTarget& t) { return t.scheme + "://" + t.headerHost; }

Task<Result<SessionInfo>> dialSession(const Context& ctx, http::ClientPtr client, const DialTarget& t,
                                      const std::string& mode, const TunnelDialOptions& opts) {
  SessionInfo info;
  info.client = client;
  info.mode = mode;
  info.auth = TunnelAuth::New(opts.AuthKey, std::chrono::seconds(0));
  std::string url = baseURL(t) + JoinPathRoot(opts.PathRoot, "/session");
  if (opts.EarlyHandshake) {
    auto ed = opts.EarlyHandshake->RequestPayload();
    auto u = SetEarlyDataQuery(url, ed);
    if (!u) co_return Fail(u.error());
    url = *u;
  }
  std::string body;
  for (int retries = 0;; ++retries) {
    http::Request req = newRequest("GET", url, info, "/session");
    auto r = co_await client->Do(ctx, std::move(req));
    if (!r) {
      if (retryableTransport(r.error()) && retries < kSessionRetries) {
        client->CloseIdleConnections();
        if (!co_await SleepUnder(ctx, 25ms)) co_return Fail(r.error());
        continue;
      }
      co_return Fail(r.error());
    }
    std::optional<Error> readErr;
    body = co_await readSmall((*r)->Body, &readErr);
    if (readErr) {
      if (http::IsRetryableRequestError(*readErr) && retries < kSessionRetries) {
        if (!co_await SleepUnder(ctx, 25ms)) co_return Fail(*readErr);
        continue;
      }
      co_return Fail(*readErr);
    }
    if ((*r)->StatusCode != 200) {
      if ((*r)->StatusCode >= 500 && retries < kSessionRetries) {
        client->CloseIdleConnections();
        if (co_await SleepUnder(ctx, 25ms)) continue;
      }
      co_return Fail(
          Errorf("%s authorize bad status: %s (%s)", mode, (*r)->Status, std::string(text::TrimSpace(body))));
    }
    break;
  }
  auto parsed = ParseAuthorizeResponse(body);
  if (!parsed) co_return Fail(Errorf("%s authorize failed: %q", mode, std::string(text::TrimSpace(body))));
  if (parsed->token.empty()) co_return Fail(Errorf("%s authorize empty token", mode));
  if (opts.EarlyHandshake && !parsed->earlyPayload.empty()) {
    if (auto h = co_await opts.EarlyHandshake->HandleResponse(std::move(parsed->earlyPayload)); !h) {
      co_return Fail(h.error());
    }
  }
  std::string base = baseURL(t);
  auto withQuery = [&](std::string_view path, std::initializer_list<std::pair<const char*, const char*>> extra) {
    boost::urls::url u(base + JoinPathRoot(opts.PathRoot, path));
    u.params().append({"token", parsed->token});
    for (auto& [k, v] : extra) u.params().append({k, v});
    return std::string(u.buffer());
  };
  info.pushURL = withQuery("/api/v1/upload", {});
  info.pullURL = withQuery("/stream", {});
  info.finURL = withQuery("/api/v1/upload", {{"fin", "1"}});
  info.closeURL = withQuery("/api/v1/upload", {{"close", "1"}});
  co_return info;
}

Task<Result<net::ConnPtr>> dialSessionMode(const Context& ctx, http::ClientPtr client, const DialTarget& t,
                                           const std::string& mode, const TunnelDialOptions& opts) {
  auto info = co_await dialSession(ctx, client, t, mode, opts);
  if (!info) co_return Fail(info.error());
  auto s = std::make_shared<Session>();
  s->info = std::move(*info);
  s->poll = mode == "poll";
  s->rxCap = s->poll ? 128 : 256;
  s->ex = co_await asio::this_coro::executor;
  // The session hangs on opts.Scope and not on ctx, which covers only the dial: in auto mode that
  // context ends after 3 s or as soon as the stream attempt returns.
  std::tie(s->ctx, s->cancel) = WithCancel(opts.Scope);
  // The owner's end closes the session with its cause; the session's own close cancels ctx as
  // well, and then finds itself closed already.
  s->scopeEnd = s->ctx.OnCancel([w = std::weak_ptr<Session>(s)](const Error& e) {
    if (auto s = w.lock()) s->closeWithError(e);
  });
  // The loops have to run before the handshake or upgrade below, because bytes exchanged there
  // over conn move only through them.
  asio::co_spawn(s->ex, s->pullLoop(s), asio::detached);
  asio::co_spawn(s->ex, s->pushLoop(s), asio::detached);
  auto conn = std::make_shared<SessionConn>(s);
  auto r = co_await ApplyEarlyHandshakeOrUpgrade(conn, opts.EarlyHandshake, opts.Upgrade);
  if (!r) {
    s->closeWithError(net::ErrClosedPipe());
    co_return Fail(r.error());
  }
  co_return *r;
}

Task<Result<net::ConnPtr>> dialWithClient(const Context& ctx, http::ClientPtr client, const DialTarget& t,
                                          const std::string& mode, const TunnelDialOptions& opts) {
  if (mode != "auto") co_return co_await dialSessionMode(ctx, client, t, mode, opts);
  // Limits the /session exchange, the one step of dialSessionMode that uses this context, so that
  // a server that does not answer leaves time for the poll attempt.
  auto [sctx, scancel] = WithTimeout(ctx, 3s);
  auto s = co_await dialSessionMode(sctx, client, t, "stream", opts);
  scancel();
  if (s) co_return s;
  // The server may have taken the early hello of the stream attempt (its answer lost or late):
  // sent again it would be refused as a replay, so the poll attempt runs the full handshake.
  auto popts = opts;
  popts.EarlyHandshake = nullptr;
  auto p = co_await dialSessionMode(ctx, client, t, "poll", popts);
  if (p) co_return p;
  // Only the poll error is wrapped and can be matched by callers; the stream error appears as
  // text.
  co_return Fail(Errorf("auto tunnel failed: stream: %v; poll: %w", s.error().Message(), p.error()));
}

// ---- WebSocket ----------------------------------------------------------------------------------

Task<Result<net::ConnPtr>> dialWS(const Context& ctx, std::string serverAddress, const TunnelDialOptions& opts) {
  if (!opts.DialContext) co_return Fail(Error::New("httpmask: DialContext is nil"));
  auto t = NormalizeWSDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
  if (!t) co_return Fail(t.error());
  auto auth = TunnelAuth::New(opts.AuthKey, std::chrono::seconds(0));
  std::string path = JoinPathRoot(opts.PathRoot, "/ws");
  boost::urls::url u(std::string(t->scheme == "wss" ? "https" : "http") + "://" + t->headerHost + path);
  if (opts.EarlyHandshake) {
    auto ed = opts.EarlyHandshake->RequestPayload();
    if (!ed.empty()) {
      auto s = SetEarlyDataQuery(std::string(u.buffer()), ed);
      if (!s) co_return Fail(s.error());
      u = boost::urls::url(*s);
    }
  }
  http::Header h;
  applyTunnelHeaders(h, "ws");
  h.erase("Connection");
  if (auth) {
    std::string tok = auth->Token("ws", "GET", "/ws", std::chrono::system_clock::now());
    h["Authorization"] = {"Bearer " + tok};
    u.params().set("auth", tok);
    SortQuery(u);
  }
  std::array<std::byte, 16> keyRaw;
  for (auto& k : keyRaw) k = std::byte(RandomBelow(256));
  std::string key = EncodeStdBase64(keyRaw);
  std::string target(u.encoded_target());
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + t->headerHost +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  for (auto& [name, values] : h) {
    for (auto& v : values) request += name + ": " + v + "\r\n";
  }
  request += "\r\n";

  auto raw = co_await opts.DialContext(ctx, "tcp", t->dialAddress);
  if (!raw) co_return Fail(raw.error());
  net::ConnPtr conn = *raw;
  auto reg = ctx.OnCancel([conn](const Error&) { (void)conn->Close(); });
  auto failClose = [&](Error e) -> Result<net::ConnPtr> {
    reg.Stop();
    (void)conn->Close();
    return Fail(ctx.Err() ? *ctx.Err() : std::move(e));
  };
  if (t->scheme == "wss") {
    auto cfg = tunnelTLSConfig(opts.TLSConfig, t->serverName);
    cfg->NextProtos = {"http/1.1"};
    auto tc = co_await ca::Client(ctx, conn, cfg);
    if (!tc) co_return failClose(tc.error());
    conn = *tc;
  }
  auto bc = net::NewBufferedConn(conn);
  if (auto w = co_await bc->Write(std::as_bytes(std::span(request.data(), request.size()))); !w) {
    co_return failClose(w.error());
  }
  auto resp = co_await v2ray::ReadResponseHead(*bc);
  if (!resp) co_return failClose(resp.error());
  if (resp->StatusCode != 101 || text::AsciiLower(resp->Get("Upgrade")) != "websocket" ||
      resp->Get("Sec-Websocket-Accept") != net::GetWebSocketSecAccept(key)) {
    co_return failClose(Errorf("websocket: bad handshake (%s)", resp->Status));
  }
  std::string early(text::TrimSpace(resp->Get("X-Sudoku-Early")));
  if (!early.empty() && opts.EarlyHandshake) {
    auto d = DecodeRawURLBase64(early);
    if (!d) co_return failClose(Error::New("illegal base64 data in X-Sudoku-Early"));
    if (auto hr = co_await opts.EarlyHandshake->HandleResponse(std::move(*d)); !hr) co_return failClose(hr.error());
  }
  reg.Stop();
  auto ws = v2ray::NewWebsocketConn(bc, true);
  auto r = co_await ApplyEarlyHandshakeOrUpgrade(ws, opts.EarlyHandshake, opts.Upgrade);
  if (!r) {
    (void)ws->Close();
    co_return Fail(r.error());
  }
  co_return *r;
}

}  // namespace

// The address must include a port; unlike the WebSocket variant there is no default by scheme.
Result<DialTarget> NormalizeHTTPDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride) {
  std::string err;
  auto hp = SplitHostPort(serverAddress, &err);
  if (!hp) return Fail(Errorf("invalid server address %q: %w", std::string(serverAddress), Error::New(err)));
  return targetFrom(hp->host, hp->port, hostOverride, tls ? "https" : "http");
}

Result<DialTarget> NormalizeWSDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride) {
  std::string addr(text::TrimSpace(serverAddress));
  std::string scheme = tls ? "wss" : "ws";
  if (addr.find("://") != std::string::npos) {
    auto u = boost::urls::parse_uri(addr);
    std::string s = u ? text::AsciiLower(text::TrimSpace(u->scheme())) : "";
    if (s == "ws" || s == "wss") {
      scheme = s;
      addr = std::string(u->encoded_host_and_port());
    }
  }
  std::string err;
  auto hp = SplitHostPort(addr, &err);
  if (!hp) {
    // A colon means that a port or an IPv6 address was meant but malformed, so that is an error; a
    // bare name gets the default port.
    if (addr.find(':') != std::string::npos) {
      return Fail(Errorf("invalid server address %q: %w", std::string(serverAddress), Error::New(err)));
    }
    hp = HostPort{addr, scheme == "wss" ? "443" : "80"};
  }
  return targetFrom(hp->host, hp->port, hostOverride, scheme);
}

Task<Result<net::ConnPtr>> DialTunnel(const Context& ctx, std::string serverAddress, TunnelDialOptions opts) {
  std::string mode = NormalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return Fail(Error::New("legacy mode does not use http tunnel"));
  if (mode == "ws") co_return co_await dialWS(ctx, serverAddress, opts);
  if (!opts.DialContext) co_return Fail(Error::New("httpmask: DialContext is nil"));
  auto t = NormalizeHTTPDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
  if (!t) co_return Fail(t.error());
  // This client is made for one dial. The session keeps it alive through SessionInfo after this
  // function returns.
  auto client = newHTTPClient(*t, opts.DialContext, 32, opts.TLSConfig);
  co_return co_await dialWithClient(ctx, client, *t, mode, opts);
}

Result<std::shared_ptr<TunnelClient>> TunnelClient::New(std::string serverAddress, bool tls, std::string hostOverride,
                                                        http::DialFunc dial, size_t maxIdleConns,
                                                        ca::TLSConfigPtr tlsConfig) {
  if (!dial) return Fail(Error::New("httpmask: DialContext is nil"));
  auto t = NormalizeHTTPDialTarget(serverAddress, tls, hostOverride);
  if (!t) return Fail(t.error());
  return std::make_shared<TunnelClient>(newHTTPClient(*t, std::move(dial), maxIdleConns, std::move(tlsConfig)), *t);
}

// The address, TLS settings and dial function were fixed in New; the corresponding fields of opts
// are not consulted here. Mode, AuthKey, PathRoot, handshake, upgrade and Scope still apply to
// each dial.
Task<Result<net::ConnPtr>> TunnelClient::DialTunnel(const Context& ctx, TunnelDialOptions opts) {
  if (!client_) co_return Fail(Error::New("nil tunnel client"));
  std::string mode = NormalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return Fail(Error::New("legacy mode does not use http tunnel"));
  // A WebSocket takes over a connection of its own, dialled directly by dialWS, so the pooled
  // client has nothing to offer it.
  if (mode == "ws") co_return Fail(Error::New("ws mode does not support TunnelClient reuse"));
  co_return co_await dialWithClient(ctx, client_, target_, mode, opts);
}

void TunnelClient::CloseIdleConnections() {
  if (client_) client_->CloseIdleConnections();
}

}  // namespace vantorel::sudoku::httpmask
