// The Sudoku readers of peer bytes behind the handshake: the first input byte picks KIP messages,
// multiplex frames (a server session accepting and reading streams), datagram records, or AEAD
// records under fixed keys.
#include <cstdint>
#include <span>

#include "input_conn.h"
#include "protocol/sudoku/handshake.h"
#include "protocol/sudoku/multiplex.h"
#include "protocol/sudoku/uot.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Only the low two bits count, so 7 selects 3, the default branch with the AEAD records.
  const int which = data[0] & 3;
  std::span<const uint8_t> stream(data + 1, size - 1);
  // The lambda captures locals by reference, so the run has to finish before this function
  // returns.
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>(stream, ex);
    std::array<std::byte, 4096> buf;
    switch (which) {
      case 0:
        for (;;) {
          auto m = co_await sudoku::ReadKIPMessage(*in);
          if (!m) break;
          if (m->Payload.size() > 65535) __builtin_trap();
          if (m->Type == sudoku::KIPTypeClientHello) (void)sudoku::DecodeKIPClientHelloPayload(m->Payload);
          if (m->Type == sudoku::KIPTypeServerHello) (void)sudoku::DecodeKIPServerHelloPayload(m->Payload);
          // Every payload is also tried as an address, whatever the message type, so that decoder
          // gets input without a valid hello.
          std::span<const std::byte> p(m->Payload);
          (void)sudoku::DecodeAddress(p);
        }
        break;
      case 1: {
        auto s = *sudoku::mux::Session::NewServer(in);
        for (;;) {
          auto a = co_await s->AcceptStream();
          if (!a) break;
          std::span<const std::byte> p(a->payload);
          // A stream whose opening payload holds no address is closed at once, and accepting goes
          // on until the session reports an error.
          if (!sudoku::DecodeAddress(p)) (void)a->stream->Close();
        }
        s->Close();
        break;
      }
      case 2: {
        sudoku::UoTPacketConn pc(in);
        for (;;) {
          auto r = co_await pc.ReadFrom(buf);
          // A short-buffer error does not end the loop: the next record is tried with the same
          // 4096-byte buffer. Any other error, end of stream included, stops it.
          if (!r && !r.error().Is(net::ErrShortBuffer())) break;
          if (r && r->first > buf.size()) __builtin_trap();
        }
        break;
      }
      default: {
        // One constant 32-byte key fills both key arguments, so a saved input meets the same keys
        // on every run.
        std::vector<std::byte> k(32, std::byte{7});
        auto rc = *sudoku::RecordConn::New(in, "chacha20-poly1305", k, k);
        for (;;) {
          auto r = co_await rc->Read(buf);
          if (!r) break;
        }
      }
    }
  });
  return 0;
}
