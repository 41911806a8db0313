#pragma once
// The server side of XHTTP: an HTTP request handler that accepts the requests of the three client
// modes (stream-one, stream-up, packet-up), joins the download request and the upload requests of
// one session into one stream connection and hands every such connection to a connection handler.
// Requests outside the base path go to a fallback handler when there is one.
//
// Sessions are made by unauthenticated peers, so what they may hold is bounded: sessions waiting
// for their download request (per handler), bytes queued in upload queues (per handler), packets
// per queue (sc-max-buffered-posts), and request heads (MaxHeadBytes). Past a handler bound a
// request gets 503 and nothing is stored.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/conn.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/http_server.h"
#include "transport/xhttp/upload_queue.h"

namespace vantorel::xhttp {

// A session without its download request is removed after this long.
inline constexpr std::chrono::seconds kSessionTimeout{30};
// Sessions waiting for their download request, per handler.
inline constexpr size_t kMaxWaitingSessions = 1024;
// Upload bytes queued by all sessions of one handler.
inline constexpr int64_t kMaxQueuedBytes = 64 << 20;
// A request head; where upload data may ride in headers or cookies, the post-size bound is added.
inline constexpr size_t kMaxHeadBytes = 64 << 10;

struct ServerOptions {
  std::chrono::milliseconds SessionTimeout = kSessionTimeout;
  size_t MaxWaitingSessions = kMaxWaitingSessions;
  int64_t MaxQueuedBytes = kMaxQueuedBytes;
};

// Serves one stream connection; the connection is the handler's to close.
using ConnHandler = std::function<Task<void>(net::ConnPtr)>;

class ServerHandler : public std::enable_shared_from_this<ServerHandler> {
 public:
  // The request handler's entry, on the request's own task.
  Task<void> ServeHTTP(ExchangePtr ex);
  // ServeHTTP as an HTTPHandler (keeps the handler alive).
  HTTPHandler AsHTTPHandler();
  // The largest request head this configuration needs.
  size_t MaxHeadBytes() const;
  // Sessions in the table now.
  size_t Sessions() const;

  struct Session;

 private:
  friend Result<std::shared_ptr<ServerHandler>> NewServerHandler(Config, ConnHandler, HTTPHandler, ServerOptions);
  ServerHandler() = default;

  Result<std::shared_ptr<Session>> upsertSession(const std::string& id, const asio::any_io_executor& ex);
  void deleteSession(const std::string& id, const std::shared_ptr<Session>& s);
  void markConnected(const std::shared_ptr<Session>& s);

  Task<void> streamUp(ExchangePtr ex, std::shared_ptr<Session> s);
  Task<void> packetUp(ExchangePtr ex, std::shared_ptr<Session> s, const std::string& seq);
  Task<void> download(ExchangePtr ex, const std::string& id, std::shared_ptr<Session> s);
  Task<void> streamOne(ExchangePtr ex);

  Config cfg_;
  ConnHandler handler_;
  HTTPHandler fallback_;
  ServerOptions opts_;
  Range padding_, postSize_, keepAlive_, bufferedPosts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  size_t waiting_ = 0;  // sessions in the table without their download request
  std::shared_ptr<std::atomic<int64_t>> queued_ = std::make_shared<std::atomic<int64_t>>(0);
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// Normalises x-padding-bytes, sc-max-each-post-bytes, sc-stream-up-server-secs and
// sc-max-buffered-posts (in that order, the first error returned), then checks the placements.
Result<ServerHandlerPtr> NewServerHandler(Config config, ConnHandler handler, HTTPHandler fallback = nullptr,
                                          ServerOptions opts = {});

// Host comparison: lower case, a port removed from either side.
bool EqualHost(std::string_view requestHost, std::string_view configured);

}  // namespace vantorel::xhttp
