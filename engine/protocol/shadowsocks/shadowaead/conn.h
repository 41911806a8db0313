#pragma once
// A stream in the AEAD framing: each direction starts with its own random salt, then sealed
// chunks. Chunks are opened whole before any byte of them is handed on, so a flipped byte ends
// the stream with an error and nothing forged reaches the reader.

#include <optional>
#include <vector>

#include "common/net/forward_conn.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/cipher.h"
#include "protocol/shadowsocks/shadowaead/reader.h"

namespace vantorel::shadowsocks::shadowaead {

class Conn final : public net::ForwardConn<> {
 public:
  // `prefix` is plaintext that leads the sending direction (a client's destination address); it
  // leaves with the salt in the first write, and until then the connection needs a handshake.
  // `resumable`: a zero-length chunk read ends one request ("zero chunk") and reading may go on.
  Conn(net::ConnPtr c, CipherPtr cipher, std::vector<std::byte> prefix = {}, bool resumable = false);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // Writes b in chunks of at most 16383 bytes, several chunks per write call. An empty write
  // sends the pending prefix, or (with none pending) one zero-length chunk.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Through Read and Write, never around them.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  Task<Result<void>> WaitReadable() override;
  bool NeedHandshake() const override { return !prefixSent_ || ForwardConn::NeedHandshake(); }
  // A 32 KiB read would go out as two full chunks and one of 2 bytes.
  size_t WriteUnit() const override { return kPayloadSizeMask; }

 private:
  // The sending side's salt and sealer, made once.
  Result<void> startWriter();

  CipherPtr cipher_;
  std::vector<std::byte> prefix_;
  bool prefixSent_;
  bool resumable_;
  std::optional<ChunkSealer> w_;
  std::vector<std::byte> salt_;  // the sending side's, until the first write takes it
  StreamReader r_;
};

}  // namespace vantorel::shadowsocks::shadowaead
