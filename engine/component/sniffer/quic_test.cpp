/*
 * Drives the QUIC sniffer at two levels with sealed sample packets. The QuicInitial tests call the
 * wire functions directly: a packet is decrypted into a scratch buffer, its frames go to a
 * recording sink, and CryptoStream joins the pieces of a ClientHello. The QuicSniffer tests send
 * packets through a Flow, whose wrapped sender must forward them to a fake inner sender and hand
 * the name to the replace callback once DoSniff runs. Elapsed time is part of the checks: a
 * finished or failed sniff has to return well before the three-second wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "component/sniffer/errors.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/sniffer.h"
#include "component/sniffer/testdata/hello.h"
#include "component/sniffer/wire.h"
#include "component/tls/testdata/quic_rfc9001.h"
#include "constant/tunnel.h"

namespace vantorel::sniffer {
namespace {

using testing::BuildClientHello;
using testing::Bytes;
using testing::CryptoFrame;
using testing::FromHex;
using testing::InitialSpec;
using testing::SealInitial;

using tls::quic::testdata::kRFC9001ClientInitial;

// Collects what the frame walk reports.
struct RecordingSink : wire::CryptoSink {
  bool closed = false;
  // Holds copies, since the reported span points into the scratch buffer, which is gone when
  // readInitial returns.
  std::vector<std::pair<uint64_t, Bytes>> frames;
  // Counts walks that reached the end of a packet; it stays 0 for a packet that is passed over or
  // breaks off.
  int done = 0;
  bool Closed() override { return closed; }
  wire::Status OnCrypto(uint64_t offset, std::span<const uint8_t> data) override {
    frames.emplace_back(offset, Bytes(data.begin(), data.end()));
    return wire::Status::kOk;
  }
  wire::Status OnPacketDone() override {
    ++done;
    return wire::Status::kOk;
  }
};

wire::Status readInitial(const Bytes& pkt, wire::CryptoSink& sink) {
  // A buffer as long as the datagram is enough: header and ciphertext are opened at the same
  // offsets they have in the packet.
  Bytes scratch(pkt.size());
  return wire::ReadInitial(pkt, scratch, sink);
}

TEST(QuicInitial, RFC9001ClientInitialDecrypts) {
  Bytes pkt = FromHex(kRFC9001ClientInitial);
  ASSERT_EQ(pkt.size(), 1200u);

  // The keys are compared on their own first, so a derivation mistake shows up apart from a
  // decryption mistake.
  wire::InitialKeys k;
  Bytes dcid = FromHex("8394c8f03e515708");
  wire::DeriveClientInitialKeys(wire::kQuicVersion1, dcid, k);
  EXPECT_EQ(Bytes(k.key, k.key + 16), FromHex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(Bytes(k.iv, k.iv + 12), FromHex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(Bytes(k.hp, k.hp + 16), FromHex("9f50449e04a0e810283a1e9933adedd2"));

  RecordingSink sink;
  ASSERT_EQ(readInitial(pkt, sink), wire::Status::kOk);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].first, 0u);
  // The frame has 241 data bytes behind a 4-byte frame header; the other 917 of the 1162 plaintext
  // bytes are padding that the walk skips.
  EXPECT_EQ(sink.frames[0].second.size(), 241u);
  EXPECT_EQ(sink.done, 1);
  auto name = wire::ParseClientHello(sink.frames[0].second);
  EXPECT_EQ(name.status, wire::Status::kOk);
  EXPECT_EQ(name.host, "example.com");

  // Any changed byte fails authentication (or the header checks) instead of yielding data.
  for (size_t i : {size_t(30), size_t(600), size_t(1199)}) {
    // The header ends at byte 22, so byte 30 lies in the sample that yields the header mask, byte
    // 600 in the ciphertext and byte 1199 in the tag.
    Bytes bad = pkt;
    bad[i] ^= 1;
    RecordingSink s;
    EXPECT_EQ(readInitial(bad, s), wire::Status::kAuthFailed) << i;
    EXPECT_TRUE(s.frames.empty());
  }
}

TEST(QuicInitial, MalformedPacketsFailWithoutOverrun) {
  Bytes pkt = FromHex(kRFC9001ClientInitial);
  // Every prefix is a complete datagram to the parser: all must fail or pass over cleanly.
  for (size_t n = 0; n < pkt.size(); ++n) {
    // The Length field still claims 1182 bytes after offset 18, so even the 1199-byte prefix, with
    // 1181 left, is refused before decryption.
    Bytes cut(pkt.begin(), pkt.begin() + n);
    RecordingSink s;
    EXPECT_NE(readInitial(cut, s), wire::Status::kOk) << n;
    EXPECT_TRUE(s.frames.empty()) << n;
  }

  auto seal = [](InitialSpec s) { return SealInitial(CryptoFrame(0, BuildClientHello()), s); };
  Bytes hugeLength = seal({});
  // Length field (2-byte varint right before the 4-byte packet number) made smaller than the
  // packet number plus the tag.
  size_t lenAt = 1 + 4 + 1 + 8 + 1 + 1;
  // 0x40 0x13 decodes to 19, one less than the 4-byte packet number plus the 16-byte tag need.
  hugeLength[lenAt] = 0x40;
  hugeLength[lenAt + 1] = 19;
  Bytes longToken = seal({});
  longToken[1 + 4 + 1 + 8 + 1] = 0x7f;  // token length 16383 in a shorter datagram
  longToken[1 + 4 + 1 + 8 + 1 + 1] = 0xff;
  Bytes shortHeader = seal({});
  shortHeader[0] = 0x41;
  Bytes noFixedBit = seal({});
  noFixedBit[0] &= ~0x40;
  Bytes version2 = seal({});
  version2[4] = 2;
  // First byte, version 1 and a zero id length; the parser stops there because the keys derive
  // from that id.
  Bytes zeroDcid{0xc3, 0, 0, 0, 1, 0};
  Bytes tooShortForSample = seal({.minPlaintext = 0});
  // Leaves 19 bytes from the packet number on, one short of the 4 + 16 that the sample needs.
  tooShortForSample.resize(1 + 4 + 1 + 8 + 1 + 1 + 2 + 19);

  struct Case {
    const char* name;
    Bytes pkt;
    wire::Status want;
  } cases[] = {
      {"empty datagram", {}, wire::Status::kNotQUIC},
      {"short header", shortHeader, wire::Status::kNotQUICInitial},
      {"fixed bit clear", noFixedBit, wire::Status::kNotQUICInitial},
      {"version 2", version2, wire::Status::kNotQUIC},
      {"empty destination id", zeroDcid, wire::Status::kNotQUIC},
      {"Length below packet number plus tag", hugeLength, wire::Status::kNotQUIC},
      {"token longer than the datagram", longToken, wire::Status::kNotQUIC},
      {"no room for the sample", tooShortForSample, wire::Status::kNotQUIC},
  };
  for (const auto& c : cases) {
    RecordingSink s;
    EXPECT_EQ(readInitial(c.pkt, s), c.want) << c.name;
    EXPECT_TRUE(s.frames.empty()) << c.name;
  }
  EXPECT_EQ(StatusError(wire::Status::kNotQUIC).Message(), "not QUIC");
  EXPECT_EQ(StatusError(wire::Status::kNotQUICInitial).Message(), "not QUIC initial packet");

  // Other long-header packets of a known version are passed over.
  Bytes handshake = seal({});
  // The type bits are not covered by header protection, so they can be changed in the sealed
  // packet. The value 0x20 marks a Handshake packet.
  handshake[0] = (handshake[0] & ~0x30) | 0x20;
  RecordingSink s;
  EXPECT_EQ(readInitial(handshake, s), wire::Status::kOk);
  // kOk alone would not tell a skipped packet from a parsed one; the zero count does.
  EXPECT_EQ(s.done, 0);
}

TEST(QuicInitial, Frames) {
  Bytes hello = BuildClientHello();
  // The ACK reads as largest 5, delay 0, one extra range, first range 0, then the pair 2 and 3. A
  // miscounted field would make the walk take a leftover byte for a frame type.
  Bytes mixed{0x01, 0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x02, 0x03};      // PING, PADDING, ACK
  mixed.insert(mixed.end(), {0x03, 0x01, 0x00, 0x00, 0x00, 0x07, 0x08, 0x09});  // ACK with ECN
  mixed.insert(mixed.end(), {0x1c, 0x00, 0x06, 0x02, 'h', 'i'});                // CONNECTION_CLOSE
  Bytes crypto = CryptoFrame(0, hello);
  mixed.insert(mixed.end(), crypto.begin(), crypto.end());

  struct Case {
    const char* name;
    Bytes frames;
    wire::Status want;
    // Frames delivered to the sink before the walk ended, whether it ended well or not.
    size_t cryptoFrames;
  } cases[] = {
      {"ping padding ack close crypto", mixed, wire::Status::kOk, 1},
      {"unknown frame type", {0x01, 0x08, 0x00}, wire::Status::kNotQUICInitial, 0},
      {"truncated ack", {0x02, 0x05, 0x40}, wire::Status::kUnexpectedEOF, 0},
      {"ack range count past the end", {0x02, 0x00, 0x00, 0x3f, 0x00, 0x01, 0x01}, wire::Status::kUnexpectedEOF, 0},
      {"crypto longer than the packet", {0x06, 0x00, 0x40, 0x10, 0x01}, wire::Status::kUnexpectedEOF, 0},
      {"crypto past 16384", {}, wire::Status::kShortBuffer, 0},
      {"close reason past the end", {0x1c, 0x00, 0x00, 0x05, 'x'}, wire::Status::kUnexpectedEOF, 0},
  };
  Bytes far(500, 1);
  // Filled in by index, so this case must stay at position 5. The piece ends at 16000 + 500 =
  // 16500, past the limit of 16384.
  cases[5].frames = CryptoFrame(16000, far);
  for (const auto& c : cases) {
    RecordingSink s;
    EXPECT_EQ(wire::ReadFrames(c.frames, s), c.want) << c.name;
    EXPECT_EQ(s.frames.size(), c.cryptoFrames) << c.name;
    // The same frames also reach the walk through a sealed packet.
    RecordingSink sealed;
    // No padding is asked for, because zeros after a cut frame would be read as the bytes it lacks
    // and change the expected status.
    EXPECT_EQ(readInitial(SealInitial(c.frames, {.minPlaintext = 0}), sealed), c.want) << c.name;
  }
  // A closed sink stops the walk without error.
  RecordingSink closed;
  closed.closed = true;
  EXPECT_EQ(wire::ReadFrames(crypto, closed), wire::Status::kOk);
  EXPECT_TRUE(closed.frames.empty());
}

TEST(QuicInitial, CryptoStreamRanges) {
  // The padding is worked out from the size of an unpadded hello, so that the total comes to 1500
  // bytes; the assertion below confirms it.
  Bytes hello = BuildClientHello({.padding = 1500 - BuildClientHello().size()});
  ASSERT_EQ(hello.size(), 1500u);
  std::vector<uint8_t> storage(wire::kMaxCryptoData);

  wire::CryptoStream joined;
  // The tail comes first, so the single range starts at 1200 and cannot count as complete.
  joined.Write(storage, 1200, std::span(hello).subspan(1200));
  EXPECT_TRUE(joined.Complete(storage).empty());
  joined.Write(storage, 0, std::span(hello).first(1200));
  EXPECT_EQ(joined.RangeCount(), 1u);
  ASSERT_EQ(joined.Complete(storage).size(), 1500u);
  EXPECT_EQ(wire::ParseClientHello(joined.Complete(storage)).host, "example.com");

  // A one-byte gap keeps the ranges apart, and the message is never complete.
  wire::CryptoStream gap;
  // The storage still holds the whole message from the stream above; the ranges alone decide that
  // byte 1200 is missing.
  gap.Write(storage, 0, std::span(hello).first(1200));
  gap.Write(storage, 1201, std::span(hello).subspan(1201));
  EXPECT_EQ(gap.RangeCount(), 2u);
  EXPECT_TRUE(gap.Complete(storage).empty());

  // Overlaps, duplicates and out-of-order pieces merge into one range.
  wire::CryptoStream pieces;
  for (auto [off, len] :
       std::vector<std::pair<size_t, size_t>>{{700, 100}, {100, 50}, {0, 120}, {140, 600}, {750, 750}})
    pieces.Write(storage, off, std::span(hello).subspan(off, len));
  // The ranges grow from [700,800) and [100,150) to [0,150), then [140,740) bridges both into
  // [0,800), and the last piece extends that to [0,1500).
  EXPECT_EQ(pieces.RangeCount(), 1u);
  EXPECT_EQ(pieces.Complete(storage).size(), 1500u);
}

// ---- the sniffing sender ----

struct QuicFakeSender : constant::PacketSender {
  std::vector<Bytes> sent;
  int closed = 0;
  int sniffed = 0;
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { ++closed; }
  Task<Result<void>> DoSniff(constant::Metadata&) override {
    ++sniffed;
    co_return Result<void>{};
  }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  IPAddr RestoreReadFrom(const IPAddr& from) override { return from; }
  void Send(constant::PacketAdapterPtr p) override {
    auto d = p->Data();
    // Copies the bytes, so they can be compared after the packet itself is gone.
    sent.emplace_back(reinterpret_cast<const uint8_t*>(d.data()),
                      reinterpret_cast<const uint8_t*>(d.data()) + d.size());
  }
};

struct QuicFakePacket : constant::UDPPacket {
  Bytes data;
  explicit QuicFakePacket(Bytes d) : data(std::move(d)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data)); }
  void Drop() override {}
  NetAddr LocalAddr() const override { return NetAddr::Udp({*IPAddr::Parse("127.0.0.1"), 40000}); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
};

struct Flow {
  std::shared_ptr<QuicFakeSender> inner = std::make_shared<QuicFakeSender>();
  std::optional<std::string> replaced;
  constant::PacketSenderPtr sender;
  std::shared_ptr<QuicPacketSender> quic;

  Flow() {
    auto sniffer = NewQuicSniffer({});
    // The callback captures this, so a Flow has to stay where it was built. It stands in for the
    // engine's domain replacement and records the name in two places.
    sender = sniffer->WrapperSender(inner, [this](constant::Metadata& m, const std::string& host) {
      replaced = host;
      m.SniffHost = host;
    });
    // The same object as sender, seen as its concrete type to reach ReadQuicData and Closed.
    quic = std::dynamic_pointer_cast<QuicPacketSender>(sender);
  }
  void Send(Bytes pkt) {
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::NetWork::UDP;
    sender->Send(constant::NewPacketAdapter(std::make_shared<QuicFakePacket>(std::move(pkt)), md));
  }
  // Runs DoSniff; returns how long it took.
  Clock::duration DoSniff(constant::Metadata& md) {
    // A private io_context makes the coroutine synchronous for the test: run returns once DoSniff
    // is done, so md needs to live just for this call.
    asio::io_context io;
    auto start = Clock::now();
    auto fut = asio::co_spawn(io, sender->DoSniff(md), asio::use_future);
    io.run();
    // DoSniff has to succeed even when no name was found; a failed sniff must not fail the flow.
    EXPECT_TRUE(fut.get());
    return Clock::now() - start;
  }
};

TEST(QuicSniffer, Basics) {
  auto s = NewQuicSniffer({});
  EXPECT_EQ(s->Protocol(), "quic");
  EXPECT_EQ(s->SupportNetwork(), constant::NetWork::UDP);
  EXPECT_TRUE(s->SupportPort(443));
  // An empty configuration falls back to the default port alone, not to every port.
  EXPECT_FALSE(s->SupportPort(444));
  auto r = s->SniffData(std::as_bytes(std::span("x", 1)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnsupportedSniffer()));
  EXPECT_EQ(r.error().Message(), "unsupported sniffer");
}

TEST(QuicSniffer, RFCPacketNamesTheFlow) {
  Flow f;
  Bytes pkt = FromHex(kRFC9001ClientInitial);
  f.Send(pkt);
  EXPECT_TRUE(f.quic->Closed());
  ASSERT_EQ(f.inner->sent.size(), 1u);
  EXPECT_EQ(f.inner->sent[0], pkt);  // forwarded unchanged

  constant::Metadata md;
  auto took = f.DoSniff(md);
  // Two seconds is below the three-second wait, so passing shows that DoSniff did not run into the
  // timeout.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(f.replaced, "example.com");
  EXPECT_EQ(md.SniffHost, "example.com");
  // The inner sender's own DoSniff still runs, once, after the wrapper's part.
  EXPECT_EQ(f.inner->sniffed, 1);

  // Later packets are only forwarded.
  f.Send(Bytes{0x40, 1, 2, 3});
  // The packet has a short header, which would be an error during sniffing; here it just has to
  // arrive.
  EXPECT_EQ(f.inner->sent.size(), 2u);
}

TEST(QuicSniffer, ClientHelloAcrossTwoPackets) {
  Bytes hello =
      BuildClientHello({.sni = "split.example", .padding = 1500 - BuildClientHello({.sni = "split.example"}).size()});
  ASSERT_EQ(hello.size(), 1500u);
  auto first = CryptoFrame(0, std::span(hello).first(1200));
  auto second = CryptoFrame(1200, std::span(hello).subspan(1200));

  Flow f;
  f.Send(SealInitial(first, {.packetNumber = 0}));
  // The first packet covers [0,1200) of 1500 bytes, which is valid but incomplete, so sniffing
  // stays open.
  EXPECT_FALSE(f.quic->Closed());
  // A one-byte packet number shifts where the payload starts, so this packet also covers the
  // shortest encoding.
  f.Send(SealInitial(second, {.packetNumber = 1, .pnLen = 1}));
  EXPECT_TRUE(f.quic->Closed());
  constant::Metadata md;
  f.DoSniff(md);
  EXPECT_EQ(f.replaced, "split.example");
  EXPECT_EQ(f.inner->sent.size(), 2u);

  // draft-29 keys work the same way.
  Flow d29;
  d29.Send(SealInitial(CryptoFrame(0, BuildClientHello({.sni = "d29.example"})), {.version = wire::kQuicDraft29}));
  constant::Metadata md29;
  d29.DoSniff(md29);
  EXPECT_EQ(d29.replaced, "d29.example");
}

TEST(QuicSniffer, BadFirstPacketStopsSniffingAtOnce) {
  Bytes v2 = SealInitial(CryptoFrame(0, BuildClientHello()));
  v2[4] = 2;
  Bytes shortHeader{0x43, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes farCrypto = SealInitial(CryptoFrame(16000, Bytes(500, 1)));
  Bytes badHello = SealInitial(CryptoFrame(0, BuildClientHello({.sni = "dot.example."})));
  // The four packets fail at different stages: the version check, the first byte, the CRYPTO
  // limit, and the ClientHello parser, which refuses a name with a trailing dot.
  for (const Bytes& pkt : {v2, shortHeader, farCrypto, badHello}) {
    Flow f;
    f.Send(pkt);
    EXPECT_TRUE(f.quic->Closed());
    EXPECT_EQ(f.inner->sent.size(), 1u);
    constant::Metadata md;
    EXPECT_LT(f.DoSniff(md), std::chrono::seconds(2));
    EXPECT_FALSE(f.replaced);
    EXPECT_EQ(f.inner->sniffed, 1);
  }
  Flow f;
  // Send does not return the reason, so a fresh flow is asked directly for the error.
  EXPECT_EQ(f.quic->ReadQuicData(std::as_bytes(std::span(farCrypto))).error().Message(), "short buffer");
}

TEST(QuicSniffer, PartialHelloWaitsThreeSeconds) {
  Bytes hello = BuildClientHello();
  Flow f;
  f.Send(SealInitial(CryptoFrame(0, std::span(hello).first(100))));
  EXPECT_FALSE(f.quic->Closed());
  constant::Metadata md;
  // The bound lies slightly under three seconds to leave room for timer and clock differences.
  EXPECT_GE(f.DoSniff(md), std::chrono::milliseconds(2900));
  EXPECT_FALSE(f.replaced);
  // Nothing but the timeout can have closed it, as the one packet sent was valid.
  EXPECT_TRUE(f.quic->Closed());
  // The rest arriving late is forwarded but no longer sniffed.
  f.Send(SealInitial(CryptoFrame(100, std::span(hello).subspan(100))));
  EXPECT_EQ(f.inner->sent.size(), 2u);
  EXPECT_FALSE(f.replaced);
}

TEST(QuicSniffer, CloseClosesInnerAndEndsSniffing) {
  Bytes hello = BuildClientHello();
  Flow f;
  f.Send(SealInitial(CryptoFrame(0, std::span(hello).first(50))));
  f.sender->Close();
  EXPECT_EQ(f.inner->closed, 1);
  EXPECT_TRUE(f.quic->Closed());
  constant::Metadata md;
  // Close has already completed what DoSniff waits on, so there is no wait although the hello is
  // partial.
  EXPECT_LT(f.DoSniff(md), std::chrono::seconds(2));
  EXPECT_FALSE(f.replaced);
}

}  // namespace
}  // namespace vantorel::sniffer
