/*
 * Checks the VLESS encryption layer at four levels: bytes against a generated vector file, records
 * in memory, the text grammars of padding and configuration values, and whole handshakes between a
 * client and a server. Coroutine tests run on the io_context of their fixture and talk either
 * through a MemConn, whose input is loaded beforehand and whose writes are kept, or through a
 * loopback TCP pair. Ticket state lives in the client and server instances, so tests that need
 * 0-RTT first complete a full handshake on the same instance. The order of connections inside such
 * a test therefore matters.
 */
#include "protocol/vless/encryption/encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "common/asio.h"
#include "protocol/vless/encryption/keys.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"

namespace vantorel::vless::encryption {
namespace {

using net::nettest::RunTask;
using net::nettest::Str;
using transporttest::MemConn;

// Takes two digits per byte, so "1703" gives 0x17 and 0x03. An odd last digit is dropped, and
// std::stoul throws when a pair does not begin with a hex digit.
std::vector<std::byte> unhex(const std::string& h) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::byte(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}
// Tests compare hex strings instead of raw bytes so that a mismatch prints readably. Each byte
// gives two lower-case digits, high half first: 0x2a becomes "2a".
std::string hexOf(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[std::to_integer<unsigned>(x) >> 4];
    s += d[std::to_integer<unsigned>(x) & 15];
  }
  return s;
}
std::string strOf(const std::vector<std::byte>& b) { return Str(b); }
std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads whitespace-separated pairs of name and hex value. Without the environment variable the
// path starts at "..", so the test then has to run one directory below the source root. A file
// that cannot be opened gives an empty map, and the caller checks for that.
std::map<std::string, std::vector<std::byte>> loadVectors() {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : "..") + "/engine/protocol/vless/encryption/testdata/vectors.txt");
  std::map<std::string, std::vector<std::byte>> out;
  for (std::string name, value; f >> name >> value;) out[name] = unhex(value);
  return out;
}

// SHA-256 of a label, cut to n bytes: the generator's fixed randomness.
std::vector<std::byte> label(const std::string& l, size_t n = 32) {
  // The digest is 32 bytes long, so n may be at most 32. Longer chunks are made by joining two
  // labels with cat.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(l.data(), l.size(), md, &len, EVP_sha256(), nullptr);
  std::vector<std::byte> out(n);
  std::memcpy(out.data(), md, n);
  return out;
}
std::vector<std::byte> cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Hands out fixed chunks in order; a draw of another size than the next chunk is a test failure.
RandomSource fixedRandom(std::deque<std::vector<std::byte>> chunks) {
  // The queue sits behind a shared_ptr so that copies of the returned function draw from the same
  // sequence. With a queue per copy, two copies would hand out the same chunks twice.
  auto q = std::make_shared<std::deque<std::vector<std::byte>>>(std::move(chunks));
  return [q](std::span<std::byte> b) {
    if (q->empty()) {
      ADD_FAILURE() << "unexpected random draw of " << b.size() << " bytes";
      // The failure is already recorded; zeros give the caller defined bytes so that the run can
      // go on to its end.
      std::fill(b.begin(), b.end(), std::byte{0});
      return;
    }
    EXPECT_EQ(q->front().size(), b.size());
    // Copies the smaller of the two sizes, so a draw of the wrong size fails the expectation above
    // without reading or writing past either buffer.
    std::memcpy(b.data(), q->front().data(), std::min(b.size(), q->front().size()));
    q->pop_front();
  };
}

std::string b64(std::span<const std::byte> b) { return detail::EncodeBase64URL(b); }

// All coroutines of one test run on this io_context, and the servers are built on its executor. It
// has to outlive them, which holds because it is a member of the fixture.
class Fixture : public ::testing::Test {
 protected:
  asio::io_context io;
  template <class F>
  auto run(F f) {
    return RunTask(io, std::move(f));
  }
};

// Our client and server against bytes that an independent script built from the wire format
// (testdata/gen_vectors.py): a two-key chain in mode "random", a full handshake with its first
// records, then a 0-RTT connection with the ticket.
using Vectors = Fixture;
TEST_F(Vectors, ClientAndServerMatchTheGeneratorByteForByte) {
  // Lookups use operator[], so a name that the file lacks yields an empty vector. The check below
  // catches only a file that gave nothing at all.
  auto v = loadVectors();
  ASSERT_FALSE(v.empty()) << "testdata/vectors.txt missing";
  // Equal padding bounds, 100-100, and the equal lifetime bounds 600-600 on the server leave
  // nothing to chance in those values. Together with the fixed random chunks this makes the output
  // reproducible byte for byte.
  std::string cv = "mlkem768x25519plus.random.0rtt." + b64(v["client_x25519_public"]) + "." +
                   b64(v["client_mlkem_ek"]) + ".100-100-100";
  std::string sv = "mlkem768x25519plus.random.600-600." + b64(v["server_x25519_private"]) + "." +
                   b64(v["server_mlkem_seed"]) + ".100-100-100";
  auto client = NewClient(cv);
  ASSERT_TRUE(client && *client) << (client ? "" : client.error().Message());
  auto server = NewServer(sv, io.get_executor());
  ASSERT_TRUE(server && *server) << (server ? "" : server.error().Message());
  (*client)->SetUseAES(true);
  (*client)->SetRandomSource(fixedRandom({label("R", 16), label("eph0"), label("m1"), cat(label("fd"), label("fz")),
                                          label("fx"), label("R2", 16), label("eph0b"), label("m1b")}));
  (*server)->SetRandomSource(fixedRandom({label("sm"), label("sx"), label("T", 16), label("S", 16)}));
  // Two keys give 1152 bytes: 32 for the X25519 share, 1088 for the ML-KEM ciphertext and 32 more
  // because the keys form a chain. Both sides must agree, as the server has to know how much to
  // read.
  EXPECT_EQ((*client)->RelaysLength(), 1152u);
  EXPECT_EQ((*server)->RelaysLength(), 1152u);

  run([&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    // Client, full handshake: it must write the generator's message and understand its reply.
    auto cm = std::make_shared<MemConn>(ex);
    // No peer task answers on a MemConn, so the reply and the first server record are both queued
    // before the handshake starts.
    cm->input = strOf(v["full_server_reply"]) + strOf(v["full_server_record"]);
    auto cc = co_await (*client)->Handshake(cm);
    // The CO_ASSERT forms are used inside coroutines because the ordinary gtest ASSERT macros
    // contain a plain return, which a coroutine may not have.
    CO_ASSERT_TRUE(cc.has_value());
    EXPECT_EQ(hexOf(bytesOf(cm->All())), hexOf(v["full_client_message"]));
    // Drops the handshake bytes so that All() below holds just the one data record.
    cm->writes.clear();
    auto w = co_await (*cc)->Write(bytesOf("hello"));
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_EQ(hexOf(bytesOf(cm->All())), hexOf(v["full_client_record"]));
    std::array<std::byte, 64> buf;
    auto r = co_await (*cc)->Read(buf);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Str(std::span(buf).first(*r)), "world");
    // The third connection below depends on this ticket; without it the client would do a full
    // handshake and the expected bytes would differ.
    EXPECT_TRUE((*client)->HasUsableTicket());

    // Server, full handshake from the generator's client bytes.
    auto sm = std::make_shared<MemConn>(ex);
    // The server is fed from the vector file and not from the client's output, so each side is
    // checked on its own against the generator.
    sm->input = strOf(v["full_client_message"]) + strOf(v["full_client_record"]);
    auto sc = co_await (*server)->Handshake(sm);
    CO_ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(hexOf(bytesOf(sm->All())), hexOf(v["full_server_reply"]));
    r = co_await (*sc)->Read(buf);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Str(std::span(buf).first(*r)), "hello");
    sm->writes.clear();
    w = co_await (*sc)->Write(bytesOf("world"));
    EXPECT_EQ(hexOf(bytesOf(sm->All())), hexOf(v["full_server_record"]));
    // The full handshake left one stored ticket, which the server's 0-RTT part at the end of this
    // test looks up.
    EXPECT_EQ((*server)->TicketCount(), 1u);

    // Client, 0-RTT: nothing goes out until the first write, which carries the message.
    auto cm2 = std::make_shared<MemConn>(ex);
    cm2->input = strOf(v["zero_rtt_server_first_write"]);
    auto cc2 = co_await (*client)->Handshake(cm2);
    CO_ASSERT_TRUE(cc2.has_value());
    EXPECT_TRUE(cm2->writes.empty());
    w = co_await (*cc2)->Write(bytesOf("again"));
    CO_ASSERT_TRUE(w.has_value());
    // The 0-RTT message and the first record have to leave in a single write, so one entry is
    // expected, not two that add up to the same bytes.
    CO_ASSERT_EQ(cm2->writes.size(), 1u);
    EXPECT_EQ(cm2->writes[0].size(), v["zero_rtt_client_first_write"].size());
    EXPECT_EQ(hexOf(bytesOf(cm2->writes[0])), hexOf(v["zero_rtt_client_first_write"]));
    r = co_await (*cc2)->Read(buf);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Str(std::span(buf).first(*r)), "ok");

    // Server, 0-RTT.
    auto sm2 = std::make_shared<MemConn>(ex);
    // This must be the same server instance as before, since its store holds the ticket that the
    // client message refers to.
    sm2->input = strOf(v["zero_rtt_client_first_write"]);
    auto sc2 = co_await (*server)->Handshake(sm2);
    // Prints the handshake error before the assertion ends the coroutine, because the assertion
    // alone would not show the message.
    if (!sc2) ADD_FAILURE() << sc2.error().Message();
    CO_ASSERT_TRUE(sc2.has_value());
    r = co_await (*sc2)->Read(buf);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Str(std::span(buf).first(*r)), "again");
    w = co_await (*sc2)->Write(bytesOf("ok"));
    EXPECT_EQ(hexOf(bytesOf(sm2->All())), hexOf(v["zero_rtt_server_first_write"]));
  });
  (void)(*server)->Close();
}

// ---- record layer ----

std::shared_ptr<CommonConn> recordConn(net::ConnPtr c, std::span<const std::byte> united, bool peer) {
  // Builds a connection as if a handshake had just ended, by setting its key fields directly.
  // Every connection made from the same united key gets the same context, so what one writes
  // another can read. Pass peer as true for a connection that will read; the ones that only write
  // leave peerAEAD_ unset.
  auto cc = std::make_shared<CommonConn>(std::move(c), true);
  std::memcpy(cc->unitedKey_.data(), united.data(), kUnitedKeySize);
  static const std::array<std::byte, 16> ctx{};
  cc->aead_ = NewAEAD(ctx, united, true);
  if (peer) cc->peerAEAD_ = NewAEAD(ctx, united, true);
  return cc;
}

using Records = Fixture;
// Checks the record size limit on the writing side, then that a reader hands out one decrypted
// record in pieces, and last that the RawView interface exposes the same leftover plaintext.
TEST_F(Records, SplitAtMaximumAndServePartialReads) {
  std::array<std::byte, kUnitedKeySize> k{};
  run([&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<MemConn>(ex);
    auto w = recordConn(m, k, false);
    // 10000 bytes exceed the 8192 bytes of plaintext that one record carries, so they go out as
    // 8192 + 1808. Each part grows by a 16-byte tag, to 8208 and 1824, and gets a 5-byte header.
    std::vector<std::byte> big(10000, std::byte{7});
    CO_ASSERT_TRUE((co_await w->Write(big)).has_value());
    std::string all = m->All();
    CO_ASSERT_EQ(all.size(), 5u + 8208 + 5 + 1824);
    // The last two header bytes are the big-endian length including the tag: 0x2010 is 8208, and
    // 0x0720 in the second header is 1824.
    EXPECT_EQ(hexOf(bytesOf(all.substr(0, 5))), "1703032010");
    EXPECT_EQ(hexOf(bytesOf(all.substr(5 + 8208, 5))), "1703030720");
    m->writes.clear();
    CO_ASSERT_TRUE((co_await w->Write(std::span(big).first(1))).has_value());
    // One byte of data still costs a full record: 5 header + 1 data + 16 tag = 22.
    EXPECT_EQ(m->All().size(), 22u);

    // The reader: a 100-byte record read 10 bytes at a time comes from the kept plaintext.
    auto src = std::make_shared<MemConn>(ex);
    auto wr = recordConn(src, k, false);
    std::vector<std::byte> hundred(100);
    for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = std::byte(i);
    CO_ASSERT_TRUE((co_await wr->Write(hundred)).has_value());
    auto rm = std::make_shared<MemConn>(ex);
    rm->input = src->All();
    auto rd = recordConn(rm, k, true);
    std::vector<std::byte> got;
    for (int i = 0; i < 10; ++i) {
      std::array<std::byte, 10> b;
      auto r = co_await rd->Read(b);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 10u);
      got.insert(got.end(), b.begin(), b.end());
      if (i == 0) {
        // The first short read already took the whole record of 5 + 100 + 16 = 121 bytes off the
        // connection. The other nine reads therefore cannot come from there.
        EXPECT_TRUE(rm->input.empty());
      }
    }
    EXPECT_EQ(got, hundred);
    // Nothing is left: the next read meets the end of the stream.
    std::array<std::byte, 10> b;
    EXPECT_FALSE((co_await rd->Read(b)).has_value());

    // The Vision flow drains what a short read left behind, in place.
    auto rm2 = std::make_shared<MemConn>(ex);
    // The recorded bytes can be read again because rd2 is a new connection with its own fresh
    // peerAEAD_.
    rm2->input = src->All();
    auto rd2 = recordConn(rm2, k, true);
    CO_ASSERT_TRUE((co_await rd2->Read(b)).has_value());
    tls::RawView& view = *rd2;
    // 100 bytes decrypted less the 10 just read leaves 90. RawInput is empty because no
    // undecrypted bytes were read beyond the record.
    EXPECT_EQ(view.QueuedLen(tls::RawView::Queue::Input), 90u);
    EXPECT_EQ(view.QueuedLen(tls::RawView::Queue::RawInput), 0u);
    std::array<std::byte, 200> rest;
    // The buffer has room for 200, yet the call reports the 90 bytes that were there. They begin
    // at index 10 of the original data, and the queue is empty afterwards.
    EXPECT_EQ(view.TakeQueued(tls::RawView::Queue::Input, rest), 90u);
    EXPECT_TRUE(std::equal(hundred.begin() + 10, hundred.end(), rest.begin()));
    EXPECT_EQ(view.QueuedLen(tls::RawView::Queue::Input), 0u);
    EXPECT_EQ(view.RawConn(), rm2);
  });
}

// Tests both sides of each limit. Length 0x0010 is 16, a tag with no data, and is refused, while
// 17 passes; 0x4268 is 17000 and passes, while 17001 is refused. The last two cases have a good
// length but a wrong type byte or a wrong version.
TEST(RecordHeader, LengthBounds) {
  struct Case {
    std::array<uint8_t, 5> h;
    bool ok;
  } cases[] = {
      {{0x17, 3, 3, 0x00, 0x10}, false}, {{0x17, 3, 3, 0x00, 0x11}, true},  {{0x17, 3, 3, 0x42, 0x68}, true},
      {{0x17, 3, 3, 0x42, 0x69}, false}, {{0x16, 3, 3, 0x00, 0x20}, false}, {{0x17, 3, 1, 0x00, 0x20}, false},
  };
  for (const auto& c : cases) {
    auto r = DecodeHeader(std::as_bytes(std::span(c.h)));
    EXPECT_EQ(r.has_value(), c.ok) << int(c.h[3]) << " " << int(c.h[4]);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrInvalidHeader()));
    }
  }
  // The message prints the header bytes in decimal, so 0x17 shows up as 23.
  std::array<uint8_t, 5> h{0x17, 3, 3, 0, 16};
  EXPECT_EQ(DecodeHeader(std::as_bytes(std::span(h))).error().Message(), "invalid header: [23 3 3 0 16]");
}

// Two writers with the same key and the same data would send identical bytes. One of them writes
// through an XorConn, so any difference between the two outputs comes from the masking alone.
TEST_F(Records, XorConnMasksOnlyHeaders) {
  std::array<std::byte, kUnitedKeySize> k{};
  std::array<std::byte, 16> iv{};
  run([&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto plain = std::make_shared<MemConn>(ex);
    auto masked = std::make_shared<MemConn>(ex);
    auto a = recordConn(plain, k, false);
    auto b = recordConn(masked, k, false);
    b->SetConn(std::make_shared<XorConn>(masked, NewCTR(k, iv), nullptr, 3, 0));
    // Three bytes of prefix pass unchanged (as a handshake's bytes before the first record).
    a->preWrite_ = {std::byte{1}, std::byte{2}, std::byte{3}};
    // Both writers need the same prefix, or the offsets below would not line up. The XorConn was
    // told to skip 3 bytes to match its length.
    b->preWrite_ = a->preWrite_;
    std::vector<std::byte> data(9000, std::byte{0x55});
    CO_ASSERT_TRUE((co_await a->Write(data)).has_value());
    CO_ASSERT_TRUE((co_await b->Write(data)).has_value());
    std::string p = plain->All(), m = masked->All();
    CO_ASSERT_EQ(p.size(), m.size());
    // The second header starts after the prefix, the first header and the first record body: 3 + 5
    // + 8208 = 8216.
    size_t second = 3 + 5 + 8208;
    EXPECT_EQ(p.substr(0, 3), m.substr(0, 3));
    EXPECT_NE(p.substr(3, 5), m.substr(3, 5));
    EXPECT_EQ(p.substr(8, 8208), m.substr(8, 8208));
    EXPECT_NE(p.substr(second, 5), m.substr(second, 5));
    EXPECT_EQ(p.substr(second + 5), m.substr(second + 5));

    // The peer's XorConn restores the headers, read in small pieces.
    auto in = std::make_shared<MemConn>(ex);
    in->input = m;
    // With steps of 3 bytes a 5-byte header arrives in more than one read, so the unmasking has to
    // keep its position in the key stream between reads.
    in->readStep = 3;
    auto r = recordConn(in, k, true);
    r->SetConn(std::make_shared<XorConn>(in, nullptr, NewCTR(k, iv), 3, 0));
    std::array<std::byte, 3> pre;
    CO_ASSERT_TRUE((co_await in->Read(pre)).has_value());  // the prefix, past the XorConn's skip
    // The XorConn still counts the skipped prefix: start a fresh one past it.
    r->SetConn(std::make_shared<XorConn>(in, nullptr, NewCTR(k, iv), 0, 0));
    std::vector<std::byte> got;
    // One Read need not return everything, as the 9000 bytes lie in two records, 8192 + 808, and
    // the buffer holds 4096. The loop collects until the full size is there.
    while (got.size() < data.size()) {
      std::array<std::byte, 4096> buf;
      auto n = co_await r->Read(buf);
      CO_ASSERT_TRUE(n.has_value());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, data);
  });
}

// ---- padding ----

TEST(Padding, Grammar) {
  // The three cases with the "first padding length" message show what the first item needs: 100 as
  // its first number and both bounds at 35 or more. The others cover an item with too few numbers,
  // an empty number and one that is not a number.
  struct Case {
    const char* text;
    const char* err;  // null: accepted
  } cases[] = {
      {"", nullptr},
      {"100-35-35", nullptr},
      {"100-35-35.75-0-111.50-0-3333", nullptr},
      {"99-100-200", "first padding length must not be smaller than 35"},
      {"100-34-200", "first padding length must not be smaller than 35"},
      {"100-200-34", "first padding length must not be smaller than 35"},
      {"100-35", "invalid padding lenth/gap parameter: 100-35"},
      {"100--35", "invalid padding lenth/gap parameter: 100--35"},
      {"100-35-x", "invalid padding number: \"x\""},
      // Larger bounds of the length items (positions 0 and 2) add up: 65553 passes, 65554 fails.
      {"100-35-65000.0-0-99999.100-553-0", nullptr},
      {"100-35-65000.0-0-99999.100-554-0", "total padding length must not be larger than 65553"},
  };
  for (const auto& c : cases) {
    auto r = ParsePadding(c.text);
    if (!c.err) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  auto r = ParsePadding("100-35-35.75-0-111.50-0-3333");
  ASSERT_TRUE(r);
  // Items alternate between length and gap, starting with a length. Three items therefore give two
  // lengths and one gap.
  EXPECT_EQ(r->lens.size(), 2u);
  EXPECT_EQ(r->gaps.size(), 1u);
}

// An empty list of items selects the built-in ranges. Upper bounds are exclusive: the first length
// runs from 111 to 1110, the second stays below 3333 and the gap below 111.
TEST(Padding, DefaultDrawStaysInItsRanges) {
  bool sawSecond = false, sawGap = false;
  for (int i = 0; i < 2000; ++i) {
    auto d = CreatPadding({});
    ASSERT_EQ(d.lens.size(), 2u);
    ASSERT_EQ(d.gaps.size(), 1u);
    EXPECT_GE(d.lens[0], 111u);
    EXPECT_LT(d.lens[0], 1111u);
    EXPECT_LT(d.lens[1], 3333u);
    EXPECT_LT(d.gaps[0].count(), 111);
    EXPECT_EQ(d.total, d.lens[0] + d.lens[1]);
    // The second length and the gap may be zero in a single draw. These flags show that over 2000
    // draws each was above zero at least once, which the range checks alone would not notice.
    sawSecond |= d.lens[1] > 0;
    sawGap |= d.gaps[0].count() > 0;
  }
  EXPECT_TRUE(sawSecond);
  EXPECT_TRUE(sawGap);
  for (int i = 0; i < 1000; ++i) {
    auto v = RandBetween(600, 900);
    EXPECT_GE(v, 600);
    EXPECT_LT(v, 900);
  }
  // Equal bounds give that value, although the upper bound is otherwise exclusive. Settings such
  // as 100-100-100 rely on this.
  EXPECT_EQ(RandBetween(5, 5), 5);
}

// ---- values ----

TEST(Values, ClientAndServerGrammar) {
  // New keys are made on every run, so the expected messages can only match if key text is
  // replaced by <key>. The refused values thus check the redaction too.
  auto x = GenerateX25519Pair();
  auto m = GenerateMLKEM768Pair();
  struct Case {
    std::string value;
    size_t relays;  // 0: refused
    const char* err;
  } client[] = {
      {"mlkem768x25519plus.native.0rtt." + x.clientKey, 32, nullptr},
      {"mlkem768x25519plus.xorpub.1rtt." + m.clientKey, 1088, nullptr},
      {"mlkem768x25519plus.random.0rtt." + x.clientKey + ".100-50-60." + m.clientKey, 1152, nullptr},
      {"mlkem768x25519plus.native.0rtt", 0, "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519.native.0rtt." + x.clientKey, 0,
       "invaild vless encryption value: mlkem768x25519.native.0rtt.<key>"},
      {"mlkem768x25519plus.plain.0rtt." + x.clientKey, 0,
       "invaild vless encryption value: mlkem768x25519plus.plain.0rtt.<key>"},
      {"mlkem768x25519plus.native.2rtt." + x.clientKey, 0,
       "invaild vless encryption value: mlkem768x25519plus.native.2rtt.<key>"},
      {"mlkem768x25519plus.native.0rtt.!!!!!!!!!!!!!!!!!!!!", 0,
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt.<key>"},
      {"mlkem768x25519plus.native.0rtt." + x.serverKey + "AAAA", 0,
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt.<key>"},
      {"mlkem768x25519plus.native.0rtt.100-50-60", 0, "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.native.0rtt." + x.clientKey + ".10-50-60", 0,
       "failed to use encryption: first padding length must not be smaller than 35"},
  };
  // There are two kinds of refusal. A value that does not parse is quoted back in the message,
  // while one that parses but has no key, or has bad padding, reports "failed to use". The value
  // ending in 100-50-60 is of the second kind: that part is short, counts as padding and leaves no
  // key.
  for (const auto& c : client) {
    auto r = NewClient(c.value);
    if (c.relays) {
      ASSERT_TRUE(r && *r) << c.value;
      EXPECT_EQ((*r)->RelaysLength(), c.relays);
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // Encryption switched off is a success that holds a null instance, not an error. Callers
  // therefore have to test both the result and the pointer, as the checks above do with r && *r.
  EXPECT_TRUE(NewClient("none").has_value() && !*NewClient("none"));
  EXPECT_TRUE(NewClient("").has_value() && !*NewClient(""));

  // The io_context is never run here; the servers only need an executor to be built on.
  asio::io_context io;
  struct SCase {
    std::string value;
    const char* err;
  } server[] = {
      {"mlkem768x25519plus.native.600s." + x.serverKey, nullptr},
      {"mlkem768x25519plus.native.600-900." + m.serverKey, nullptr},
      {"mlkem768x25519plus.native.0." + x.serverKey, nullptr},
      {"mlkem768x25519plus.native.ten." + x.serverKey,
       "invaild vless decryption value: mlkem768x25519plus.native.ten.<key>"},
      {"mlkem768x25519plus.native.600-." + x.serverKey,
       "invaild vless decryption value: mlkem768x25519plus.native.600-.<key>"},
      {"mlkem768x25519plus.native.600." + x.clientKey + "A",
       "invaild vless decryption value: mlkem768x25519plus.native.600.<key>"},
      {"mlkem768x25519plus.native.600", "invaild vless decryption value: mlkem768x25519plus.native.600"},
      {"mlkem768x25519plus.native.600.100-50-60", "failed to use decryption: empty nfsSKeysBytes"},
  };
  for (const auto& c : server) {
    auto r = NewServer(c.value, io.get_executor());
    if (!c.err) {
      ASSERT_TRUE(r && *r) << c.value;
      (void)(*r)->Close();
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // The server's public bytes are what a client configures.
  auto s = NewServer("mlkem768x25519plus.native.0." + x.serverKey + "." + m.serverKey, io.get_executor());
  ASSERT_TRUE(s && *s);
  auto pubs = (*s)->PublicKeys();
  ASSERT_EQ(pubs.size(), 2u);
  // The public keys come back in the order in which the private keys were configured.
  EXPECT_EQ(b64(pubs[0]), x.clientKey);
  EXPECT_EQ(b64(pubs[1]), m.clientKey);
}

// ---- handshakes, client against server in process ----

struct Pair {
  ClientInstancePtr client;
  ServerInstancePtr server;
};

// Both strings start with a dot before every key, so they can be appended directly to the mode and
// lifetime part of a value.
struct Keys {
  std::string client, server;
};
Keys keySet(const std::string& kind) {
  std::vector<KeyPairText> ks;
  // Each letter adds one key pair: 'x' gives X25519 and any other letter ML-KEM-768. The order of
  // the letters is the order of the chain on both sides.
  for (char c : kind) ks.push_back(c == 'x' ? GenerateX25519Pair() : GenerateMLKEM768Pair());
  Keys out;
  for (auto& k : ks) {
    out.client += "." + k.clientKey;
    out.server += "." + k.serverKey;
  }
  return out;
}

class Handshakes : public Fixture {
 protected:
  Pair make(const std::string& mode, const std::string& rtt, const Keys& k, const std::string& life = "600-900") {
    auto c = NewClient("mlkem768x25519plus." + mode + "." + rtt + k.client);
    auto s = NewServer("mlkem768x25519plus." + mode + "." + life + k.server, io.get_executor());
    EXPECT_TRUE(c && *c && s && *s);
    // An empty Pair lets the caller stop with an assertion on p.client instead of reading a failed
    // result.
    if (!c || !s) return {};
    return {*c, *s};
  }

  // One connection: client and server handshakes over a pipe, then data both ways (the client
  // writes first, as the VLESS header goes out with the first write).
  Task<Result<void>> session(Pair& p, size_t size) {
    using namespace asio::experimental::awaitable_operators;
    // Loopback TCP: a refusing server's reply (or none) reaches the client as it would in use.
    auto [a, b] = co_await net::nettest::TcpPair();
    std::string data(size, '\0');
    // The pattern repeats every 256 bytes, since the cast keeps the low byte: i = 37 gives 259,
    // stored as 3. Lost or swapped pieces show up in the final comparison, unlike with constant
    // data.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    auto srv = p.server;
    auto cli = p.client;
    // Everything is passed by value because a coroutine frame keeps its parameters but not the
    // captures of a lambda.
    auto server = [](ServerInstancePtr srv, std::shared_ptr<net::TcpConn> b, size_t size) -> Task<Result<std::string>> {
      auto sc = co_await srv->Handshake(b);
      std::string got;
      // The first error is kept in r instead of returning at once, so every path still reaches the
      // CloseWrite below. Otherwise the client could wait for an end of stream that does not come.
      Result<void> r{};
      if (!sc) r = Fail(sc.error());
      // The buffer is smaller than a full record of 8192 bytes, so larger sessions also exercise
      // reads from kept plaintext.
      std::vector<std::byte> buf(3000);
      while (r && got.size() < size) {
        auto n = co_await (*sc)->Read(buf);
        if (!n) {
          r = Fail(n.error());
          break;
        }
        got += Str(std::span(buf).first(*n));
      }
      if (r) {
        auto w = co_await (*sc)->Write(bytesOf(got));
        if (!w) r = Fail(w.error());
      }
      // A refusing server ends its side; the client reads what was sent, then the end.
      (void)b->CloseWrite();
      if (!r) co_return Fail(r.error());
      co_return got;
    };
    auto client = [](ClientInstancePtr cli, std::shared_ptr<net::TcpConn> a,
                     std::string data) -> Task<Result<std::string>> {
      std::string echo;
      Result<void> r{};
      auto cc = co_await cli->Handshake(a);
      if (!cc) r = Fail(cc.error());
      if (r) {
        auto w = co_await (*cc)->Write(bytesOf(data));
        if (!w) r = Fail(w.error());
      }
      std::vector<std::byte> buf(5000);
      while (r && echo.size() < data.size()) {
        auto n = co_await (*cc)->Read(buf);
        if (!n) {
          r = Fail(n.error());
          break;
        }
        echo += Str(std::span(buf).first(*n));
      }
      (void)a->Close();
      if (!r) co_return Fail(r.error());
      co_return echo;
    };
    // The && operator waits for both coroutines. A handshake failure is returned as a value and
    // not thrown, so it does not cancel the other side.
    auto [got, echo] = co_await (server(srv, b, size) && client(cli, a, data));
    (void)b->Close();
    // The client's error goes first. When the server refuses, both sides fail, and the ticket
    // tests need to see what the client makes of it.
    if (!echo) co_return Fail(echo.error());
    if (!got) co_return Fail(got.error());
    if (*got != data || *echo != data) co_return Fail(Error::New("data differs"));
    co_return Result<void>{};
  }
};

// Runs 3 key sets x 3 modes x 2 settings, 18 combinations, with two connections each. The second
// connection goes through the ticket only with "0rtt"; with "1rtt" it is another full handshake.
TEST_F(Handshakes, EveryModeAndKeySetFullThenWithTicket) {
  for (std::string keys : {"x", "m", "xm"}) {
    auto k = keySet(keys);
    for (std::string mode : {"native", "xorpub", "random"}) {
      for (std::string rtt : {"1rtt", "0rtt"}) {
        SCOPED_TRACE(keys + " " + mode + " " + rtt);
        auto p = make(mode, rtt, k);
        ASSERT_TRUE(p.client);
        auto r = run([&]() { return session(p, 10000); });
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(p.client->HasUsableTicket(), rtt == "0rtt");
        r = run([&]() { return session(p, 20000); });
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        (void)p.server->Close();
      }
    }
  }
}

TEST_F(Handshakes, ChaChaClientIsServedWithChaCha) {
  auto p = make("random", "0rtt", keySet("xm"));
  // Only the client is switched. The server has to find out the cipher by itself, in the full
  // handshake and again in the one with a ticket.
  p.client->SetUseAES(false);
  EXPECT_TRUE(run([&]() { return session(p, 9000); }).has_value());
  EXPECT_TRUE(run([&]() { return session(p, 9000); }).has_value());
  (void)p.server->Close();
}

// With two keys the server names a hash mismatch. With a single key there is no such hash, and the
// wrong key shows only when the first sealed data fails to authenticate.
TEST_F(Handshakes, ClientWithOtherKeysIsRefused) {
  struct Case {
    std::string keys;
    const char* want;  // substring of the server's error
  } cases[] = {
      {"xm", "unexpected hash32: ["},
      {"mx", "unexpected hash32: ["},
      {"x", "cipher: message authentication failed"},
      {"m", "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Both sets have the same kinds of keys, so all lengths agree and the refusal comes from the
    // key values alone.
    auto good = keySet(c.keys), other = keySet(c.keys);
    auto client = NewClient("mlkem768x25519plus.native.1rtt" + other.client);
    auto server = NewServer("mlkem768x25519plus.native.600" + good.server, io.get_executor());
    ASSERT_TRUE(client && server);
    auto err = run([&]() -> Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = co_await net::nettest::TcpPair();
      auto cl = *client;
      // The client runs detached because only the server's result is of interest. The lambda holds
      // its own references to the client and the connection, which keeps both alive while it runs.
      asio::co_spawn(
          ex, [cl, a]() -> Task<> { (void)co_await cl->Handshake(a); }, asio::detached);
      auto r = co_await (*server)->Handshake(b);
      (void)a->Close();
      co_return r ? std::string("accepted") : r.error().Message();
    });
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    (void)(*server)->Close();
  }
}

TEST_F(Handshakes, TicketRules) {
  auto k = keySet("x");
  // A replayed 0-RTT message: the first copy passes, the second is refused.
  {
    auto p = make("native", "0rtt", k);
    ASSERT_TRUE(run([&]() { return session(p, 100); }).has_value());
    // Records a 0-RTT message without sending it to the server, so the first replay below is the
    // first time that the server sees it.
    auto captured = run([&]() -> Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto m = std::make_shared<MemConn>(ex);
      auto cc = co_await p.client->Handshake(m);
      // An empty string fails the size check that follows, so a failed handshake is not
      // overlooked.
      if (!cc) co_return "";
      (void)co_await (*cc)->Write(bytesOf("x"));
      co_return m->All();
    });
    EXPECT_EQ(captured.size(), 98u + 5 + 1 + 16);  // the 98-byte message, then one record
    for (int i = 0; i < 2; ++i) {
      auto r = run([&]() -> Task<Result<std::shared_ptr<CommonConn>>> {
        auto m = std::make_shared<MemConn>(co_await asio::this_coro::executor);
        m->input = captured;
        co_return co_await p.server->Handshake(m);
      });
      if (i == 0) {
        EXPECT_TRUE(r.has_value());
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrReplayDetected()));
      }
    }
    (void)p.server->Close();
  }
  // An unknown ticket (a server that lost its store): random bytes back, the client asks for a
  // new handshake and its next one is a full one.
  {
    auto p = make("random", "0rtt", k);
    ASSERT_TRUE(run([&]() { return session(p, 100); }).has_value());
    auto fresh = NewServer("mlkem768x25519plus.random.600-900" + k.server, io.get_executor());
    ASSERT_TRUE(fresh);
    // The same client now meets a server with the same keys but an empty ticket store, as after a
    // restart.
    Pair q{p.client, *fresh};
    auto r = run([&]() { return session(q, 100); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNewHandshakeNeeded())) << r.error().Message();
    // The failed attempt has to clear the ticket, or the next connection would send it again and
    // fail in the same way.
    EXPECT_FALSE(p.client->HasUsableTicket());
    EXPECT_TRUE(run([&]() { return session(q, 100); }).has_value());
    EXPECT_TRUE(p.client->HasUsableTicket());
    (void)p.server->Close();
    (void)q.server->Close();
  }
  // Lifetime 0: no ticket is issued or stored, and 0-RTT is refused outright.
  {
    auto p = make("native", "0rtt", k, "0");
    ASSERT_TRUE(run([&]() { return session(p, 100); }).has_value());
    EXPECT_FALSE(p.client->HasUsableTicket());
    EXPECT_EQ(p.server->TicketCount(), 0u);
    // A client cannot get a ticket from the server with lifetime 0, so it gets one from another
    // server with the same keys and then offers it to p.server.
    auto other = make("native", "0rtt", k);
    ASSERT_TRUE(run([&]() { return session(other, 100); }).has_value());
    Pair q{other.client, p.server};
    auto r = run([&]() { return session(q, 100); });
    ASSERT_FALSE(r.has_value());
    (void)other.server->Close();
  }
  // "1rtt" never keeps a ticket although the server issues one.
  {
    auto p = make("native", "1rtt", k);
    ASSERT_TRUE(run([&]() { return session(p, 100); }).has_value());
    EXPECT_FALSE(p.client->HasUsableTicket());
    EXPECT_EQ(p.server->TicketCount(), 1u);
    (void)p.server->Close();
  }
}

// Hands the client's bytes straight to the server to see the server's own error. A session would
// return the client's error first and hide it.
TEST_F(Handshakes, ZeroRTTNotAllowedWithoutLifetime) {
  auto k = keySet("x");
  auto p = make("native", "0rtt", k);
  ASSERT_TRUE(run([&]() { return session(p, 10); }).has_value());
  auto noTickets = NewServer("mlkem768x25519plus.native.0" + k.server, io.get_executor());
  ASSERT_TRUE(noTickets);
  auto r = run([&]() -> Task<Result<std::shared_ptr<CommonConn>>> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<MemConn>(ex);
    auto cc = co_await p.client->Handshake(m);
    if (!cc) co_return Fail(cc.error());
    (void)co_await (*cc)->Write(bytesOf("x"));
    auto sm = std::make_shared<MemConn>(ex);
    sm->input = m->All();
    co_return co_await (*noTickets)->Handshake(sm);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Err0RTTNotAllowed()));
  (void)p.server->Close();
}

TEST_F(Handshakes, ConsumedBytesAreRecordedUntilTheLengthRecord) {
  auto k = keySet("x");
  auto s = NewServer("mlkem768x25519plus.native.0" + k.server, io.get_executor());
  ASSERT_TRUE(s);
  // Bytes that fail the length record: everything read stays recorded for a fallback.
  std::string junk(16 + 32 + 18, 'j');
  std::vector<std::byte> consumed;
  auto r = run([&]() -> Task<Result<std::shared_ptr<CommonConn>>> {
    auto m = std::make_shared<MemConn>(co_await asio::this_coro::executor);
    m->input = junk;
    co_return co_await (*s)->Handshake(m, &consumed);
  });
  ASSERT_FALSE(r.has_value());
  // Nothing may be missing or reordered, since a fallback has to replay exactly what the client
  // sent.
  EXPECT_EQ(Str(consumed), junk);
}

}  // namespace
}  // namespace vantorel::vless::encryption
