// QUIC Initial sniffing on arbitrary bytes. Each input is read three ways: as a client datagram,
// as the decrypted frames of two Initial packets (first half, second half) reassembled into one
// CRYPTO stream, and sealed as the frames of a valid Initial packet, which must always open.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "component/sniffer/testdata/hello.h"
#include "component/sniffer/wire.h"

namespace wire = vantorel::sniffer::wire;

namespace {

// Reassembles CRYPTO frames as the sniffing sender does and parses a complete ClientHello.
struct StreamSink : wire::CryptoSink {
  std::vector<uint8_t> storage = std::vector<uint8_t>(wire::kMaxCryptoData);
  wire::CryptoStream stream;
  bool closed = false;

  bool Closed() override { return closed; }
  wire::Status OnCrypto(uint64_t offset, std::span<const uint8_t> data) override {
    if (offset + data.size() > wire::kMaxCryptoData) __builtin_trap();
    stream.Write(storage, offset, data);
    return wire::Status::kOk;
  }
  wire::Status OnPacketDone() override {
    auto msg = stream.Complete(storage);
    if (msg.empty()) return wire::Status::kOk;
    wire::Sniffed s = wire::ParseClientHello(msg);
    closed = true;
    return s.status;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  {
    StreamSink sink;
    std::vector<uint8_t> scratch(size);
    wire::ReadInitial(in, scratch, sink);
  }
  {
    StreamSink sink;
    if (wire::ReadFrames(in.first(size / 2), sink) == wire::Status::kOk) wire::ReadFrames(in.subspan(size / 2), sink);
  }
  if (size <= 4096) {
    auto pkt = vantorel::sniffer::testing::SealInitial(in, {.minPlaintext = 0});
    StreamSink sink;
    std::vector<uint8_t> scratch(pkt.size());
    wire::Status st = wire::ReadInitial(pkt, scratch, sink);
    if (st == wire::Status::kNotQUIC || st == wire::Status::kAuthFailed) __builtin_trap();
  }
  return 0;
}
