#pragma once
// The TLS record layer over an engine connection, driving the client handshake (handshake.h).
// Records are read into one pooled buffer and opened in place; application data is handed to the
// reader from there. Writes are sealed into a pooled buffer, several records per write call.

#include <atomic>
#include <memory>
#include <optional>

#include "common/buf/buffer.h"
#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/waiters.h"
#include "component/tls/handshake.h"
#include "component/tls/raw_view.h"
#include "component/tls/server.h"

namespace vantorel::tls {

// What a finished handshake settled.
struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  uint16_t CipherSuite = 0;
  uint16_t CurveID = 0;
  std::string NegotiatedProtocol;
  std::string ServerName;
  std::vector<ca::X509Ptr> PeerCertificates;
  bool DidHelloRetryRequest = false;
  bool DidResume = false;
  bool ECHAccepted = false;
};

// The error of a client handshake whose server rejected Encrypted Client Hello.
const Error& ErrECHRejected();
// What an ECH rejection carries: the server's retry configurations (empty: it sent none).
struct ECHRejection {
  Bytes RetryConfigs;
};
// The client's error when the server completed a handshake without accepting ECH (so only the
// public name was authenticated): it `Is` ErrECHRejected and carries ECHRejection.
Error ECHRejectedError(Bytes retryConfigs);

class Conn final : public net::Conn, public RawView, public std::enable_shared_from_this<Conn> {
 public:
  // A client connection.
  Conn(net::ConnPtr inner, ConfigPtr config, HelloSpec spec);
  // A server connection.
  Conn(net::ConnPtr inner, ServerConfigPtr config);
  ~Conn() override;

  // Client: builds the ClientHello without sending it; Handshake() then exposes its parts for
  // changes (hello rewrites, REALITY's session ID). Idempotent.
  Result<void> BuildHandshakeState();
  ClientHandshake& Handshake() { return *client_; }
  bool IsClient() const { return client_ != nullptr; }
  // Client: the server's ECH retry configurations after it rejected ECH (empty: none sent).
  const Bytes& ECHRetryConfigs() const { return hs_->Result_().echRetryConfigs; }
  // Runs the handshake; the context bounds it. Idempotent once it succeeded.
  Task<Result<void>> HandshakeContext(const Context& ctx);
  // After a TLS 1.3 handshake, for a flow that has left this layer and reads the records below it
  // itself: whether `record` (a whole record, header included) is the peer's next record under
  // this session's keys, such as a session ticket the server sent after the handshake. One that
  // is counts as read; any other leaves the layer as it was.
  bool TakePeerRecord(std::span<const uint8_t> record);
  // Asks for new traffic keys (TLS 1.3); the peer is asked to update too when requestPeer.
  Task<Result<void>> SendKeyUpdate(bool requestPeer);
  ConnectionState State() const;
  // Keying material of the finished handshake (RFC 8446 section 7.5; RFC 5705 for TLS 1.2).
  Result<Bytes> ExportKeyingMaterial(std::string_view label, View context, size_t length) const {
    return hs_->ExportKeyingMaterial(label, context, length);
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // At once while opened bytes or received ones wait here; otherwise the input buffer is given
  // back (an idle connection holds none) and the connection below is waited for.
  Task<Result<void>> WaitReadable() override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Sends close_notify when it can do so at once, then closes the inner connection.
  Result<void> Close() override;
  // Resets the connection below without a close_notify: the peer reads a reset, not an end.
  Result<void> Abort() override;
  // Sends close_notify and half-closes the inner connection.
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return inner_.get(); }
  bool NeedHandshake() const override { return false; }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

  // RawView: the inner connection, the handshake, the opened plaintext not yet read and the
  // received bytes after the last record opened.
  net::ConnPtr RawConn() const override { return inner_; }
  std::optional<HandshakeState> RawHandshake() const override;
  size_t QueuedLen(Queue q) const override;
  size_t TakeQueued(Queue q, std::span<std::byte> out) override;
  void KeepRecordBoundaries() override { oneRecordPerRead_ = true; }

  // Largest plaintext of one record.
  static constexpr size_t kMaxPlaintext = 16384;

 private:
  struct Direction {
    Aead aead;
    uint64_t seq = 0;
    uint16_t version = 0;
    bool on = false;
  };
  struct Record {
    uint8_t type = 0;
    std::span<uint8_t> data;
  };

  Task<Result<void>> handshake(Context ctx);
  Task<Result<Record>> readRecord();
  Result<void> install(Direction& d, const TrafficKeys& k, bool write);
  // Seals one record of content into out (TLS 1.3: padded with `pad` zero bytes).
  Result<void> seal(uint8_t type, std::span<const uint8_t> content, buf::Buffer& out, size_t pad = 0);
  // The held-back messages of the first flight in the records of flightShape_ (then cleared).
  Result<void> sealFlight(buf::Buffer& out);
  Result<void> sealAll(uint8_t type, std::span<const uint8_t> content, buf::Buffer& out);
  Task<Result<void>> flush(buf::Buffer& out);
  Result<void> applyActions(buf::Buffer& out);
  Task<Result<void>> postHandshake();
  Task<Result<void>> writeKeyUpdate(bool requestPeer);
  Task<Result<void>> sendAlert(uint8_t desc);
  Error fatal(Error e);
  Error ioError(const Error& e) const;
  // Whether a whole record (header and body) is buffered, so opening it needs no read.
  bool wholeRecordBuffered();
  void consumePlain(size_t n);

  net::ConnPtr inner_;
  ConfigPtr config_;
  std::unique_ptr<Handshaker> hs_;
  ClientHandshake* client_ = nullptr;
  bool handshakeDone_ = false;
  std::optional<Error> handshakeErr_;
  Direction rd_, wr_;
  buf::Buffer in_;
  size_t plainOff_ = 0, plainLen_ = 0;
  Bytes hsBuf_;
  bool readEOF_ = false;
  bool oneRecordPerRead_ = false;  // set by a flow that looks below this layer
  std::optional<Error> readErr_;
  std::optional<Error> writeErr_;
  net::AsyncMutex writeMu_;
  bool writing_ = false;  // writeMu_ is held
  bool keyUpdatePending_ = false;
  bool closeNotifySent_ = false;
  size_t maxWriteRecord_ = kMaxPlaintext;
  // Server: the record layout of the first encrypted flight (ServerConfig::FirstFlightRecords),
  // and its messages held back until the keys change.
  std::vector<size_t> flightShape_;
  Bytes flight_;
  int keyUpdatesInARow_ = 0;
  int emptyInARow_ = 0;
  std::atomic<bool> closed_{false};
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace vantorel::tls
