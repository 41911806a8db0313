#pragma once
// Byte-level parsers behind the sniffers: the TLS ClientHello, the HTTP/1 request head and QUIC
// Initial packets. They return status codes and views into their input instead of error values
// and strings, so a successful sniff allocates nothing here, and so this file builds on its own
// (standard headers and libcrypto only) for the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantorel::sniffer::wire {

enum class Status : uint8_t {
  kOk,
  kNoClue,          // "not enough information for making a decision"
  kNeedAtLeast,     // kNoClue, plus the byte count in Sniffed::need
  kNotHTTPMethod,   // "not an HTTP method"
  kNotTLS,          // "not TLS header"
  kNotClientHello,  // "not client hello"
  kNotQUIC,         // "not QUIC"
  kNotQUICInitial,  // "not QUIC initial packet"
  kHostIsIP,        // "host is ip"
  kUnexpectedEOF,   // "unexpected EOF"
  kShortBuffer,     // "short buffer"
  kAuthFailed,      // "cipher: message authentication failed"
  kTooManyColons,   // host:port split failures, "address %s: ..."
  kMissingBracket,
  kUnexpectedOpenBracket,
  kUnexpectedCloseBracket,
};

// The fixed text of a status (for the split failures, the part after "address %s: ").
const char* StatusText(Status s);

struct Sniffed {
  Status status = Status::kOk;
  // On success the name; for the host:port split failures the Host value that failed.
  std::string_view host;
  // For kNeedAtLeast: the bytes the caller should gather before trying again.
  size_t need = 0;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The server name of the first TLS record, which must hold a ClientHello.
Sniffed ParseTLSRecord(std::span<const uint8_t> data);
// The server name of a handshake message (type, 3-byte length, body); type and length are not
// examined.
Sniffed ParseClientHello(std::span<const uint8_t> m);

// kOk when the data starts with an HTTP method name (any case).
Status BeginWithHTTPMethod(std::span<const uint8_t> data);
// The Host header of an HTTP/1 request head, trimmed, without port and in the case the client
// wrote it (callers lower-case it).
Sniffed ParseHTTPHost(std::span<const uint8_t> data);
// A Host value without port: fails with kHostIsIP for an IP literal, bracketed or not.
Sniffed ParseHost(std::string_view value);
// True for an IPv4 or IPv6 literal (no zone, no brackets).
bool IsIPLiteral(std::string_view s);

// ---- QUIC ----

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr uint32_t kQuicDraft29 = 0xff00001d;
// The most CRYPTO stream data a flow's reassembly keeps.
inline constexpr size_t kMaxCryptoData = 16384;

// Receives what the frame walk finds in a decrypted Initial packet.
class CryptoSink {
 public:
  virtual ~CryptoSink() = default;
  // True once sniffing has ended; the walk then stops without error.
  virtual bool Closed() = 0;
  // One CRYPTO frame; offset + data.size() <= kMaxCryptoData.
  virtual Status OnCrypto(uint64_t offset, std::span<const uint8_t> data) = 0;
  // The packet's frames are all read.
  virtual Status OnPacketDone() = 0;
};

struct InitialKeys {
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
};

// The client's Initial keys for a destination connection id (derived by component/tls/quic_keys).
void DeriveClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid, InitialKeys& out);

// Reads the first QUIC packet of a datagram. An Initial packet is decrypted into `scratch` (at
// least payload.size() bytes) and its frames are handed to `sink`; other long-header packets of a
// known version are passed over with kOk.
Status ReadInitial(std::span<const uint8_t> payload, std::span<uint8_t> scratch, CryptoSink& sink);
// The frame walk of a decrypted Initial packet.
Status ReadFrames(std::span<const uint8_t> plaintext, CryptoSink& sink);

// Offsets of the CRYPTO stream received so far, over storage the caller owns.
class CryptoStream {
 public:
  // Copies data to offset (offset + data.size() <= storage.size()) and records the range.
  void Write(std::span<uint8_t> storage, uint64_t offset, std::span<const uint8_t> data);
  // The handshake message when the stream holds exactly one whole message from offset 0.
  std::span<const uint8_t> Complete(std::span<const uint8_t> storage) const;
  size_t Len() const { return len_; }
  size_t RangeCount() const { return ranges_.size(); }
  void Reset();

 private:
  struct Range {
    uint64_t start, end;  // end is one past the last byte
  };
  std::vector<Range> ranges_;  // sorted, neither overlapping nor touching
  size_t len_ = 0;
};

}  // namespace vantorel::sniffer::wire
