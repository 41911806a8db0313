#pragma once
// The XHTTP client: one proxied stream as HTTP requests to an XHTTP server.
//   stream-one: one request; its body is the upload, its response body the download.
//   stream-up:  a long GET for the download and a long upload request streaming its body, tied by
//               a session id.
//   packet-up:  a long GET for the download and short upload requests, one per batch of upload
//               bytes, numbered by a sequence.
// The VLESS outbound makes one client and asks it for a connection per proxied stream.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/net/waiters.h"
#include "transport/xhttp/reuse.h"

namespace vantorel::xhttp {

// The download side of every connection: reads wait until the response (or its failure) is there.
class WaitReadCloser final : public ReadCloser {
 public:
  // The first call stores both and makes reads ready; a later body is closed when an error was
  // stored (a response that arrives after the connection was closed is released).
  void setup(ReadCloserPtr body, std::optional<Error> err);
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // The body's once it is there; at once before (the read waits for the response).
  Task<Result<void>> WaitReadable() override;
  // Stores "use of closed network connection" unless set up already, and closes the body.
  Result<void> Close() override;

 private:
  std::mutex mu_;
  net::Waiters waiters_;
  bool ready_ = false;
  ReadCloserPtr body_;
  std::optional<Error> err_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // cfg is kept (the client reads it for every request). downloadMaker may be empty; reality:
  // the main connection uses REALITY (decides "auto").
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const Config> cfg, TransportMaker maker,
                                             TransportMaker downloadMaker, bool reality);
  ~Client();

  // A connection, ready once its download request has a network connection (the first read waits
  // for the response). ctx bounds only the dial.
  Task<Result<net::ConnPtr>> Dial(const Context& ctx);
  // Ends every request of every connection made here, then closes the reuse managers.
  Result<void> Close();

  // The resolved mode.
  const std::string& Mode() const { return mode_; }

 private:
  Client() = default;
  struct Attempt;
  std::pair<HTTPTransportPtr, HTTPTransportPtr> getTransport();
  Task<Result<net::ConnPtr>> DialStreamOne(const Context& ctx);
  Task<Result<net::ConnPtr>> DialStreamUp(const Context& ctx);
  Task<Result<net::ConnPtr>> DialPacketUp(const Context& ctx);

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::string mode_;
  std::shared_ptr<const Config> cfg_;
  Range postSize_, postInterval_;
  TransportMaker maker_, downloadMaker_;
  ReuseManagerPtr uploadMgr_, downloadMgr_;
};
using ClientPtr = std::shared_ptr<Client>;

// The request filling of the three modes (also used by tests to see what goes out).
// A stream request: browser headers, padding, the session id, Content-Type application/grpc on a
// request with a body unless no-grpc-header.
Result<void> FillStreamRequest(const Config& c, ClientRequest& req, std::string_view sessionId, bool hasBody);
// A packet-up upload: the payload in the body, cookies or headers, then padding, session and seq.
Result<void> FillPacketRequest(const Config& c, ClientRequest& req, std::string_view sessionId, std::string_view seq,
                               std::string payload);
// The request URL of a configuration: https, its Host and its normalised path.
Result<boost::urls::url> RequestURL(const Config& c);
// 16 random bytes as 32 lower-case hexadecimal digits.
std::string newSessionID();

}  // namespace vantorel::xhttp
