#pragma once
// The gRPC tunnel: one proxied byte stream inside one HTTP/2 request shaped like a streaming gRPC
// call (POST /<service>/Tun, Content-Type application/grpc). Each direction is cut into gRPC
// messages holding one protocol-buffer field 1 of type bytes:
//   00 | len(4, big-endian) = 1 + L + N | 0A | N as LEB128 (L bytes) | N payload bytes
// The client side (Transport, Client) runs on the engine's HTTP/2 client connections; the server
// side is an http::H2Handler for the engine's HTTP/2 server connections.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/http/h2conn.h"
#include "transport/v2ray/tls.h"

namespace vantorel::v2ray::gun {

// How long a tunnel waits for the response head of a server that has not answered one yet.
inline constexpr auto kFirstResponseTimeout = std::chrono::seconds(10);

// The User-Agent of every request unless the configuration names one.
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";
// Room WriteBuffer wants in front of the payload: the 6 fixed header bytes and the longest varint.
inline constexpr size_t kFrontHeadroom = 16;
// Tunnels one server connection carries at once (announced in its SETTINGS).
inline constexpr uint32_t kMaxTunnelsPerConn = 128;
// HTTP/2 windows of both sides. A tunnel carries bulk data: with the protocol's 64 KiB default
// every tunnel (and, at the connection level, all of them together) waits a round trip per
// 64 KiB. A stream's unread data stays bounded by its window.
inline constexpr uint32_t kStreamWindow = 4 << 20;
inline constexpr uint32_t kConnWindow = 64 << 20;
// The DATA frames both sides take: a message (up to one relay buffer) travels in one frame, where
// the protocol's 16 KiB would cut it in several, each a wake-up of the reader.
inline constexpr uint32_t kMaxFrame = 64 << 10;

struct Config {
  std::string ServiceName;  // or a full path when it begins with "/"; empty: "GunService"
  std::string UserAgent;    // empty: kDefaultUserAgent
  std::string Host;         // :authority
  int PingInterval = 0;     // seconds without a frame before a health-check PING; 0: never
};

// "/" + name + "/Tun", or name itself when it begins with "/".
std::string ServiceNameToPath(std::string_view name);

// One tunnel, either side. Reads return payload bytes of the peer's messages (a message is
// streamed through `remain`, never buffered whole); every Write is one message. A deadline closes
// the whole tunnel when it passes.
class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  // Runs once: returns the reader of the peer's messages. It may hand over the writer earlier
  // (SetWriter) so that writes need not wait for the peer's answer.
  using InitFunc = std::function<Task<Result<net::ConnPtr>>(Conn& c)>;

  Conn(asio::any_io_executor ex, InitFunc init, net::ConnPtr writer, std::function<void()> closeHook);
  ~Conn() override;

  // Runs the init function once; later callers wait for it. The init error, if any.
  Task<Result<void>> Init();

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // The peer's stream's, once the tunnel is set up and no bytes read past a header wait here.
  Task<Result<void>> WaitReadable() override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  Result<void> Close() override;
  // Close with the stream reset (RST_STREAM CANCEL, as a cancelled call): the peer's reads of
  // the tunnel fail rather than end.
  Result<void> Abort() override;
  // Ends our direction (END_STREAM of the request or response body) once the writer is there;
  // reading goes on.
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetDeadline(net::TimePoint t) override;
  Result<void> SetReadDeadline(net::TimePoint t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return SetDeadline(t); }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }
  asio::any_io_executor Executor() const override { return ex_; }

  // For init functions.
  void SetWriter(net::ConnPtr w);
  void SetAddrs(NetAddr local, NetAddr remote);

 private:
  struct State;
  Task<Result<net::ConnPtr>> writer();
  Task<Result<size_t>> writeMessage(buf::Buffer b, size_t n);
  // Close, with the writer reset instead of closed when reset is set.
  Result<void> end(bool reset);
  size_t takePending(std::span<std::byte> to);

  asio::any_io_executor ex_;
  std::shared_ptr<State> s_;
  size_t remain_ = 0;  // payload bytes of the current message still to read (reading task only)
  // Bytes read past a message's header, read before the stream again (reading task only).
  std::array<std::byte, 10> pend_{};
  size_t pendAt_ = 0, pendLen_ = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A dial function: (context, network, address) -> connection. The outbounds dial their server.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(const Context&, const std::string&, const std::string&)>;

// One HTTP/2 client with its own connections: tunnels share them as streams. A connection that
// was lost, is closing or is full is replaced by a new dial.
class Transport final : public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialFunc dial, std::optional<v2ray::TLSConfig> tls, Config cfg);
  ~Transport();
  // Opens one tunnel; never fails itself: failures surface on the first read or write. The tunnel
  // runs under the transport, not the caller: only Close of the transport or the conn ends it.
  // A response other than 200, or one that ends the call with a grpc-status, fails the tunnel
  // with the status; until a first tunnel got its response head, a server that sends none within
  // kFirstResponseTimeout fails it too.
  Task<Result<ConnPtr>> Dial();
  // Ends every tunnel and connection (always succeeds).
  Result<void> Close();
  // Tunnels open on this transport.
  int64_t Count() const { return count_->load(); }
  // Connections held now (for tests).
  size_t NumConns() const;

 private:
  struct DialState;
  Task<Result<http::H2ClientConnPtr>> getConn();
  Task<Result<http::H2ClientConnPtr>> dialConn();
  Task<Result<net::ConnPtr>> runRequest(Conn& c);

  DialFunc dial_;
  std::optional<v2ray::TLSConfig> tls_;
  Config cfg_;
  http::H2Headers headers_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
  // A tunnel got a proper response head from the server: it serves the tunnel.
  std::atomic<bool> answered_{false};
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<http::H2ClientConnPtr> conns_;
  std::shared_ptr<DialState> dialing_;
};
using TransportPtr = std::shared_ptr<Transport>;

inline TransportPtr NewTransport(DialFunc dial, std::optional<v2ray::TLSConfig> tls, Config cfg) {
  return std::make_shared<Transport>(std::move(dial), std::move(tls), std::move(cfg));
}

// Spreads tunnels over transports by three limits (see getTransport). All three 0 means one
// connection for every tunnel.
class Client {
 public:
  using Maker = std::function<TransportPtr()>;
  Client(Maker maker, int maxConnections, int minStreams, int maxStreams);
  ~Client();
  Task<Result<ConnPtr>> Dial();
  // Closes every transport; the client stays usable (a later Dial makes new ones).
  Result<void> Close();
  size_t NumTransports() const;

 private:
  TransportPtr getTransport();

  Maker maker_;
  int maxConnections_, minStreams_, maxStreams_;
  mutable std::mutex mu_;
  std::vector<TransportPtr> transports_;
};

// ---- Server --------------------------------------------------------------------------------------
// Runs one proxied connection; the tunnel ends when it returns.
using ConnHandler = std::function<Task<void>(net::ConnPtr conn)>;

// The request handler of a gRPC tunnel server: POST to ServiceNameToPath(serviceName) with a
// Content-Type beginning "application/grpc" is a tunnel, anything else goes to fallback (none:
// 404 to everything).
http::H2Handler NewServerHandler(std::string serviceName, ConnHandler handler, http::H2Handler fallback = nullptr);
// One tunnel of a request already taken (its response head sent): the messages of `body` are its
// input, `response` takes its messages; the handler runs it to its end. For servers whose HTTP
// layer is not the engine's HTTP/2 server handler.
Task<void> ServeTunnel(net::ConnPtr body, net::ConnPtr response, NetAddr local, NetAddr remote, ConnHandler handler);
// The server connection options a tunnel server uses: at most kMaxTunnelsPerConn streams.
http::H2ServerOptions ServerOptions();

// What the connection handler gets: the tunnel behind a deadline wrapper; once CloseWrapper has
// run (the request has ended), writes fail without reaching the response.
class h2ConnWrapper final : public net::Conn {
 public:
  explicit h2ConnWrapper(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return c_->ReadBuffer(b); }
  Task<Result<void>> WaitReadable() override { return c_->WaitReadable(); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  Result<void> Close() override { return c_->Close(); }
  Result<void> Abort() override { return c_->Abort(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return c_.get(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  void CloseWrapper() { closed_ = true; }

 private:
  net::ConnPtr c_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantorel::v2ray::gun
