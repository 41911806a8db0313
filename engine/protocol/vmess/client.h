#pragma once
// The client side of VMess: one VmessClient per outbound, shared read-only by its requests, and
// the request connection it puts over a transport connection. The request header leaves at once,
// or (early form) together with the first payload in one write; the response header is read
// before the first response byte.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/net/forward_conn.h"
#include "protocol/vmess/body.h"

namespace vantorel::vmess {

using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

struct ClientOptions {
  bool globalPadding = false;
  bool authenticatedLength = false;
  // The time source of every time stamp; the engine clock (ntp::Now) when empty.
  ClockFunc now;
  // Request keys, IVs, check bytes, header padding, auth-id randomness, nonces and chunk padding;
  // the secure random source when empty (tests fix it).
  RandomFunc random;
};

class RequestConn;
class WriteLock;

class VmessClient {
 public:
  // `security` as the option names it (lower case); fails with "vmess: unsupported security
  // type: <name>".
  static Result<std::shared_ptr<const VmessClient>> New(std::string_view uuid, std::string_view security, int alterId,
                                                        ClientOptions options = {});

  // A TCP stream request (command 1) to dest.
  Task<Result<net::ConnPtr>> OpenTcpRequest(net::ConnPtr conn, NetAddr dest, bool early) const;
  // A request of any command; the UDP and mux forms build on it. `readLimit` is the largest chunk
  // body its reader accepts.
  Task<Result<std::shared_ptr<RequestConn>>> OpenRequest(net::ConnPtr conn, Command cmd, NetAddr dest, bool early,
                                                         size_t readLimit = kReadChunkLimit) const;

  Security security() const { return security_; }
  // The option byte of a request with this command.
  uint8_t OptionFor(Command cmd) const;

 private:
  VmessClient() = default;
  Bytes16 cmdKey_{}, alterKey_{};
  Security security_ = Security::Aes128Gcm;
  bool globalPadding_ = false, authLen_ = false;
  int alterId_ = 0;
  ClockFunc now_;
  RandomFunc random_;
};

class RequestConn final : public net::ForwardConn<>, public std::enable_shared_from_this<RequestConn> {
 public:
  struct Setup {
    std::vector<std::byte> header;  // the sealed request header
    bool early = false;             // header not written yet: it leaves with the first write
    bool legacy = false;
    uint8_t check = 0;
    BodyKeys request;
    ResponseKeys response;
    size_t readLimit = kReadChunkLimit;
    // The server's side: its reader, already started on the request body (no response header to
    // read), and the legacy response's CFB stream for the body writer to continue.
    std::optional<BodyReader> reader;
    shadowsocks::crypto::KeystreamPtr cfb;
    bool server = false;  // a failed header write is "write response: <cause>"
  };
  static Result<std::shared_ptr<RequestConn>> New(net::ConnPtr conn, Setup s, RandomFunc fill);
  ~RequestConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  // The transport's, once the response header is in and nothing read waits here (the reader's
  // buffer then goes back).
  Task<Result<void>> WaitReadable() override;
  // Sealed in place when b leaves FrontHeadroom() and RearHeadroom() free, else copied.
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // Closes the transport connection; writers waiting for their turn fail.
  Result<void> Close() override;
  // The same, with a reset of the transport connection.
  Result<void> Abort() override;
  // Ends the body with its end chunk (after the writes under way), then half-closes the transport:
  // a server reading the body sees its end before the transport's, whatever the transport does
  // with a half-close (a WebSocket close frame, which some servers act on at once).
  Result<void> CloseWrite() override;
  bool NeedHandshake() const override { return headerPending_ || ForwardConn::NeedHandshake(); }
  size_t FrontHeadroom() const override;
  size_t RearHeadroom() const override;
  // Chunks carry MaxPayload() each: a 32 KiB read would go out as two of 15,000 bytes and a third.
  size_t WriteUnit() const override { return sealer_.Framed() ? sealer_.MaxPayload() : 0; }

  // The next response payload (inside the reader's buffer, valid until the next call); ErrEOF at
  // the end of the response body. Reads and checks the response header first.
  Task<Result<std::span<std::byte>>> NextPayload();
  // Seals and sends one payload as one write (one chunk, or several above the chunk size).
  Task<Result<void>> WritePayload(std::span<const std::byte> b);
  // The largest payload one chunk carries.
  size_t MaxPayload() const { return sealer_.MaxPayload(); }

 private:
  RequestConn(net::ConnPtr conn, Setup s, ChunkSealer sealer);
  Task<Result<void>> readResponse();
  Task<Result<void>> writeLocked(std::span<const std::byte> b);
  Task<Result<void>> lock();
  void unlock();

  Setup s_;
  bool headerPending_;
  ChunkSealer sealer_;
  BodyReader reader_;
  std::span<std::byte> rest_;         // payload bytes read but not yet handed out
  std::optional<Error> responseErr_;  // a failed response header fails every later read
  // How far the response header was read when a deadline cut a read short.
  bool responseStream_ = false;           // legacy: the header's CFB stream is set
  std::optional<size_t> responseLength_;  // AEAD: the sealed header's length is known
  // Writers of one connection take turns (a chunk's counter must match its place on the wire):
  // the token of this one-slot channel is the lock.
  std::unique_ptr<WriteLock> lock_;
  bool ended_ = false;  // CloseWrite ran
};

}  // namespace vantorel::vmess
