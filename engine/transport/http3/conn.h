#pragma once
// The parts of an HTTP/3 connection that clients and servers share: the control and QPACK
// streams, the peer's SETTINGS, GOAWAY, the HTTP datagram demultiplexer, and the request stream
// that reads frames and writes DATA.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/net/waiters.h"
#include "transport/http3/frames.h"
#include "transport/http3/http3.h"

namespace vantorel::http3 {

// Buffered frame reading on one QUIC receive stream. One reader at a time.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<net::Conn> s) : s_(std::move(s)) {}
  // The next frame header; none at a clean end of the stream between frames.
  Task<Result<std::optional<FrameHeader>>> NextHeader();
  // A varint (stream types); none at a clean end.
  Task<Result<std::optional<uint64_t>>> NextVarint();
  Task<Result<Bytes>> ReadPayload(size_t n);
  Task<Result<void>> Skip(uint64_t n);
  // Up to `max` bytes into out (buffered ones first); ErrEOF at the end of the stream.
  Task<Result<size_t>> ReadSome(std::span<std::byte> out, size_t max);
  // Whatever raw bytes come next (buffered first), for streams that are not framed.
  Task<Result<Bytes>> ReadRaw();

 private:
  // Reads more into the buffer; ErrEOF at the end.
  Task<Result<void>> more();
  std::span<const uint8_t> buffered() const { return {buf_.get() + off_, len_ - off_}; }
  std::shared_ptr<net::Conn> s_;
  // Bytes read ahead: [off_, len_) of buf_ (cap_ long). Never zeroed: a read writes what is used.
  // A stream starts with a small read and doubles it while reads fill it, so that the control and
  // QPACK streams of an idle connection hold little and a busy request stream reads in large pieces.
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, len_ = 0, off_ = 0;
  size_t chunk_ = 0;
};

class StreamImpl;

class H3Conn : public std::enable_shared_from_this<H3Conn> {
 public:
  H3Conn(quic::ConnectionPtr c, bool server, bool datagrams, std::vector<SettingEntry> settings);
  ~H3Conn();
  // Starts the tasks: our control and QPACK streams, the peer's unidirectional streams, datagrams.
  void Start();

  const quic::ConnectionPtr& QUIC() const { return c_; }
  bool IsServer() const { return server_; }
  Task<Result<Settings>> PeerSettings(const Context& ctx);
  // The peer's SETTINGS_MAX_FIELD_SECTION_SIZE when it came and is below ours, else ours.
  size_t PeerFieldSectionLimit() const;
  // Waits for the handshake, unless the request may go in 0-RTT data.
  Task<Result<void>> WaitHandshake(const Context& ctx);
  // Closes the connection with an HTTP/3 error code.
  void Abort(uint64_t code, std::string_view reason);
  // Abort with the code of a ProtocolError detail (H3_INTERNAL_ERROR when none).
  void AbortWith(const Error& e);
  // Whether it ended (its error) or the peer sent GOAWAY.
  std::optional<Error> Ended() const;
  bool GoingAway() const { return goaway_.load(); }
  // Server: sends GOAWAY with the next stream ID it would accept, then closes with H3_NO_ERROR.
  Task<> Shutdown();
  // The largest client stream ID seen (for GOAWAY).
  void SawStream(quic::StreamID id);

  // HTTP datagrams.
  bool DatagramsEnabled() const { return datagrams_; }
  Result<void> CanSendDatagrams() const;
  void Register(quic::StreamID id, std::weak_ptr<StreamImpl> s);
  void Unregister(quic::StreamID id);

  std::atomic<int> active{0};

 private:
  Task<> runControl();
  Task<> acceptUni();
  Task<> handleUni(quic::ReceiveStreamPtr s);
  Task<> readControl(std::shared_ptr<FrameReader> r);
  Task<> readQpack(std::shared_ptr<FrameReader> r, bool encoderStream);
  Task<> readDatagrams();
  Task<> watchHandshake();
  Task<> refuseBidi();

  quic::ConnectionPtr c_;
  const bool server_;
  const bool datagrams_;
  const std::vector<SettingEntry> ours_;
  mutable std::mutex mu_;
  net::Waiters waiters_;
  std::optional<Settings> peer_;
  bool handshakeDone_ = false;
  bool haveControl_ = false, haveEncoder_ = false, haveDecoder_ = false;
  quic::SendStreamPtr control_, encoderOut_, decoderOut_;
  std::atomic<bool> goaway_{false};
  quic::StreamID maxSeen_ = -1;
  std::map<quic::StreamID, std::weak_ptr<StreamImpl>> streams_;
};
using H3ConnPtr = std::shared_ptr<H3Conn>;

// A request stream after the heads (client: the response's body; server: the request and the
// response writer).
class StreamImpl final : public ResponseWriter, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(H3ConnPtr conn, quic::StreamPtr s, std::shared_ptr<FrameReader> r);
  ~StreamImpl() override;
  void SetRequest(Request req) { req_ = std::move(req); }
  // Client: the head is the request's, already sent.
  void MarkHeadSent() { headSent_ = true; }
  bool HeadSent() const { return headSent_; }
  void DeliverDatagram(buf::Buffer b);

  // net::Conn
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return s_->Executor(); }
  // Stream
  quic::StreamID ID() const override { return s_->ID(); }
  void CancelWrite(uint64_t code) override { s_->CancelWrite(code); }
  void CancelRead(uint64_t code) override { s_->CancelRead(code); }
  Task<Result<void>> SendDatagram(std::span<const std::byte> payload) override;
  Task<Result<buf::Buffer>> ReceiveDatagram(const Context& ctx) override;
  std::optional<buf::Buffer> TryReceiveDatagram() override;
  // ResponseWriter
  const Request& Req() const override { return req_; }
  Task<Result<void>> WriteHead(int status, const Headers& h) override;

  // Writes one HEADERS frame with the encoded block.
  static Task<Result<void>> WriteHeaders(const quic::StreamPtr& s, std::span<const uint8_t> block);

 private:
  Task<Result<void>> writeData(std::span<const std::byte> b);
  void finish();

  H3ConnPtr conn_;
  quic::StreamPtr s_;
  std::shared_ptr<FrameReader> r_;
  Request req_;
  bool headSent_ = false;
  uint64_t dataLeft_ = 0;  // of the DATA frame being read
  bool trailersSeen_ = false;
  bool readEOF_ = false;
  std::atomic<bool> finished_{false};
  std::mutex dmu_;
  net::Waiters dwaiters_;
  std::deque<buf::Buffer> dgrams_;
};

// Frames on a request stream before the head: skips unknown frames, refuses DATA and the
// control-stream frames (H3_FRAME_UNEXPECTED); none at a clean end of the stream.
Task<Result<std::optional<Headers>>> ReadHead(bool server, FrameReader& r);

}  // namespace vantorel::http3
