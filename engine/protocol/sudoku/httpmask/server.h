#pragma once
// The server side of the Sudoku HTTP mask tunnel: classifies an accepted connection and either
// hands it back (plain Sudoku traffic, or HTTP that is no tunnel request, every byte read queued
// for replay), turns a tunnel request into a byte stream for the Sudoku handshake (a one-request
// POST stream, a session fed by upload and download requests, or a WebSocket), answers it itself
// (uploads, downloads, session close), or refuses it (a short HTTP error, or with a fallback the
// connection marked refused with the request queued for replay).
//
// Wiring (the Sudoku inbound, per accepted connection):
//   auto h = co_await server->HandleConn(conn);
//   Done: stop (the connection was answered or closed; h.err tells why, if at all).
//   StartTunnel: run the Sudoku server handshake on h.conn with the HTTP mask off and a
//     handshake time-out of at least 15 s (EarlyHandshakeUserHash(h.conn) set: keys already agreed).
//   PassThrough: IsHTTPMaskRejected(h.conn) and a fallback: relay h.conn to the fallback (its
//     reads replay the request first); otherwise run the usual handshake on h.conn.
//
// Every answer is written byte for byte as the clients and probes expect (reason phrases, chunked
// coding and header order by hand). Bounds on peer input: 5 s for the first bytes and the header,
// header lines of 4096 bytes and 32 KiB in all, upload bodies of 1 MiB, chunk-size lines of 4096
// bytes; a download ends after 30 s at the latest (the client opens the next one) and refreshes
// its session's activity with every chunk it sends.
//
// Once a download has met the end of the Sudoku side's output (it closed its writing side, or the
// whole stream), later downloads of that session get "410 Gone" at once and do not count as
// activity: our client takes that as the end of the downlink (uploads go on), and a session whose
// client keeps asking is still reaped when nothing else happens (it was polled every 25 ms and
// kept alive for ever before).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/asio.h"
#include "common/net/conn.h"
#include "protocol/sudoku/httpmask/half_pipe.h"
#include "protocol/sudoku/httpmask/mask.h"

namespace vantorel::sudoku::httpmask {

// A connection whose reads return given bytes first; it remembers all of them for a replay.
class PreBufferedConn final : public net::Conn {
 public:
  PreBufferedConn(net::ConnPtr c, std::string buffered, bool rejected = false)
      : conn_(std::move(c)), buf_(buffered), recorded_(std::move(buffered)), rejected_(rejected) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return conn_->Write(b); }
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  // Everything it was made with, whatever was read since.
  const std::string& Recorded() const { return recorded_; }
  bool Rejected() const { return rejected_; }

 private:
  net::ConnPtr conn_;
  std::string buf_;
  size_t pos_ = 0;
  std::string recorded_;
  bool rejected_;
};

// Whether the tunnel server refused the request on this connection (relay it to the fallback).
bool IsHTTPMaskRejected(const net::ConnPtr& c);

enum class HandleResult { PassThrough = 0, StartTunnel = 1, Done = 2 };

struct HandleOutcome {
  HandleResult result = HandleResult::Done;
  net::ConnPtr conn;
  std::optional<Error> err;
};

struct TunnelServerOptions {
  std::string Mode;  // "stream", "poll", "ws", "auto" (anything else: "legacy", every request refused)
  std::string PathRoot;
  std::string AuthKey;  // the server AEAD seed of the Sudoku key; empty: no request verifies
  std::chrono::seconds AuthSkew{0};
  bool PassThroughOnReject = false;  // set when the inbound has a fallback
  Clock::duration PullReadTimeout{0};
  Clock::duration SessionTTL{0};
  TunnelServerEarlyHandshake EarlyHandshake;  // may be empty
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  static std::shared_ptr<TunnelServer> New(TunnelServerOptions opts);
  explicit TunnelServer(TunnelServerOptions opts);

  Task<HandleOutcome> HandleConn(net::ConnPtr c);

  // Session table, for tests and the routing.
  bool SessionHas(const std::string& token);
  size_t SessionCount();

  // Internal request handling (public for the handlers' helpers).
  struct Request;

 private:
  struct Session {
    HalfPipeConnPtr conn;
    Clock::time_point lastActive;
    bool downlinkEnded = false;  // a download read the end of the Sudoku side's output
  };

  Task<HandleOutcome> refuse(net::ConnPtr c, const Request& req, int code, std::string_view text);
  Task<HandleOutcome> handleSessionMode(net::ConnPtr c, Request& req, const std::string& mode);
  Task<HandleOutcome> handleWS(net::ConnPtr c, Request& req);
  Task<HandleOutcome> sessionAuthorize(net::ConnPtr c, const Bytes& early);
  Task<HandleOutcome> push(net::ConnPtr c, const std::string& token, net::ConnPtr body, bool poll);
  Task<HandleOutcome> pull(net::ConnPtr c, const std::string& token, bool poll);
  // Spawned: handed the server when made, as it may first run after the last other owner let go.
  Task<> reapLater(std::shared_ptr<TunnelServer> self, std::string token);

  std::optional<HalfPipeConnPtr> sessionGet(const std::string& token);
  // For a download: the session end, or none; `ended` tells a session whose output has ended
  // (then it is not refreshed).
  std::optional<HalfPipeConnPtr> sessionForDownload(const std::string& token, bool& ended);
  void sessionEndDownlink(const std::string& token);
  void sessionTouch(const std::string& token);
  void sessionClose(const std::string& token);
  void sessionCloseWrite(const std::string& token);

  std::string mode_;
  std::string pathRoot_;
  bool passThroughOnReject_;
  TunnelAuthPtr auth_;
  Clock::duration pullReadTimeout_;
  Clock::duration sessionTTL_;
  TunnelServerEarlyHandshake earlyHandshake_;

  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

// Wire texts, exposed for the tests.
std::string SimpleHTTPResponse(int code, std::string_view body);
std::string_view ReasonPhrase(int code);
extern const std::string_view kTunnelResponseHeader;
std::string TokenHTTPResponse(std::string_view token, std::span<const std::byte> early);

}  // namespace vantorel::sudoku::httpmask
