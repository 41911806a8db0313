#pragma once
// The snappy framing format over a stream connection, as the tunnel compresses its sessions: a
// stream identifier chunk, then chunks of at most 65536 bytes of data each, compressed (type 0)
// or stored (type 1), each with the masked CRC-32C of its data. The reader is fed untrusted
// bytes: a chunk longer than the format allows, an unknown unskippable type, a missing stream
// identifier, a bad checksum or a failed decompression ends the stream with an error.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::kcptun {

// CRC-32C (Castagnoli), and the framing format's mask of it.
uint32_t Crc32c(std::span<const uint8_t> b);
uint32_t MaskedCrc32c(std::span<const uint8_t> b);

inline constexpr size_t kSnappyMaxBlock = 65536;

// Parses framed bytes as they come.
class SnappyFrameReader {
 public:
  // Appends received bytes.
  void Feed(std::span<const uint8_t> b) { in_.insert(in_.end(), b.begin(), b.end()); }
  // Decodes the next whole chunk's data into out (replacing it): true when a data chunk was
  // decoded, false when more bytes are needed; an error for a malformed stream. Skipped chunks
  // are consumed on the way.
  Result<bool> Next(std::vector<uint8_t>& out);
  // Bytes fed and not yet consumed (at most one chunk).
  size_t Buffered() const { return in_.size() - off_; }

 private:
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  bool header_ = false;
};

// Frames data for the writer: the stream identifier before the first chunk.
class SnappyFrameWriter {
 public:
  void Encode(std::span<const uint8_t> b, std::vector<uint8_t>& out);

 private:
  bool header_ = false;
  std::string scratch_;
};

// A connection compressed with the framing format in both directions; each write is sent at once.
class CompStream final : public net::Conn {
 public:
  explicit CompStream(net::ConnPtr conn) : conn_(std::move(conn)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Conn* Upstream() const override { return conn_.get(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 private:
  net::ConnPtr conn_;
  SnappyFrameReader r_;
  SnappyFrameWriter w_;
  std::vector<uint8_t> out_;
  size_t outOff_ = 0;
  std::vector<uint8_t> rbuf_;
  std::optional<Error> rerr_;
};

}  // namespace vantorel::kcptun
