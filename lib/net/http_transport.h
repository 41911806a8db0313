#pragma once
// The app's HTTP client: libcurl's multi interface driven by the Qt loop (socket notifiers and one
// timer; no thread). One transport serves every request of the app; each request is a task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QTimer>

#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/errors.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vantorel::app::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Header names compare without regard to case (ASCII).
bool headerNameEquals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order; no CR or LF allowed
  std::string body;                 // sent when non-empty
};

struct HttpResponse {
  int status = 0;
  // The final response's headers in the order received; a repeated header is two entries.
  std::vector<HttpHeader> headers;
  std::string body;      // bytes, decoded from any content encoding
  std::string finalUrl;  // after redirects
  std::vector<std::string> headerValues(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;  // the first one
};

struct HttpProgress {
  std::int64_t received = 0;
  std::int64_t receiveTotal = -1;  // -1: not known
  std::int64_t sent = 0;
  std::int64_t sendTotal = 0;
};

// Stops requests from outside: every running request given this handle (copies share one
// state). Requests that have ended are not touched; a request started with a cancelled handle
// fails at once.
class HttpCancel {
 public:
  HttpCancel();
  void cancel();
  bool cancelled() const;

 private:
  friend class HttpTransport;
  struct State;
  std::shared_ptr<State> s_;
};

struct HttpOptions {
  using ms = std::chrono::milliseconds;
  // Zero turns a limit off.
  ms connectTimeout{10000};      // name lookup, TCP and TLS handshake
  ms sendTimeout{30000};         // longest pause while the request body is being sent
  ms receiveTimeout{30000};      // longest pause while waiting for or reading the response
  ms totalTimeout{0};            // the whole request
  bool followRedirects = false;  // when on, only to http and https
  int maxRedirects = 5;
  std::int64_t maxBodyBytes = 0;  // 0: no cap
  std::string extraCaFile;        // PEM certificates trusted besides the system's
  std::function<void(const HttpProgress&)> onProgress;
  std::optional<HttpCancel> cancel;
  // When set, the body goes here piece by piece instead of into the response (a large download
  // into a file); false ends the request with a failure.
  std::function<bool(std::string_view)> bodySink;
};

enum class HttpErrorKind {
  BadRequest,  // the request itself is refused (scheme, header characters, CA file)
  Connect,     // no connection (refused, unreachable, name not resolved)
  ConnectTimeout,
  SendTimeout,
  ReceiveTimeout,
  TotalTimeout,
  Tls,              // certificate or handshake refused
  TooLarge,         // the body passed maxBodyBytes
  RedirectRefused,  // a redirect to another scheme, or too many
  Cancelled,
  Protocol,  // anything else the transfer failed with
};

// A failure of a request with its kind. Time-outs are TimeoutErrors (HttpTimeoutError), the rest
// AppErrors (HttpError), so callers that only care about "took too long" can say so.
template <class Base>
class HttpFailure : public Base {
 public:
  HttpFailure(HttpErrorKind kind, const std::string& text) : Base(text), kind_(kind) {}
  HttpErrorKind kind() const { return kind_; }

 private:
  HttpErrorKind kind_;
};
using HttpError = HttpFailure<AppError>;
using HttpTimeoutError = HttpFailure<TimeoutError>;

class HttpTransport : public QObject {
  Q_OBJECT
 public:
  // The app's one transport (profiles and the account service), made at first use.
  static HttpTransport& instance();
  explicit HttpTransport(QObject* parent = nullptr);
  // Requests still running fail with a cancellation.
  ~HttpTransport() override;

  // Any HTTP status is a response; failures are HttpError or HttpTimeoutError. Certificates are
  // always verified. The URL must be http or https. No proxy is used: the app's own system
  // proxy may point at a core that is not running.
  Task<HttpResponse> send(HttpRequest request, HttpOptions options = {});

  // The requests sent and not yet answered, those still waiting for the trust store among them.
  int runningRequests() const { return static_cast<int>(transfers_.size()) + waitingForStore_; }

  // On a thread of the pool: opens and sets up libcurl, so the start's first frame does not wait
  // for it (it brings sixteen libraries), then makes the trust store of extraCaFile (the
  // requests' extra CA file) and the system's certificates, so the first TLS connection, made on
  // the loop, finds it ready (no store without an extra file).
  // A transport made meanwhile waits for the set-up.
  static void prepareCaStore(std::string extraCaFile);

  // A trust store of extraCaFile and the system's certificates: those of systemDirectory (OpenSSL's
  // hashed layout, libcurl's CA directory) when it is given, else of systemBundle. None when
  // extraCaFile gives no certificate.
  static std::shared_ptr<x509_store_st> makeCaStore(const std::string& extraCaFile, const std::string& systemBundle,
                                                    const std::string& systemDirectory);

 private:
  struct Transfer;
  struct Socket;
  static int onSocket(void* easy, int fd, int what, void* self, void* socketp);
  static int onTimer(void* multi, long timeoutMs, void* self);
  static int onCloseSocket(void* self, int fd);
  void socketAction(int fd, int events);
  void loopAction(int fd, int events);
  void dropSocket(int fd);
  void scheduleIdleSweep();
  void sweepIdleSockets();
  void releaseHandle(void* easy, std::string setup, std::string systemBundle);
  void setUpHandle(Transfer* t, bool hasBody);
  void collectDone();
  void finish(Transfer* t, std::exception_ptr error);
  void abort(Transfer* t, std::exception_ptr error);
  void armWatchdog(Transfer* t);
  std::exception_ptr errorOf(Transfer* t, int code);
  // makeCaStore of the extra PEM file, the system's bundle and libcurl's CA directory; none when
  // that file cannot be read or holds no certificate. The last store made is kept for the process while both files keep
  // their size and modification time: every request names the same files, and a store of the whole bundle costs tens of
  // milliseconds to make. Each connection's TLS context shares it (the store is reference counted and safe to share).
  // Safe from any thread. Without checkSystem the system bundle is taken as it was when the kept store was made: a
  // request checks the extra file, which may have changed since the last one (a body-less GET once it has gone out, see
  // send), and each new connection checks both (onSslContext), so a request on a kept-alive connection pays one look at
  // the disk, not two.
  static std::shared_ptr<x509_store_st> caStoreWith(const std::string& extraCaFile, const std::string& systemBundle,
                                                    bool checkSystem = true);
  // The kept store when it was made of these files, without a look at the disk; else none.
  static std::shared_ptr<x509_store_st> keptCaStore(const std::string& extraCaFile, const std::string& systemBundle);

  void* multi_ = nullptr;  // CURLM
  QTimer* timer_ = nullptr;
  std::map<void*, std::unique_ptr<Transfer>> transfers_;  // by CURL handle
  std::map<int, std::unique_ptr<Socket>> sockets_;        // by descriptor
  // Descriptors libcurl stopped watching (a kept-alive connection between requests) whose
  // notifiers stay until the posted sweep, so the next request on the connection finds them.
  std::vector<int> idleSockets_;
  bool sweepPosted_ = false;
  std::weak_ptr<bool> lastDeliverySweep_;  // the sweep flag of the last waiter told in this socketAction
  int actionDepth_ = 0;                    // >0 while socketAction runs (libcurl and the collection of ended transfers)
  // While the loop's call into libcurl runs (loopAction): the ended requests, told after it.
  bool direct_ = false;
  struct Ready {
    Completer<HttpResponse> done;
    HttpResponse response;
    std::exception_ptr error;
  };
  std::vector<Ready> ready_;  // the requests ended while direct_, told by loopAction
  struct IdleHandle {
    void* easy;                       // CURL
    std::string setup, systemBundle;  // see Transfer
  };
  std::vector<IdleHandle> idle_;                          // the handles of ended requests, for the next
  int inCurl_ = 0;                                        // >0 while libcurl runs one of our callbacks
  int waitingForStore_ = 0;                               // requests waiting for prepareCaStore's parse
};

}  // namespace vantorel::app::net
