#include "net/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>

#include "runtime/clock.h"
#include "runtime/completer.h"
#include "runtime/shared_library.h"

namespace vantorel::app::net {

namespace {

// libcurl, opened by the first transfer (or the first HTTP client made) rather than mapped by the
// loader at start: it brings some fifteen libraries of its own (its TLS, LDAP, SSH, RTMP, IDN
// back-ends), which then stay out of the search list of every later symbol lookup.
constexpr const char* kCurlLibrary = "libcurl.so.4";
#define VANTOREL_CURL_EXPORTS(X) \
  X(easy_cleanup)                \
  X(easy_getinfo)                \
  X(easy_init)                   \
  X(easy_reset)                  \
  X(easy_setopt)                 \
  X(easy_strerror)               \
  X(global_init)                 \
  X(multi_add_handle)            \
  X(multi_cleanup)               \
  X(multi_info_read)             \
  X(multi_init)                  \
  X(multi_remove_handle)         \
  X(multi_setopt)                \
  X(multi_socket_action)         \
  X(slist_append)                \
  X(slist_free_all)

struct CurlExports {
#define VANTOREL_CURL_POINTER(f) decltype(&::curl_##f) f = nullptr;
  VANTOREL_CURL_EXPORTS(VANTOREL_CURL_POINTER)
#undef VANTOREL_CURL_POINTER
};

// Fails with AppError when the library or one of its exports is missing (and tries again next time).
const CurlExports& curl() {
  static const CurlExports exports = [] {
    static SharedLibrary lib(kCurlLibrary, "the HTTP library");
    CurlExports e;
#define VANTOREL_CURL_BIND(f) lib.bindTo(e.f, "curl_" #f);
    VANTOREL_CURL_EXPORTS(VANTOREL_CURL_BIND)
#undef VANTOREL_CURL_BIND
    return e;
  }();
  return exports;
}

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The result points into the caller's text and lives no longer than that; blank text gives an
// empty view.
std::string_view trimmed(std::string_view s) {
  const auto* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool hasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 3) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (lower(url[i]) != scheme[i]) return false;
  return url.substr(scheme.size(), 3) == "://";
}

bool cleanHeaderText(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set. A line break inside a name or value
  // would begin a new header line in the request.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Gives every match in order of arrival, for headers that may occur more than once, such as
// Set-Cookie.
std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (headerNameEquals(h.name, name)) out.push_back(h.value);
  return out;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (headerNameEquals(h.name, name)) return h.value;
  return std::nullopt;
}

// Entries are keyed by transfer id, and the Transfer's destructor removes its own.
struct HttpCancel::State {
  bool cancelled = false;
  std::map<std::uint64_t, std::function<void()>> onCancel;  // the running requests using this handle
};

HttpCancel::HttpCancel() : s_(std::make_shared<State>()) {}

void HttpCancel::cancel() {
  if (s_->cancelled) return;
  s_->cancelled = true;
  // The map is emptied before the calls because a callback can finish its transfer, whose
  // destructor erases from this same map and would break the iteration.
  auto running = std::exchange(s_->onCancel, {});
  for (auto& [id, f] : running) f();
}

bool HttpCancel::cancelled() const { return s_->cancelled; }

struct HttpTransport::Socket {
  QSocketNotifier* read = nullptr;
  QSocketNotifier* write = nullptr;
  bool idle = false;  // libcurl no longer watches it (see idleSockets_)
};

struct HttpTransport::Transfer {
  enum class Phase { Connecting, Sending, Receiving };

  HttpTransport* owner = nullptr;
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpRequest request;
  HttpOptions options;
  HttpResponse response;
  std::int64_t bodyBytes = 0;  // received so far (kept in response.body unless a sink takes them)
  Completer<HttpResponse> done;
  std::size_t sentOffset = 0;
  Phase phase = Phase::Connecting;
  std::int64_t lastActivity = 0;
  TimerPtr watchdog;
  std::int64_t watchdogDue = -1;  // when the armed watchdog looks again (monotonic ms); -1: none
  TimerPtr totalTimer;
  std::exception_ptr abortReason;  // why one of our callbacks stopped the transfer
  HttpProgress progress;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<x509_store_st> caStore;  // the trust store its TLS context takes, when an extra CA is set
  std::string setup;                       // what its handle was set up for (see send); empty: not wholly set up
  std::string systemBundle;                // libcurl's own CA bundle, as the handle named it when set up
  bool caCheckPending = false;             // the extra CA file is still to be looked at (see send)

  // The failure of a request whose extra CA file no longer gives a certificate; null while it does.
  std::exception_ptr caFileError() const {
    if (caStoreWith(options.extraCaFile, systemBundle, false)) return nullptr;
    return std::make_exception_ptr(
        HttpError(HttpErrorKind::BadRequest, "http request refused: cannot read the CA file " + options.extraCaFile));
  }

  ~Transfer() {
    if (watchdog) watchdog->cancel();
    if (totalTimer) totalTimer->cancel();
    if (options.cancel) options.cancel->s_->onCancel.erase(id);
    if (easy) owner->releaseHandle(easy, std::move(setup), std::move(systemBundle));
    curl().slist_free_all(headerList);
  }

  void touch() { lastActivity = clock().monotonicMillis(); }

  HttpOptions::ms limitOf(Phase p) const {
    return p == Phase::Connecting ? options.connectTimeout
           : p == Phase::Sending  ? options.sendTimeout
                                  : options.receiveTimeout;
  }

  // A new phase has its own limit, counted from now. A watchdog that looks no later than that
  // stays: it judges by the phase in force when it looks (and looks again when time is left).
  void enter(Phase p) {
    touch();
    if (phase == p) return;
    phase = p;
    const auto limit = limitOf(p).count();
    if (watchdog && watchdogDue >= 0 && limit > 0 && watchdogDue <= lastActivity + limit) return;
    if (watchdog) watchdog->cancel();
    watchdogDue = -1;
    owner->armWatchdog(this);
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t bytes = size * n;
    if (t->abortReason) return 0;
    auto cap = t->options.maxBodyBytes;
    if (cap > 0 && t->bodyBytes + static_cast<std::int64_t>(bytes) > cap) {
      t->abortReason = std::make_exception_ptr(
          HttpError(HttpErrorKind::TooLarge, "http response body exceeds " + std::to_string(cap) + " bytes"));
      return 0;
    }
    t->bodyBytes += static_cast<std::int64_t>(bytes);
    if (t->options.bodySink) {
      if (!t->options.bodySink(std::string_view(data, bytes))) {
        t->abortReason =
            std::make_exception_ptr(HttpError(HttpErrorKind::Protocol, "the response body could not be stored"));
        return 0;
      }
    } else {
      t->response.body.append(data, bytes);
    }
    t->touch();
    return bytes;
  }

  // libcurl calls this once for each header line, including the status line and the blank line
  // that ends the head.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t bytes = size * n;
    t->enter(Phase::Receiving);
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto& hs = t->response.headers;
    if (line.starts_with("HTTP/")) {
      hs.clear();  // a new response: after a redirect or an interim 1xx
    } else if (line.empty()) {
      // end of this response's head
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!hs.empty()) {  // an obsolete folded continuation of the header before
        hs.back().value += ' ';
        hs.back().value += trimmed(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon only, so a value such as a URL keeps its own colons. A line
      // without a colon is ignored.
      hs.push_back({std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
    }
    return bytes;
  }

  static std::size_t onRead(char* buffer, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->abortReason) return CURL_READFUNC_ABORT;
    const auto& body = t->request.body;
    // Hands out at most what fits; a count of 0 tells libcurl that the body has ended. 100 bytes
    // through a 64-byte buffer go as 64, 36, then 0.
    std::size_t count = std::min(body.size() - t->sentOffset, size * n);
    std::memcpy(buffer, body.data() + t->sentOffset, count);
    t->sentOffset += count;
    // With the last byte handed over, the wait is for the answer, so the receive limit takes over.
    t->enter(t->sentOffset == body.size() ? Phase::Receiving : Phase::Sending);
    return count;
  }

  // libcurl rewinds the body when it has to send it again, for example after some redirects. An
  // offset equal to the size is allowed and leaves nothing to send.
  static int onSeek(void* ud, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(ud);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->request.body.size())
      return CURL_SEEKFUNC_FAIL;
    t->sentOffset = static_cast<std::size_t>(offset);
    t->phase = t->sentOffset < t->request.body.size() ? Phase::Sending : Phase::Receiving;
    return CURL_SEEKFUNC_OK;
  }

  // Each new TLS connection of the transfer trusts the shared store (the context takes a reference):
  // the newest one, the system bundle checked too (the request itself checked the extra file only).
  // Should the files no longer give one, the connection keeps the store the request started with.
  static CURLcode onSslContext(CURL*, void* sslctx, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (auto store = caStoreWith(t->options.extraCaFile, t->systemBundle)) t->caStore = std::move(store);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), t->caStore.get());
    return CURLE_OK;
  }

  // A connection is ready (new or reused) and the request is about to go out.
  static int onConnected(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    // A request without a body goes straight to waiting for the answer and never uses the send
    // limit.
    t->enter(t->sentOffset < t->request.body.size() ? Phase::Sending : Phase::Receiving);
    return CURL_PREREQFUNC_OK;
  }

  static int onProgress(void* ud, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->abortReason) return 1;
    HttpProgress p{dlNow, dlTotal > 0 ? dlTotal : -1, ulNow, ulTotal};
    auto& q = t->progress;
    if (t->options.onProgress && (p.received != q.received || p.receiveTotal != q.receiveTotal || p.sent != q.sent ||
                                  p.sendTotal != q.sendTotal)) {
      q = p;
      try {
        t->options.onProgress(p);
      } catch (...) {
        t->abortReason = std::current_exception();
      }
    }
    return t->abortReason ? 1 : 0;
  }
};

namespace {

void initCurlOnce() {
  static std::once_flag global;
  std::call_once(global, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

// A file's identity for the store cache: size and modification time; -1 when it cannot be read.
std::pair<std::int64_t, std::int64_t> fileStamp(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, std::int64_t(st.st_size)};
}

// Where libcurl would look for its CAs by default (`info`: CURLINFO_CAINFO, the bundle, or
// CURLINFO_CAPATH, the folder); empty when it has none.
std::string curlDefaultCaPath(CURLINFO info) {
  std::string path;
  if (CURL* e = curl().easy_init()) {
    char* system = nullptr;
    if (curl().easy_getinfo(e, info, &system) == CURLE_OK && system) path = system;
    curl().easy_cleanup(e);
  }
  return path;
}

std::string systemCaBundle() { return curlDefaultCaPath(CURLINFO_CAINFO); }

// True when dir holds a name of OpenSSL's hashed layout ("1a2b3c4d.0"): a folder of certificates
// that was never hashed answers no look-up, and trusting it alone would refuse every server.
bool hasHashedNames(const std::string& dir) {
  std::unique_ptr<DIR, decltype(&::closedir)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name.size() < 10 || name[8] != '.') continue;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit))
      return true;
  }
  return false;
}

// libcurl's own CA folder (OpenSSL's hashed layout; whether it holds such names is checked where a
// store is made). Asked once: the build of libcurl fixes it.
const std::string& systemCaDirectory() {
  static const std::string dir = curlDefaultCaPath(CURLINFO_CAPATH);
  return dir;
}

struct CaStoreCache {
  std::mutex lock;  // held while a store is parsed: a second caller waits for it, not parses again
  std::string extraPath, systemPath;
  std::pair<std::int64_t, std::int64_t> extraStamp{-1, -1}, systemStamp{-1, -1};
  std::shared_ptr<X509_STORE> store;
};

CaStoreCache& caStoreCache() {
  static auto* cache = new CaStoreCache;  // lives as long as the process (used from the worker)
  return *cache;
}

// The store being prepared on the pool: requests wait for it without holding up the loop. Used on
// the loop's thread only.
std::optional<Completer<bool>>& caStoreReady() {
  static std::optional<Completer<bool>> ready;
  return ready;
}

}  // namespace

HttpTransport& HttpTransport::instance() {
  // It is created by the first caller, and its timer and notifiers belong to that caller's thread.
  static HttpTransport* transport = new HttpTransport();  // lives as long as the process
  return *transport;
}

HttpTransport::HttpTransport(QObject* parent) : QObject(parent) {
  initCurlOnce();
  multi_ = curl().multi_init();
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] { loopAction(CURL_SOCKET_TIMEOUT, 0); });
  curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpTransport::onSocket);
  curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpTransport::onTimer);
  curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

HttpTransport::~HttpTransport() {
  std::vector<Transfer*> running;
  for (auto& [easy, t] : transfers_) running.push_back(t.get());
  for (auto* t : running)
    finish(t, std::make_exception_ptr(HttpError(HttpErrorKind::Cancelled, "http request cancelled")));
  for (auto& h : idle_) curl().easy_cleanup(h.easy);
  idle_.clear();
  curl().multi_cleanup(multi_);
  for (auto& [fd, s] : sockets_) {
    delete s->read;
    delete s->write;
  }
}

int HttpTransport::onSocket(void*, int fd, int what, void* self, void*) {
  auto* tr = static_cast<HttpTransport*>(self);
  auto it = tr->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    // A kept-alive connection is removed at the end of each request and added again by the next
    // one, usually on the same turn of the loop: its notifiers stay as they are until the sweep
    // (registering and dropping them with the loop costs a wake-up and a loop turn each time). A
    // socket libcurl closes is dropped at once (onCloseSocket).
    if (it != tr->sockets_.end() && !it->second->idle) {
      it->second->idle = true;
      tr->idleSockets_.push_back(fd);
      if (tr->actionDepth_ == 0) tr->scheduleIdleSweep();
    }
    return 0;
  }
  if (it == tr->sockets_.end()) it = tr->sockets_.emplace(fd, std::make_unique<Socket>()).first;
  auto& s = *it->second;
  s.idle = false;
  auto ensure = [&](QSocketNotifier*& n, QSocketNotifier::Type type, int event, bool wanted) {
    if (wanted && !n) {
      n = new QSocketNotifier(fd, type, tr);
      connect(n, &QSocketNotifier::activated, tr, [tr, fd, event] { tr->loopAction(fd, event); });
    }
    if (n) n->setEnabled(wanted);
  };
  ensure(s.read, QSocketNotifier::Read, CURL_CSELECT_IN, what & CURL_POLL_IN);
  ensure(s.write, QSocketNotifier::Write, CURL_CSELECT_OUT, what & CURL_POLL_OUT);
  return 0;
}

int HttpTransport::onCloseSocket(void* self, int fd) {
  static_cast<HttpTransport*>(self)->dropSocket(fd);
  return ::close(fd);
}

void HttpTransport::dropSocket(int fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  // Possibly inside this notifier's own signal: disable now, delete once it has returned.
  for (auto* n : {it->second->read, it->second->write}) {
    if (!n) continue;
    n->setEnabled(false);
    n->deleteLater();
  }
  sockets_.erase(it);
}

void HttpTransport::scheduleIdleSweep() {
  if (sweepPosted_) return;
  std::erase_if(idleSockets_, [this](int fd) {  // those taken back since
    auto it = sockets_.find(fd);
    return it == sockets_.end() || !it->second->idle;
  });
  if (idleSockets_.empty()) return;
  sweepPosted_ = true;
  if (auto delivery = lastDeliverySweep_.lock()) {
    *delivery = true;  // the last waiter told of its request's end sweeps, once it has run
    return;
  }
  // Posted after the waiters of the requests that have just ended (finish): a waiter that sends
  // its next request on the same connection takes the socket back before the sweep runs.
  QMetaObject::invokeMethod(
      this, [this] { sweepIdleSockets(); }, Qt::QueuedConnection);
}

void HttpTransport::sweepIdleSockets() {
  sweepPosted_ = false;
  auto idle = std::exchange(idleSockets_, {});
  for (int fd : idle) {
    auto it = sockets_.find(fd);
    if (it != sockets_.end() && it->second->idle) dropSocket(fd);
  }
}

int HttpTransport::onTimer(void*, long timeoutMs, void* self) {
  auto* tr = static_cast<HttpTransport*>(self);
  // A negative value means no timeout is wanted. Zero fires on the next loop turn, not from here,
  // because libcurl must not be entered again from its own callback.
  if (timeoutMs < 0)
    tr->timer_->stop();
  else
    tr->timer_->start(static_cast<int>(std::min<long>(timeoutMs, std::numeric_limits<int>::max())));
  return 0;
}

void HttpTransport::releaseHandle(void* easy, std::string setup, std::string systemBundle) {
  // Kept for the next request: making and freeing a handle per request costs more than the
  // request's own work on a kept-alive connection. The next one sets every option again (after a
  // reset) unless it wants the same set-up, which only needs the request's own options (send).
  constexpr std::size_t kIdleHandles = 4;
  if (idle_.size() >= kIdleHandles) return curl().easy_cleanup(easy);
  idle_.push_back({easy, std::move(setup), std::move(systemBundle)});
}

void HttpTransport::loopAction(int fd, int events) {
  // Called by the loop (a notifier or the timer), outside any request's code: the waiters of the
  // requests that end here are told once libcurl and this object are done, on this turn.
  const bool outermost = !direct_;
  direct_ = true;
  socketAction(fd, events);
  if (!outermost) return;
  direct_ = false;
  auto ready = std::exchange(ready_, {});
  QPointer self(this);  // a waiter may destroy the transport
  for (auto& r : ready) {
    if (r.error)
      r.done.fail(r.error);
    else
      r.done.complete(std::move(r.response));
  }
  // The waiters have sent what they send next: a socket none of them took back goes.
  if (self && !ready.empty()) self->sweepIdleSockets();
}

void HttpTransport::socketAction(int fd, int events) {
  int running = 0;
  if (actionDepth_ == 0) lastDeliverySweep_.reset();
  ++actionDepth_;
  ++inCurl_;
  curl().multi_socket_action(multi_, fd, events, &running);
  --inCurl_;
  collectDone();
  if (--actionDepth_ == 0 && !(direct_ && !ready_.empty())) scheduleIdleSweep();
}

void HttpTransport::collectDone() {
  int left = 0;
  while (CURLMsg* m = curl().multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    Transfer* t = it->second.get();
    finish(t, code == CURLE_OK ? nullptr : errorOf(t, code));
  }
}

void HttpTransport::finish(Transfer* t, std::exception_ptr error) {
  if (!error && t->caCheckPending) error = t->caFileError();  // ended before send looked
  if (!error) {
    long status = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    char* url = nullptr;
    curl().easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url) t->response.finalUrl = url;
  }
  curl().multi_remove_handle(multi_, t->easy);
  auto done = t->done;
  auto response = std::move(t->response);
  CURL* easy = t->easy;
  transfers_.erase(easy);  // cancels its timers
  // The waiter resumes never inside libcurl or this object's code: it may well start another
  // request or destroy the transport. Ended by the loop's own call, it is told when that call is
  // done (loopAction); else on a later turn of the loop.
  if (direct_) {
    ready_.push_back({std::move(done), std::move(response), error});
    return;
  }
  // The sweep of idle sockets may ride along (scheduleIdleSweep), after the waiter has had its turn.
  auto sweep = std::make_shared<bool>(false);
  lastDeliverySweep_ = sweep;
  QTimer::singleShot(0, [done, response = std::move(response), error, sweep, self = QPointer(this)]() mutable {
    if (error)
      done.fail(error);
    else
      done.complete(std::move(response));
    if (*sweep && self) self->sweepIdleSockets();
  });
}

void HttpTransport::abort(Transfer* t, std::exception_ptr error) {
  if (inCurl_ > 0) {
    // Called from a callback we run for libcurl: stop at its next call, or on the next turn.
    t->abortReason = error;
    // Covers the case that libcurl makes no further callback. The transfer is looked up by id
    // because it may have ended meanwhile; then nothing is found and nothing happens.
    QTimer::singleShot(0, this, [this, id = t->id, error] {
      for (auto& [easy, x] : transfers_)
        if (x->id == id) return finish(x.get(), error);
    });
    return;
  }
  finish(t, error);
}

void HttpTransport::armWatchdog(Transfer* t) {
  using Phase = Transfer::Phase;
  t->watchdogDue = -1;
  auto limit = t->limitOf(t->phase);
  if (limit.count() <= 0) return;  // this phase has no limit; the next phase arms its own
  const std::int64_t now = clock().monotonicMillis();
  auto idle = std::chrono::milliseconds(now - t->lastActivity);
  if (idle < limit) {
    t->watchdogDue = now + (limit - idle).count();
    t->watchdog = clock().singleShot(limit - idle, [this, t] { armWatchdog(t); });
    return;
  }
  auto n = std::to_string(limit.count());
  switch (t->phase) {
    case Phase::Connecting:
      return abort(t, std::make_exception_ptr(HttpTimeoutError(HttpErrorKind::ConnectTimeout,
                                                               "http connect timed out after " + n + " ms")));
    case Phase::Sending:
      return abort(t, std::make_exception_ptr(HttpTimeoutError(HttpErrorKind::SendTimeout,
                                                               "http send timed out: no progress for " + n + " ms")));
    case Phase::Receiving:
      return abort(t, std::make_exception_ptr(HttpTimeoutError(HttpErrorKind::ReceiveTimeout,
                                                               "http receive timed out: no data for " + n + " ms")));
  }
}

std::exception_ptr HttpTransport::errorOf(Transfer* t, int c) {
  if (t->abortReason) return t->abortReason;
  auto code = static_cast<CURLcode>(c);
  std::string detail = t->errorBuffer[0] ? t->errorBuffer : curl().easy_strerror(code);
  auto fail = [](HttpErrorKind k, std::string text) { return std::make_exception_ptr(HttpError(k, std::move(text))); };
  long redirects = 0;
  curl().easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return fail(HttpErrorKind::Connect, "http connect failed: " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      // Our limits come first; this is libcurl's own connect limit (300 s) when ours is off.
      return std::make_exception_ptr(HttpTimeoutError(HttpErrorKind::ConnectTimeout, "http connect timed out"));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR: return fail(HttpErrorKind::Tls, "http TLS refused: " + detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (redirects > 0 || t->phase != Transfer::Phase::Connecting)
        return fail(HttpErrorKind::RedirectRefused, "http redirect refused: only http and https are allowed");
      return fail(HttpErrorKind::BadRequest, "http request refused: only http and https URLs are allowed");
    case CURLE_TOO_MANY_REDIRECTS:
      return fail(HttpErrorKind::RedirectRefused,
                  "http redirect refused: more than " + std::to_string(t->options.maxRedirects) + " redirects");
    case CURLE_FILESIZE_EXCEEDED:
      return fail(HttpErrorKind::TooLarge,
                  "http response body exceeds " + std::to_string(t->options.maxBodyBytes) + " bytes");
    default: return fail(HttpErrorKind::Protocol, "http request failed: " + detail);
  }
}

std::shared_ptr<x509_store_st> HttpTransport::caStoreWith(const std::string& extraCaFile, const std::string& system,
                                                          bool checkSystem) {
  const auto extraStamp = fileStamp(extraCaFile);
  auto& cache = caStoreCache();
  std::lock_guard guard(cache.lock);
  if (extraStamp.first < 0) {
    cache.store = {};
    return nullptr;
  }
  const bool sameExtra =
      cache.store && cache.extraPath == extraCaFile && cache.systemPath == system && cache.extraStamp == extraStamp;
  if (sameExtra && !checkSystem) return cache.store;
  const auto systemStamp = fileStamp(system);
  if (sameExtra && cache.systemStamp == systemStamp) return cache.store;
  cache.store = {};
  auto store = makeCaStore(extraCaFile, system, systemCaDirectory());
  if (!store) return nullptr;
  cache.extraPath = extraCaFile;
  cache.systemPath = system;
  cache.extraStamp = extraStamp;
  cache.systemStamp = systemStamp;
  cache.store = store;
  return store;
}

std::shared_ptr<x509_store_st> HttpTransport::keptCaStore(const std::string& extraCaFile, const std::string& system) {
  auto& cache = caStoreCache();
  std::lock_guard guard(cache.lock);
  if (cache.extraPath != extraCaFile || cache.systemPath != system) return nullptr;
  return cache.store;
}

std::shared_ptr<x509_store_st> HttpTransport::makeCaStore(const std::string& extraCaFile,
                                                          const std::string& systemBundle,
                                                          const std::string& systemDirectory) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  // The extra file must give at least one certificate; a missing system bundle leaves the extra alone.
  if (X509_STORE_load_file(store.get(), extraCaFile.c_str()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // From the directory OpenSSL reads a certificate when a chain asks for it; the bundle is parsed
  // whole (some 150 certificates, about 30 ms, which the start's token check waited for).
  const bool fromDirectory = !systemDirectory.empty() && hasHashedNames(systemDirectory) &&
                             X509_STORE_load_path(store.get(), systemDirectory.c_str()) == 1;
  if (!fromDirectory && !systemBundle.empty() && X509_STORE_load_file(store.get(), systemBundle.c_str()) != 1)
    ERR_clear_error();
  // As libcurl sets up its own store: trusted certificates first, and an intermediate may anchor.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

void HttpTransport::prepareCaStore(std::string extraCaFile) {
  if (!QCoreApplication::instance()) return;
  // The application's pool: its end waits for the work, so no exit handler runs beside it.
  // libcurl's set-up may run beside other threads (it says so in its features).
  if (extraCaFile.empty()) {
    QThreadPool::globalInstance()->start([] {
      initCurlOnce();
      OPENSSL_thread_stop();
    });
    return;
  }
  Completer<bool> ready;
  caStoreReady() = ready;
  QThreadPool::globalInstance()->start([extra = std::move(extraCaFile), ready] {
    initCurlOnce();
    (void)caStoreWith(extra, systemCaBundle());
    // The parse left OpenSSL state on this pool thread (its error queue), which the thread's end
    // would free only if it came before the process's: freed now.
    OPENSSL_thread_stop();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [ready]() mutable { ready.complete(true); }, Qt::QueuedConnection);
  });
}

// Every option of a handle fresh or reset but the request's own (send sets those).
void HttpTransport::setUpHandle(Transfer* t, bool hasBody) {
  auto refuse = [](std::string text) { return HttpError(HttpErrorKind::BadRequest, std::move(text)); };
  CURL* e = t->easy;
  const auto& req = t->request;
  const auto& opt = t->options;
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, opt.followRedirects ? 1L : 0L);
  curl().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt.maxRedirects));
  curl().easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, not even one from the environment
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // A handle serves many requests: no TLS session of an earlier one is resumed, so every new
  // connection checks the server's certificate and name in a full handshake.
  curl().easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (opt.maxBodyBytes > 0) curl().easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.maxBodyBytes));
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onConnected);
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  // Its sockets' notifiers go before the descriptor is closed (see onSocket).
  curl().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpTransport::onCloseSocket);
  curl().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

  if (!opt.extraCaFile.empty()) {
    // Trusted in addition to the system's bundle: one store of both, parsed once (see
    // prepareCaStore) and handed to each connection's TLS context; libcurl loads no bundle of its
    // own for this transfer. Without the extra file libcurl loads its bundle itself: its
    // connections then never match one of these (their CA file differs), so a connection that
    // trusted the extra file is not reused by a request that does not.
    char* system = nullptr;
    curl().easy_getinfo(e, CURLINFO_CAINFO, &system);
    t->systemBundle = system ? system : "";
    t->caStore = caStoreWith(opt.extraCaFile, t->systemBundle, false);
    if (!t->caStore) throw refuse("http request refused: cannot read the CA file " + opt.extraCaFile);
    curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // libcurl sets up a context's store after the callback below and would keep the first one it
    // saw for later connections (its store cache): off, so a changed file takes effect.
    curl().easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext) != CURLE_OK)
      throw refuse("http request refused: this TLS library cannot take the CA file " + opt.extraCaFile);
    curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, t);
  }

  if (req.method == "GET" && !hasBody) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl().easy_setopt(e, CURLOPT_POST, 1L);
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl().easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl().easy_setopt(e, CURLOPT_READDATA, t);
    curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl().easy_setopt(e, CURLOPT_SEEKDATA, t);
    if (req.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Never on a reused connection: libcurl sends a request again on a new connection when a
    // reused one turns out dead before the answer, and the server may already have acted on it.
    if (req.method != "PUT") curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  } else {
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

Task<HttpResponse> HttpTransport::send(HttpRequest request, HttpOptions options) {
  auto refuse = [](std::string text) { return HttpError(HttpErrorKind::BadRequest, std::move(text)); };
  if (!hasScheme(request.url, "http") && !hasScheme(request.url, "https"))
    throw refuse("http request refused: only http and https URLs are allowed");
  if (request.method.empty() || !cleanHeaderText(request.method) || request.method.find(' ') != std::string::npos)
    throw refuse("http request refused: bad method");
  for (const auto& h : request.headers)
    if (h.name.empty() || !cleanHeaderText(h.name) || !cleanHeaderText(h.value) ||
        h.name.find_first_of(": \t") != std::string::npos)
      throw refuse("http request refused: bad header " + h.name);
  if (options.cancel && options.cancel->cancelled())
    throw HttpError(HttpErrorKind::Cancelled, "http request cancelled");
  if (auto& ready = caStoreReady(); ready && !options.extraCaFile.empty()) {
    // The loop goes on (the first frame is drawn) while the pool parses the store this request needs.
    Completer<bool> wait = *ready;
    if (wait.isCompleted()) {
      ready.reset();
    } else {
      ++waitingForStore_;
      co_await wait;
      --waitingForStore_;
      if (options.cancel && options.cancel->cancelled())
        throw HttpError(HttpErrorKind::Cancelled, "http request cancelled");
    }
  }

  static std::uint64_t nextId = 0;
  auto owned = std::make_unique<Transfer>();
  Transfer* t = owned.get();
  t->owner = this;
  t->id = ++nextId;
  t->request = std::move(request);
  t->options = std::move(options);
  const auto& req = t->request;
  const auto& opt = t->options;
  bool hasBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // A body-less GET leaves nothing on its handle that a later one with the same options would
  // not set the same way: such a handle is used again as it is, with only this request's own
  // options set (its address, headers and the pointers to this transfer).
  std::string setup;
  if (req.method == "GET" && !hasBody) {
    setup = "GET " + std::to_string(opt.followRedirects) + " " + std::to_string(opt.maxRedirects) + " " +
            std::to_string(opt.maxBodyBytes) + " " + opt.extraCaFile;
  }
  bool sameSetup = false;
  if (!idle_.empty()) {
    auto& kept = idle_.back();
    t->easy = kept.easy;
    sameSetup = !setup.empty() && kept.setup == setup;
    if (sameSetup) t->systemBundle = std::move(kept.systemBundle);
    idle_.pop_back();
    if (!sameSetup) curl().easy_reset(t->easy);
  } else {
    t->easy = curl().easy_init();
  }
  if (!t->easy) throw HttpError(HttpErrorKind::Protocol, "http request failed: out of memory");
  CURL* e = t->easy;

  curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl().easy_setopt(e, CURLOPT_PREREQDATA, t);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, t);
  // A body-less GET (the only request a handle is kept for as it is) has its extra CA file looked
  // at once it has gone out on a kept connection (below): the look at the disk then overlaps the
  // wait for the answer, and a file that no longer gives a certificate still fails the request
  // before its answer is delivered. On a new connection the look comes first (its handshake takes
  // a round trip). Requests with a body are refused before they go out.
  bool checkCaAfterStart = false;
  if (sameSetup) {
    if (!opt.extraCaFile.empty()) {
      t->caStore = keptCaStore(opt.extraCaFile, t->systemBundle);
      checkCaAfterStart = t->caCheckPending = t->caStore != nullptr;
      if (!t->caStore) t->caStore = caStoreWith(opt.extraCaFile, t->systemBundle, false);
      if (!t->caStore) throw refuse("http request refused: cannot read the CA file " + opt.extraCaFile);
      curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, t);
    }
  } else {
    setUpHandle(t, hasBody);
  }

  bool expectSet = false;
  for (const auto& h : req.headers) {
    expectSet = expectSet || headerNameEquals(h.name, "Expect");
    // "Name;" is libcurl's way of sending a header with an empty value.
    auto line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->headerList = curl().slist_append(t->headerList, line.c_str());
  }
  if (hasBody && !expectSet) t->headerList = curl().slist_append(t->headerList, "Expect:");
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
  t->setup = std::move(setup);
  auto id = t->id;
  auto find = [this](std::uint64_t id) -> Transfer* {
    for (auto& [easy, x] : transfers_)
      if (x->id == id) return x.get();
    return nullptr;
  };
  if (opt.totalTimeout.count() > 0) {
    auto limit = opt.totalTimeout;
    t->totalTimer = clock().singleShot(limit, [this, find, id, limit] {
      if (auto* x = find(id))
        abort(x, std::make_exception_ptr(
                     HttpTimeoutError(HttpErrorKind::TotalTimeout,
                                      "http request timed out after " + std::to_string(limit.count()) + " ms")));
    });
  }
  if (opt.cancel) {
    opt.cancel->s_->onCancel[id] = [this, find, id] {
      if (auto* x = find(id))
        abort(x, std::make_exception_ptr(HttpError(HttpErrorKind::Cancelled, "http request cancelled")));
    };
  }

  t->touch();
  armWatchdog(t);
  auto done = t->done;
  transfers_.emplace(e, std::move(owned));
  if (curl().multi_add_handle(multi_, e) != CURLM_OK) {
    transfers_.erase(e);
    throw HttpError(HttpErrorKind::Protocol, "http request failed: cannot start the transfer");
  }
  // libcurl asks for an immediate time-out to start the transfer: started here instead of on a
  // later turn of the loop (not from inside one of libcurl's own callbacks).
  if (inCurl_ == 0 && timer_->isActive() && timer_->interval() == 0) {
    timer_->stop();
    socketAction(CURL_SOCKET_TIMEOUT, 0);
  }
  if (checkCaAfterStart) {
    if (auto* x = find(id)) {  // else it has ended, and finish checked
      x->caCheckPending = false;
      if (auto error = x->caFileError()) abort(x, error);
    }
  }
  co_return co_await done;
}

}  // namespace vantorel::app::net
