// The obfuscating streams and the record layer: wire shapes the padding settings promise, groups
// split across reads, the packed bit layout, and the record header, split, epochs and rejects.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "protocol/sudoku/obfs.h"
#include "protocol/sudoku/record.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"

namespace vantorel::sudoku {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using transporttest::MemConn;

TablePtr table(const char* mode = "prefer_entropy", const char* pattern = "") {
  static std::map<std::string, TablePtr> cache;
  auto k = std::string(mode) + "|" + pattern;
  if (!cache[k]) cache[k] = *NewTableWithCustom("stream-test", mode, pattern);
  return cache[k];
}

std::string enc(ObfsConn& c, std::string_view s) {
  std::vector<uint8_t> out;
  c.Encode(Bytes(s), out);
  return std::string(out.begin(), out.end());
}

TEST(SudokuStream, PaddingShapes) {
  asio::io_context io;
  auto t = table();
  auto mem = std::make_shared<MemConn>(io.get_executor());
  ObfsConn none(mem, t, t.get(), 0, 0, false);
  auto w = enc(none, "hello");
  EXPECT_EQ(w.size(), 20u);
  for (char c : w) EXPECT_TRUE(t->Layout().IsHint(uint8_t(c)));
  ObfsConn all(mem, t, t.get(), 100, 100, false);
  EXPECT_EQ(enc(all, "hello").size(), 5u * 9 + 1);
  // Inverted bounds and out-of-range values are clamped, not rejected.
  SudokuRand r(7);
  EXPECT_EQ(PickPaddingThreshold(r, 30, 10), (uint64_t(30) << 31) / 50);
  EXPECT_EQ(PickPaddingThreshold(r, -5, -5), 0u);
  EXPECT_EQ(PickPaddingThreshold(r, 250, 250), uint64_t(1) << 32);
}

TEST(SudokuStream, RoundTripEveryLayoutAndSplitReads) {
  asio::io_context io;
  std::string msg;
  for (int i = 0; i < 3000; ++i) msg += char(i * 7);
  for (auto [mode, pattern] :
       {std::pair{"prefer_entropy", ""}, std::pair{"prefer_ascii", ""}, std::pair{"prefer_entropy", "xpxvvpvv"}}) {
    auto t = table(mode, pattern);
    auto mem = std::make_shared<MemConn>(io.get_executor());
    ObfsConn w(mem, t, t.get(), 10, 30, false);
    auto wire = enc(w, msg);
    // A non-hint byte outside the padding pool is ignored too.
    wire.insert(5, 1, char(t->Layout().name == "ascii" ? 0x01 : 0x90));
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = wire;
    in->readStep = 3;  // groups split across reads
    auto r = std::make_shared<ObfsConn>(in, t, t.get(), 0, 0, true);
    std::string got = RunTask(io, [&]() -> Task<std::string> {
      std::string out;
      std::array<std::byte, 1> one;
      auto first = co_await r->Read(one);  // a 1-byte buffer: the rest waits as pending
      if (first) out.append(reinterpret_cast<char*>(one.data()), 1);
      out += co_await net::nettest::ReadAll(*r);
      co_return out;
    });
    EXPECT_EQ(got, msg) << mode << pattern;
    auto rec = r->GetBufferedAndRecorded();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data()), rec.size()), wire);
    r->StopRecording();
    EXPECT_TRUE(r->GetBufferedAndRecorded().empty());
  }
}

// The gather (sixteen bytes at a time where the processor can, and the plain loop) keeps exactly
// the layout's hint bytes in order, for every byte value, every layout kind, and lengths around
// the vector width.
TEST(SudokuStream, GatherHintsKeepsHintsInOrder) {
  std::vector<uint8_t> raw;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) raw.push_back(uint8_t(b * 167 + round * 59));
  for (bool scalar : {false, true}) {
    ScalarForTest paths(scalar);
    for (auto [mode, pattern] : {std::pair{"prefer_entropy", ""}, std::pair{"prefer_ascii", ""},
                                 std::pair{"prefer_entropy", "xpxvvpvv"}, std::pair{"prefer_entropy", "vvppxxvv"}}) {
      const auto& layout = table(mode, pattern)->Layout();
      HintBitmap bits(layout);
      for (size_t at : {size_t(0), size_t(5)}) {
        for (size_t n = 0; n + at <= raw.size(); n += n < 70 ? 1 : 97) {
          std::vector<uint8_t> want, got(n + 16);
          for (size_t i = at; i < at + n; ++i)
            if (layout.IsHint(raw[i])) want.push_back(raw[i]);
          got.resize(GatherHints(layout, bits, raw.data() + at, n, got.data()));
          ASSERT_EQ(got, want) << mode << pattern << " at " << at << " n " << n << (scalar ? " scalar" : "");
        }
      }
    }
  }
}

// The packed decoder's vector loop computes codes by nibble, with up to two bytes set apart:
// that rule holds for the built-in layouts and every custom one, for every hint byte.
TEST(SudokuStream, NibbleCodesCoverEveryLayout) {
  std::vector<ByteLayoutPtr> layouts{ASCIILayout(), EntropyLayout()};
  std::string p = "ppvvvvxx";
  do layouts.push_back(*NewCustomLayout(p));
  while (std::next_permutation(p.begin(), p.end()));
  ASSERT_EQ(layouts.size(), 422u);
  for (const auto& l : layouts) {
    const NibbleCodes& nc = l->nibbleCodes;
    ASSERT_TRUE(nc.ok) << l->name;
    for (unsigned b = 0; b < 256; ++b) {
      if (!l->IsHint(uint8_t(b))) continue;
      uint8_t got = uint8_t(nc.high[b >> 4] ^ nc.low[b & 15]);
      for (size_t j = 0; j < 2; ++j)
        if (b == nc.odd[j]) got = nc.oddCode[j];
      ASSERT_EQ(got, l->decodeGroup[b] & 0x3F) << l->name << " byte " << b;
    }
  }
}

TEST(SudokuStream, MapMissKeepsFailing) {
  asio::io_context io;
  auto t = table();
  auto in = std::make_shared<MemConn>(io.get_executor());
  in->input = std::string("\x00\x01\x02\x03", 4) + "more";  // four hints on one row: no grid
  ObfsConn r(in, t, t.get(), 0, 0, false);
  RunTask(io, [&]() -> Task<> {
    std::array<std::byte, 16> b;
    for (int i = 0; i < 2; ++i) {
      auto x = co_await r.Read(b);
      EXPECT_FALSE(x);
      if (!x) {
        EXPECT_TRUE(x.error().Is(ErrMapMiss()));
      }
    }
  });
}

TEST(SudokuStream, PackedLayoutAndMarkers) {
  asio::io_context io;
  auto t = table();
  auto a = table("prefer_ascii");
  auto mem = std::make_shared<MemConn>(io.get_executor());
  PackedConn p(mem, t, t.get(), 0, 0);
  std::vector<uint8_t> out;
  p.Encode(Bytes("ABC"), out);
  // Padding aside, "ABC" is the groups 0x10 0x14 0x09 0x03 with no marker.
  std::string hints;
  for (auto b : out)
    if (t->Layout().IsHint(b)) hints += char(b);
  EXPECT_EQ(hints, std::string("\x20\x24\x09\x03", 4));
  EXPECT_NE(out.back(), 0x80);
  PackedConn pa(mem, a, a.get(), 0, 0);
  pa.Encode(Bytes("ABC"), out);
  hints.clear();
  for (auto b : out)
    if (a->Layout().IsHint(b)) hints += char(b);
  EXPECT_EQ(hints, "PTIC");
  // One byte: its top six bits, then its low two bits with zero fill, then the marker.
  p.Encode(Bytes("\xff"), out);
  EXPECT_EQ(out.back(), 0x80);
  // A 100-byte write without padding pads only around its first 14 bytes (the closing marker
  // aside).
  std::string hundred(100, 'z');
  p.Encode(Bytes(hundred), out);
  size_t lastPad = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if (!t->Layout().IsHint(out[i]) && out[i] != 0x80) lastPad = i;
  EXPECT_LT(lastPad, 40u);
}

TEST(SudokuStream, PackedRoundTripWritesDecodeAlone) {
  asio::io_context io;
  auto t = table("prefer_entropy", "xpxvvpvv");
  auto mem = std::make_shared<MemConn>(io.get_executor());
  std::string wire, msg;
  for (auto piece : {std::string("a"), std::string("b"), std::string(1000, 'q'), std::string("xy")}) {
    PackedConn w(mem, t, t.get(), 10, 30);
    std::vector<uint8_t> out;
    w.Encode(Bytes(piece), out);
    wire.append(out.begin(), out.end());
    msg += piece;
  }
  auto in = std::make_shared<MemConn>(io.get_executor());
  in->input = wire;
  in->readStep = 5;
  auto r = std::make_shared<PackedConn>(in, t, t.get(), 0, 0);
  EXPECT_EQ(RunTask(io, [&]() { return net::nettest::ReadAll(*r); }), msg);
}

// Reads of any size, decoded in place, through the pending bytes or both at once, write nothing
// past the caller's buffer (the bytes behind it keep their canary) and lose no byte: the packed
// stream unpadded (its densest wire) with writes ending in markers, and the pure stream with
// and without padding, the wire coming as asked and in small pieces; on the vector paths and on
// the plain ones.
TEST(SudokuStream, ReadsStayInTheCallersBuffer) {
  asio::io_context io;
  struct Case {
    bool packed;
    int padding;
  };
  for (bool scalar : {false, true}) {
    ScalarForTest paths(scalar);
    auto t = table("prefer_entropy", "");
    std::string msg;
    for (int i = 0; i < 50000; ++i) msg += char(i * 29 + (i >> 9));
    for (auto c : {Case{true, 0}, Case{false, 0}, Case{false, 30}}) {
      std::string wire;
      auto mem = std::make_shared<MemConn>(io.get_executor());
      PackedConn pw(mem, t, t.get(), 0, 0);
      ObfsConn ow(mem, t, t.get(), c.padding, c.padding, false);
      for (size_t at = 0; at < msg.size(); at += 7001) {
        std::vector<uint8_t> out;
        auto piece = Bytes(std::string_view(msg).substr(at, 7001));
        if (c.packed) {
          pw.Encode(piece, out);
        } else {
          ow.Encode(piece, out);
        }
        wire.append(out.begin(), out.end());
      }
      for (size_t step : {SIZE_MAX, size_t(97), size_t(13)}) {
        auto in = std::make_shared<MemConn>(io.get_executor());
        in->input = wire;
        in->readStep = step;
        std::shared_ptr<net::Conn> r;
        if (c.packed) {
          r = std::make_shared<PackedConn>(in, t, t.get(), 0, 0);
        } else {
          r = std::make_shared<ObfsConn>(in, t, t.get(), 0, 0, false);
        }
        std::string got = RunTask(io, [&]() -> Task<std::string> {
          std::string out;
          std::vector<std::byte> buf(65536 + 64);
          for (size_t k = 0;; ++k) {
            // Mostly small reads, which meet the wire and the pending bytes in every proportion.
            size_t n = k % 5 == 4 ? 1 + k * 7919 % 65536 : 1 + k * 31 % 160;
            std::fill_n(buf.begin() + long(n), 64, std::byte{0xA5});
            auto got = co_await r->Read(std::span(buf).first(n));
            if (!got) break;
            auto behind = std::span(buf).subspan(n, 64);
            if (std::any_of(behind.begin(), behind.end(), [](std::byte b) { return b != std::byte{0xA5}; })) {
              ADD_FAILURE() << "a read of " << n << " wrote past its buffer";
              break;
            }
            out.append(reinterpret_cast<const char*>(buf.data()), *got);
          }
          co_return out;
        });
        EXPECT_EQ(got, msg) << step << (c.packed ? " packed" : " pure") << c.padding << (scalar ? " scalar" : "");
      }
    }
  }
}

// Long writes, whose bulk the encoders work on in runs of the generator side by side: for a
// fixed generator state the bytes are those the encoders sent when they took every draw in one
// run (hashes recorded from that encoder), and they decode back; the plain encoders, which
// otherwise take only the tails where the processor has the vector ones, give the same bytes.
TEST(SudokuStream, LongWritesKeepTheirBytesAndDecode) {
  asio::io_context io;
  std::string msg;
  for (int i = 0; i < 70001; ++i) msg += char(i * 131 + (i >> 7));
  struct Case {
    const char* mode;
    const char* pattern;
    bool packed;
    int padding;  // both bounds, so the rate is fixed
    uint64_t hash;
  };
  // Pools of 15 (entropy), 31 (ascii) and 43 (custom) bytes; rates from none to every slot.
  const Case cases[] = {Case{"prefer_entropy", "", false, 10, 0x55be7e23e6b7454bull},
                        Case{"prefer_entropy", "", true, 20, 0x580dc046dfb1881aull},
                        Case{"prefer_ascii", "", false, 10, 0x24263ba5d6fdab08ull},
                        Case{"prefer_ascii", "", true, 20, 0x6d1506b27225d169ull},
                        Case{"prefer_entropy", "xpxvvpvv", false, 10, 0xeb454c061b5e888bull},
                        Case{"prefer_entropy", "xpxvvpvv", true, 20, 0x2f3ce2bb8efb835dull},
                        Case{"prefer_entropy", "", true, 0, 0xe79d8a9f7c4a97b1ull},
                        Case{"prefer_entropy", "", true, 100, 0x3f5628ffa56b668cull},
                        Case{"prefer_ascii", "", true, 1, 0x0a102ad5009fe706ull},
                        Case{"prefer_ascii", "", true, 73, 0x7b9c7a3e837ab7abull},
                        Case{"prefer_entropy", "vxpvxvvp", true, 100, 0x66b71b96dbb2222full},
                        Case{"prefer_entropy", "vxpvxvvp", true, 3, 0xbf4418c2a32a4a89ull},
                        Case{"prefer_entropy", "xpxvvpvv", false, 100, 0x7337f8cb59b8579aull},
                        Case{"prefer_ascii", "", false, 1, 0xc319ad31371aed83ull}};
  for (bool scalar : {false, true}) {
    ScalarForTest paths(scalar);
    for (const auto& c : cases) {
      auto t = table(c.mode, c.pattern);
      auto mem = std::make_shared<MemConn>(io.get_executor());
      ObfsConn o(mem, t, t.get(), c.padding, c.padding, false);
      PackedConn p(mem, t, t.get(), c.padding, c.padding);
      o.SeedForTest(12345);
      p.SeedForTest(12345);
      uint64_t h = 14695981039346656037ull;
      std::string wire, sent;
      for (size_t n : {1, 2047, 2048, 6145, 20000, 70001}) {
        std::vector<uint8_t> out;
        auto in = std::as_bytes(std::span(msg.data(), n));
        if (c.packed) {
          p.Encode(in, out);
        } else {
          o.Encode(in, out);
        }
        for (auto b : out) h = (h ^ b) * 1099511628211ull;
        wire.append(out.begin(), out.end());
        sent.append(msg, 0, n);
      }
      EXPECT_EQ(h, c.hash) << c.mode << c.pattern << (c.packed ? " packed " : " pure ") << c.padding
                           << (scalar ? " scalar" : "");
      auto in = std::make_shared<MemConn>(io.get_executor());
      in->input = wire;
      net::ConnPtr r = c.packed ? net::ConnPtr(std::make_shared<PackedConn>(in, t, t.get(), 0, 0))
                                : net::ConnPtr(std::make_shared<ObfsConn>(in, t, t.get(), 0, 0, false));
      EXPECT_EQ(RunTask(io, [&]() { return net::nettest::ReadAll(*r); }), sent)
          << c.mode << c.pattern << (scalar ? " scalar" : "");
    }
  }
}

std::vector<std::byte> key(uint8_t v) { return std::vector<std::byte>(32, std::byte(v)); }

// Opens one record by hand with an independent key schedule (HMAC, then the EVP cipher).
std::string openByHand(std::string_view method, std::span<const std::byte> base, std::string_view frame) {
  std::string msg = "sudoku-record:" + std::string(method);
  msg.append(frame.substr(2, 4));
  unsigned char k[32];
  unsigned int kl = 32;
  HMAC(EVP_sha256(), base.data(), int(base.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), k,
       &kl);
  auto* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = method == "aes-128-gcm" ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  auto nonce = reinterpret_cast<const unsigned char*>(frame.data() + 2);
  EVP_DecryptInit_ex(ctx, c, nullptr, k, nonce);
  int n = 0;
  EVP_DecryptUpdate(ctx, nullptr, &n, nonce, 12);
  std::string body(frame.substr(14, frame.size() - 14 - 16));
  std::string out(body.size(), '\0');
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(body.data()), int(body.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(frame.data() + frame.size() - 16));
  int ok = EVP_DecryptFinal_ex(ctx, nullptr, &n);
  EVP_CIPHER_CTX_free(ctx);
  return ok == 1 ? out : "<auth failed>";
}

TEST(SudokuRecord, FramesSplitAndIndependentOpen) {
  asio::io_context io;
  for (std::string method : {"aes-128-gcm", "chacha20-poly1305"}) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto rc = RecordConn::New(mem, method, key(1), key(2));
    ASSERT_TRUE(rc);
    uint32_t epoch = (*rc)->SendEpoch();
    EXPECT_LT(epoch, 0x80000000u);
    std::string big(65508, 'x');
    RunTask(io, [&]() -> Task<> { (void)co_await (*rc)->Write(Bytes(big)); });
    ASSERT_EQ(mem->writes.size(), 2u);
    EXPECT_EQ(mem->writes[0].size(), 2u + 65535);
    EXPECT_EQ(uint8_t(mem->writes[0][0]), 0xFF);
    EXPECT_EQ(mem->writes[1].size(), 2u + 12 + 1 + 16);
    // The second record: same epoch, next sequence number.
    auto seqOf = [](const std::string& f) {
      uint64_t s = 0;
      for (int i = 6; i < 14; ++i) s = s << 8 | uint8_t(f[size_t(i)]);
      return s;
    };
    EXPECT_EQ(seqOf(mem->writes[1]), seqOf(mem->writes[0]) + 1);
    EXPECT_EQ(mem->writes[1].substr(2, 4), mem->writes[0].substr(2, 4));
    EXPECT_EQ(openByHand(method, key(1), mem->writes[1]), "x") << method;
  }
}

TEST(SudokuRecord, ReceiverChecks) {
  asio::io_context io;
  auto frames = [&](std::function<void(RecordConn&)> prep, std::vector<std::string> msgs) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto rc = *RecordConn::New(mem, "chacha20-poly1305", key(1), key(2));
    prep(*rc);
    for (auto& m : msgs) RunTask(io, [&]() -> Task<> { (void)co_await rc->Write(Bytes(m)); });
    return mem->writes;
  };
  auto readAll = [&](std::string wire) {
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = std::move(wire);
    auto rc = *RecordConn::New(in, "chacha20-poly1305", key(2), key(1));
    return RunTask(io, [&]() -> Task<std::pair<std::string, std::string>> {
      std::string got;
      std::array<std::byte, 256> b;
      for (;;) {
        auto r = co_await rc->Read(b);
        if (!r) co_return std::pair{got, r.error().Message()};
        got.append(reinterpret_cast<char*>(b.data()), *r);
      }
    });
  };
  auto f = frames([](RecordConn&) {}, {"one", "two"});
  EXPECT_EQ(readAll(f[0] + f[1]), (std::pair<std::string, std::string>{"onetwo", "EOF"}));
  auto repeat = readAll(f[0] + f[0]);
  EXPECT_EQ(repeat.first, "one");
  EXPECT_TRUE(repeat.second.starts_with("out of order: epoch=")) << repeat.second;
  std::string bad = f[1];
  bad[20] ^= 1;
  EXPECT_TRUE(readAll(bad).second.starts_with("decryption failed: epoch=")) << readAll(bad).second;
  EXPECT_EQ(readAll(std::string("\x00\x05zzzzz", 7)).second, "frame too short");
  // Crossing the 32 MiB threshold moves to the next epoch with a fresh sequence; the receiver
  // follows it.
  auto g = frames([](RecordConn& c) { c.SetSendBytesForTest(kSendEpochBytes - 1); }, {"ab", "cd"});
  EXPECT_NE(g[0].substr(2, 4), g[1].substr(2, 4));
  EXPECT_EQ(readAll(g[0] + g[1]).first, "abcd");
}

// Records smaller than, as large as and larger than the reader's buffer (opened in place or kept
// for the next reads, empty ones skipped) come out whole and in order, and no read writes past
// its buffer.
TEST(SudokuRecord, ReadsOfEverySizeAgainstTheRecords) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto sender = *RecordConn::New(mem, "chacha20-poly1305", key(1), key(2));
  std::string msg;
  for (size_t n : {1, 255, 256, 0, 257, 3000, 1, 512}) {
    std::string m(n, '\0');
    for (size_t i = 0; i < n; ++i) m[i] = char(msg.size() + i * 7);
    msg += m;
    RunTask(io, [&]() -> Task<> { (void)co_await sender->Write(Bytes(m)); });
  }
  for (size_t size : {1, 255, 256, 4096}) {
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = mem->All();
    auto rc = *RecordConn::New(in, "chacha20-poly1305", key(2), key(1));
    std::string got = RunTask(io, [&]() -> Task<std::string> {
      std::string out;
      std::vector<std::byte> b(size + 16);
      for (;;) {
        std::fill(b.begin() + long(size), b.end(), std::byte{0xA5});
        auto r = co_await rc->Read(std::span(b).first(size));
        if (!r) break;
        if (std::any_of(b.begin() + long(size), b.end(), [](std::byte x) { return x != std::byte{0xA5}; })) {
          ADD_FAILURE() << "a read of " << size << " wrote past its buffer";
          break;
        }
        out.append(reinterpret_cast<const char*>(b.data()), *r);
      }
      co_return out;
    });
    EXPECT_EQ(got, msg) << size;
  }
}

TEST(SudokuRecord, ReadCutShortInsideARecordGoesOn) {
  // A read that times out inside a record (the tunnel's first-byte wait cuts reads short like
  // this) keeps what it took, and the next read goes on in the same record; a write while a
  // read waits inside a record leaves that record alone.
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto sender = *RecordConn::New(mem, "chacha20-poly1305", key(1), key(2));
  std::string big(3000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13);
  RunTask(io, [&]() -> Task<> {
    (void)co_await sender->Write(Bytes(big));
    (void)co_await sender->Write(Bytes("tail"));
  });
  const std::string wire = mem->All();
  const size_t first = mem->writes[0].size();
  for (size_t cut : {size_t(1), size_t(2), size_t(9), first / 2, first - 1, first + 1}) {
    SCOPED_TRACE(cut);
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await net::nettest::TcpPair();
      auto rc = *RecordConn::New(b, "chacha20-poly1305", key(2), key(1));
      std::string_view w(wire);
      (void)co_await a->Write(Bytes(w.substr(0, cut)));
      (void)rc->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
      std::array<std::byte, 64> buf;
      std::string got;
      if (auto r = co_await rc->Read(buf); r) {
        got.append(reinterpret_cast<char*>(buf.data()), *r);  // the first record was whole
      } else {
        EXPECT_TRUE(r.error().Is(net::ErrDeadlineExceeded())) << r.error().Message();
      }
      // Bounded: a reader that lost its place would wait for a record that never comes.
      (void)rc->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
      WaitGroup wg;
      wg.Add();
      Spawn(io.get_executor(), [&]() -> Task<> {
        got += co_await net::nettest::ReadN(*rc, big.size() + 4 - got.size());
        wg.Done();
      });
      co_await asio::post(io.get_executor(), asio::use_awaitable);  // the reader waits now
      auto wr = co_await rc->Write(Bytes(std::string(5000, 'w')));
      EXPECT_TRUE(wr);
      (void)co_await a->Write(Bytes(w.substr(cut)));
      co_await wg.Wait();
      EXPECT_TRUE(got == big + "tail") << got.size();
      (void)a->Close();
      (void)b->Close();
    });
  }
}

TEST(SudokuRecord, NoneAndKeyChecks) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  std::vector<std::byte> shortKey(5);
  auto bad = RecordConn::New(mem, "aes-128-gcm", shortKey, key(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid send base key: need at least 32 bytes, got 5");
  auto none = RecordConn::New(mem, "none", shortKey, shortKey);
  ASSERT_TRUE(none);
  RunTask(io, [&]() -> Task<> { (void)co_await (*none)->Write(Bytes("plain")); });
  EXPECT_EQ(mem->All(), "plain");
  auto caps = RecordConn::New(mem, "AES-128-GCM", key(1), key(1));
  ASSERT_TRUE(caps);
  auto w = RunTask(io, [&]() { return (*caps)->Write(Bytes("x")); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "unsupported cipher: AES-128-GCM");
}

TEST(SudokuRecord, SplitKeyRecoversSamePoint) {
  // r = 1, k = 2: the split key's point is that of the scalar 3.
  std::string r(64, '0'), k(64, '0'), s(64, '0');
  r[1] = '1';
  k[1] = '2';
  s[1] = '3';
  auto a = RecoverPublicKey(r + k);
  auto b = RecoverPublicKey(s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(EncodePoint(*a), EncodePoint(*b));
  EXPECT_EQ(RecoverPublicKey("abc").error().Message().substr(0, 12), "invalid hex:");
  EXPECT_EQ(RecoverPublicKey("00").error().Message(),
            "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

}  // namespace
}  // namespace vantorel::sudoku
