// The MASQUE tunnel's packet work against byte vectors written by
// tests/fixtures/masque/gen_vectors.py, the URI check, and the HTTP/2 carrier over a pipe.

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/log/log.h"
#include "common/net/pipe.h"
#include "protocol/masque/client_h2.h"
#include "protocol/masque/packet.h"
#include "protocol/masque/tls.h"
#include "tests/support/net_util.h"
#include "transport/http3/capsule.h"

namespace vantorel::masque {
namespace {

using net::nettest::RunTask;

// Takes two digits at a time, so "0014" gives {0x00, 0x14}. An empty string gives an empty vector,
// and an odd last digit is left out. Testing i + 1 < size, not i < size - 1, keeps the unsigned
// size from wrapping when the string is empty.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

struct Vector {
  std::vector<uint8_t> in, out;
};
// Reads whitespace-separated triples of name, input and output. An input of "-" means no bytes,
// since >> cannot read an empty field. A file that does not open gives an empty map and no error
// here, so the tests that walk the map also check a count.
std::map<std::string, Vector> vectors() {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : "..") + "/tests/fixtures/masque/vectors.txt");
  std::map<std::string, Vector> m;
  std::string name, in, out;
  while (f >> name >> in >> out) m[name] = {in == "-" ? std::vector<uint8_t>{} : unhex(in), unhex(out)};
  return m;
}

// Debug lines logged while it lives.
struct LogLines {
  // Debug level is needed because dropped packets are reported through debug lines alone. The sink
  // holds this, so the object must stay in place while it is installed.
  LogLines() {
    log::SetLevel(log::LogLevel::Debug);
    log::SetOutput(
        [this](std::string_view l) {
          std::lock_guard g(mu);
          lines.emplace_back(l);
        },
        false);
  }
  // The body runs before the members are destroyed, so the sink is gone before the mutex and the
  // lines it uses. Level and output go back to fixed values, not to those found at construction,
  // so nesting two of these would end the outer one's capture.
  ~LogLines() {
    log::SetOutput(stderr);
    log::SetLevel(log::LogLevel::Info);
  }
  bool Has(std::string_view s) {
    std::lock_guard g(mu);
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(MasquePacket, CapsulesMatchTheVectors) {
  auto v = vectors();
  // Without this count a fixture file that was not found would leave the loop empty and the test
  // passing. Adding a vector means changing the number.
  ASSERT_EQ(v.size(), 10u);
  for (auto& [name, vec] : v) {
    SCOPED_TRACE(name);
    if (name.starts_with("too-big-")) continue;
    if (name == "route-advertisement") {
      EXPECT_EQ(FullRouteAdvertisement(), vec.out);
      continue;
    }
    // A copy, because PrepareProxiedPacket decrements the TTL or hop limit in place. The expected
    // bytes therefore hold the packet after the decrement, not the input as it stands.
    auto p = vec.in;
    ASSERT_TRUE(PrepareProxiedPacket(p));
    EXPECT_EQ(DatagramCapsule(p), vec.out);
  }
  // The lengths as the capsule heads spell them.
  EXPECT_EQ(v["capsule-ipv4-60"].out[0], 0x00);
  // 60 fits a one-byte varint (up to 63), so the head is type 0x00 and length 0x3c. The length
  // counts the packet alone, as no context ID precedes it.
  EXPECT_EQ(v["capsule-ipv4-60"].out[1], 0x3c);
  // 100 is past 63, so the length takes two bytes marked by 01 in the top bits: 0x4000 | 100 =
  // 0x4064.
  EXPECT_EQ((std::vector<uint8_t>(v["capsule-ipv4-100"].out.begin(), v["capsule-ipv4-100"].out.begin() + 3)),
            (std::vector<uint8_t>{0x00, 0x40, 0x64}));
}

TEST(MasquePacket, TooBigAnswersMatchTheVectors) {
  int n = 0;
  for (auto& [name, vec] : vectors()) {
    if (!name.starts_with("too-big-")) continue;
    SCOPED_TRACE(name);
    // too-big-ipvN-MTU[-odd]
    size_t mtu = std::stoul(name.substr(std::string("too-big-ipv4-").size()));
    // The MTU is cut out behind a prefix of 13 characters, the same length for ipv4 and ipv6, and
    // stoul stops at the dash of an "-odd" suffix.
    EXPECT_EQ(PacketTooBig(vec.in, mtu), vec.out);
    n++;
  }
  EXPECT_EQ(n, 4);
}

TEST(MasquePacket, TooBigIsNotAnsweredForWhatGetsNoError) {
  auto v4 = [](uint8_t proto, uint8_t icmpType) {
    std::vector<uint8_t> p(60, 0);
    p[0] = 0x45;
    p[8] = 64;
    p[9] = proto;
    for (int i : {12, 16}) p[i] = 10, p[i + 3] = uint8_t(i);
    p[20] = icmpType;
    return p;
  };
  // The same for IPv6: a 40-byte header and 40 bytes behind it, from 2000::2 to 2000::1. The
  // addresses differ so that the swap in the answer can be seen.
  auto v6 = [](uint8_t next, uint8_t icmpType) {
    std::vector<uint8_t> p(80, 0);
    p[0] = 0x60;
    p[6] = next;
    p[7] = 64;
    p[8] = 0x20, p[23] = 2;
    p[24] = 0x20, p[39] = 1;
    p[40] = icmpType;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    bool answered;
  };
  std::vector<Case> cases;
  cases.push_back({"v4 udp", v4(17, 0), true});
  cases.push_back({"v4 echo request", v4(1, 8), true});
  // Types 3 and 11 are themselves ICMP errors. Answering an error with an error could go on
  // without end, while an echo request is a query and may be answered.
  cases.push_back({"v4 unreachable", v4(1, 3), false});
  cases.push_back({"v4 time exceeded", v4(1, 11), false});
  auto frag = v4(17, 0);
  frag[7] = 1;  // offset 8
  cases.push_back({"v4 later fragment", frag, false});
  auto mc = v4(17, 0);
  mc[12] = 224;
  cases.push_back({"v4 multicast source", mc, false});
  auto zero = v4(17, 0);
  zero[12] = 0, zero[15] = 0;
  cases.push_back({"v4 unspecified source", zero, false});
  auto bcast = v4(17, 0);
  std::fill(bcast.begin() + 16, bcast.begin() + 20, 0xff);
  cases.push_back({"v4 broadcast destination", bcast, false});
  auto longHeader = v4(17, 0);
  // A header length of 15 words is 15 * 4 = 60 bytes, exactly the packet. Cut to 40 bytes below,
  // the same header runs past the end.
  longHeader[0] = 0x4f;  // 60 bytes of header: fits
  cases.push_back({"v4 options", longHeader, true});
  cases.push_back(
      {"v4 header past the packet", std::vector<uint8_t>(longHeader.begin(), longHeader.begin() + 40), false});
  cases.push_back({"v6 udp", v6(17, 0), true});
  cases.push_back({"v6 echo request", v6(58, 128), true});
  // ICMPv6 types below 128 are errors, so 2 gets no answer while 128, the echo request, does.
  cases.push_back({"v6 packet too big", v6(58, 2), false});
  auto mc6 = v6(17, 0);
  mc6[8] = 0xff;
  cases.push_back({"v6 multicast source", mc6, false});
  auto un6 = v6(17, 0);
  un6[8] = 0, un6[23] = 0;
  cases.push_back({"v6 unspecified source", un6, false});
  // Unlike the IPv4 broadcast above, this is answered: ICMPv6 makes an exception for Packet Too
  // Big so that path MTU discovery works for multicast.
  auto mcDst6 = v6(17, 0);
  mcDst6[24] = 0xff;
  cases.push_back({"v6 multicast destination", mcDst6, true});
  cases.push_back({"v6 short", std::vector<uint8_t>(30, 0x60), false});
  cases.push_back({"empty", {}, false});
  cases.push_back({"version 5", std::vector<uint8_t>(60, 0x50), false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The packets are shorter than 1000 bytes and answers are still expected: PacketTooBig does
    // not judge whether the packet fits, its caller has already found that out.
    auto a = PacketTooBig(c.p, 1000);
    EXPECT_EQ(!a.empty(), c.answered);
    if (a.empty()) continue;
    // From the destination back to the source, quoting the packet whole (it is short).
    bool is4 = (c.p[0] >> 4) == 4;
    // The answer's head is the IP header plus 8 bytes of ICMP: 20 + 8 = 28 or 40 + 8 = 48. The
    // destination address directly follows the source, at srcAt + addr.
    size_t head = is4 ? 28 : 48, addr = is4 ? 4 : 16, srcAt = is4 ? 12 : 8;
    // Fatal on a mismatch, because the comparisons below index into the answer by these sizes.
    ASSERT_EQ(a.size(), head + c.p.size());
    EXPECT_TRUE(std::equal(a.begin() + long(srcAt), a.begin() + long(srcAt + addr), c.p.begin() + long(srcAt + addr)));
    EXPECT_TRUE(
        std::equal(a.begin() + long(srcAt + addr), a.begin() + long(srcAt + 2 * addr), c.p.begin() + long(srcAt)));
    EXPECT_TRUE(std::equal(c.p.begin(), c.p.end(), a.begin() + long(head)));
  }
}

TEST(MasquePacket, ChecksBothWays) {
  auto v4 = [](size_t n, uint8_t ttl) {
    std::vector<uint8_t> p(n, 0);
    p[0] = 0x45;
    if (n > 8) p[8] = ttl;
    return p;
  };
  auto v6 = [](size_t n, uint8_t hop) {
    std::vector<uint8_t> p(n, 0);
    p[0] = 0x60;
    if (n > 7) p[7] = hop;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    std::string sendErr, recvErr;  // empty: accepted
  };
  std::vector<uint8_t> longHeader = v4(24, 64);
  longHeader[0] = 0x47;  // a 28-byte header in 24 bytes
  // The lengths sit one byte under the minimum headers of 20 and 40. A TTL of 1 would reach 0 when
  // decremented, so sending refuses it and 2 is the lowest that passes; receiving does not look at
  // the TTL.
  const Case cases[] = {
      {"ttl 1", v4(20, 1), "connect-ip: datagram TTL too small: 1", ""},
      {"ttl 0", v4(20, 0), "connect-ip: datagram TTL too small: 0", ""},
      {"19-byte ipv4", v4(19, 64), "connect-ip: IPv4 packet too short", "connect-ip: malformed datagram: too short"},
      {"header longer than the packet", longHeader, "connect-ip: IPv4 packet too short", ""},
      {"hop limit 1", v6(40, 1), "connect-ip: datagram Hop Limit too small: 1", ""},
      {"39-byte ipv6", v6(39, 64), "connect-ip: IPv6 packet too short", "connect-ip: malformed datagram: too short"},
      {"version 5", std::vector<uint8_t>(40, 0x50), "connect-ip: unknown IP versions: 5",
       "connect-ip: unknown IP versions: 5"},
      {"empty", {}, "connect-ip: unknown IP versions: 0", "connect-ip: empty packet"},
      {"ipv4", v4(20, 2), "", ""},
      {"ipv6", v6(40, 2), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.p;
    auto s = PrepareProxiedPacket(p);
    if (c.sendErr.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.sendErr);
      EXPECT_EQ(p, c.p);  // untouched
    }
    // Takes the original packet, not p, whose TTL the sending check may have lowered.
    auto r = CheckReceivedPacket(c.p);
    if (c.recvErr.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.recvErr);
    }
  }
}

TEST(MasqueURI, TemplatesAndAuthorities) {
  struct Case {
    const char* uri;
    std::string err;        // a prefix; empty: parses
    std::string authority;  // of the HTTP/2 CONNECT
  };
  // A missing port becomes 443 and an IPv6 host keeps its brackets. Well-formed template variables
  // are refused as flow forwarding, while unbalanced or empty braces are an invalid template.
  const Case cases[] = {
      {"https://cloudflareaccess.com", "", "cloudflareaccess.com:443"},
      {"https://masque.test:8443/ip", "", "masque.test:8443"},
      {"https://[2001:db8::1]/x", "", "[2001:db8::1]:443"},
      {"https://masque.test/.well-known/masque/ip/{target}/{ipproto}/", "connect-ip: IP flow forwarding not supported",
       ""},
      {"https://masque.test/{?x,y}", "connect-ip: IP flow forwarding not supported", ""},
      {"https://masque.test/{", "connect-ip: invalid URI template", ""},
      {"https://masque.test/}", "connect-ip: invalid URI template", ""},
      {"https://masque.test/{}", "connect-ip: invalid URI template", ""},
      {"https://bad host/", "connect-ip: failed to parse URI: ", ""},
      // Characters no URI holds, and URIs without an authority, never reach the URI parser.
      {"t8tpp:`", "connect-ip: failed to parse URI: invalid character", ""},
      {"hptsh:?", "connect-ip: failed to parse URI: no authority", ""},
      {"masque.test/ip", "connect-ip: failed to parse URI: no authority", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto u = ParseConnectURI(c.uri);
    if (c.err.empty()) {
      ASSERT_TRUE(u) << u.error().Message();
      EXPECT_EQ(AuthorityFromURL(*u), c.authority);
    } else {
      ASSERT_FALSE(u);
      EXPECT_TRUE(u.error().Message().starts_with(c.err)) << u.error().Message();
    }
  }
}

TEST(MasqueTLS, GeneratedCertificateAndKeyPin) {
  // Three keys: the client's own, the server's that gets pinned, and a stranger's.
  auto key = ca::AdoptPKey(EVP_EC_gen("P-256"));
  auto server = ca::AdoptPKey(EVP_EC_gen("P-256"));
  auto other = ca::AdoptPKey(EVP_EC_gen("P-256"));
  auto cert = GenerateCert(key.get());
  ASSERT_TRUE(cert);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert->get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert->get())), 0);
  // The certificate verifies with its own key, so it is self-signed.
  EXPECT_EQ(X509_verify(cert->get(), key.get()), 1);
  int days = -1, secs = -1;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert->get()), X509_get0_notAfter(cert->get())));
  // Days and seconds are added up because ASN1_TIME_diff splits the span: 24 hours come back as
  // one day and no seconds.
  EXPECT_EQ(days * 86400 + secs, 24 * 3600);

  auto leafOf = [](const ca::PKeyPtr& k) { return *GenerateCert(k.get()); };
  EXPECT_TRUE(CheckPinnedKey({leafOf(server)}, server.get()));
  auto foreign = CheckPinnedKey({leafOf(other)}, server.get());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(),
            "x509: no valid chains built: remote endpoint has a different public key than what we trust");
  auto ed = ca::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // A matching first certificate does not carry the list. The Ed25519 key and the foreign key each
  // add their own error, joined by a newline in list order.
  auto mixed = CheckPinnedKey({leafOf(server), leafOf(ed), leafOf(other)}, server.get());
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(),
            "x509: cannot verify signature: algorithm unimplemented\n"
            "x509: no valid chains built: remote endpoint has a different public key than what we trust");

  auto cfg = PrepareTlsConfig(key, server, "masque.test", false);
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Base.NextProtos, std::vector<std::string>{"h3"});
  // The usual chain check is off, so the pin in VerifyConnection is what tells the right server
  // from another. With the last argument true, further down, that hook is not set either.
  EXPECT_TRUE((*cfg)->Base.InsecureSkipVerify);
  ASSERT_TRUE((*cfg)->Base.VerifyConnection);
  EXPECT_FALSE((*cfg)->Base.VerifyConnection(ca::ConnectionState{"masque.test", {leafOf(other)}, "h3"}));
  auto pair = (*cfg)->Base.GetClientCertificate();
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ(X509_check_private_key((*pair)->Leaf.get(), (*pair)->PrivateKey.get()), 1);
  auto skip = PrepareTlsConfig(key, server, "masque.test", true);
  ASSERT_TRUE(skip);
  EXPECT_FALSE((*skip)->Base.VerifyConnection);
}

// The HTTP/2 carrier over a pipe: the far end plays the server's bodies.
TEST(MasqueH2, CapsulesOnTheBodies) {
  // Declared first and so destroyed last: lines logged while the pipe and the io_context go away
  // still find a live sink.
  LogLines logs;
  asio::io_context io;
  auto [client, server] = net::Pipe(io.get_executor(), io.get_executor());
  auto v = vectors();
  RunTask(io, [&, client = client, server = server]() -> Task<> {
    auto ip = NewH2IpConn(client);
    // Sent: a packet with TTL 1 is dropped and reported as sent; the next one goes out whole.
    std::vector<uint8_t> dying(20, 0);
    dying[0] = 0x45;
    dying[8] = 1;
    // Nothing reads the far end yet, so a packet that did go out would leave this await hanging.
    auto w1 = co_await ip->WritePacket(dying);
    CO_ASSERT_TRUE(w1);
    EXPECT_TRUE(w1->empty());
    EXPECT_TRUE(
        logs.Has("dropping proxied packet (20 bytes) that can't be proxied: connect-ip: datagram TTL too small: 1"));
    // The pipe is unbuffered: the write runs beside the server's reads.
    auto p = std::make_shared<std::vector<uint8_t>>(v["capsule-ipv4-100"].in);
    // The shared pointer keeps the buffer alive while the write is suspended, since WritePacket
    // takes a span and not a copy.
    asio::co_spawn(
        io, [ip, p]() -> Task<> { EXPECT_TRUE(co_await ip->WritePacket(*p)); }, asio::detached);
    std::vector<uint8_t> got(v["capsule-ipv4-100"].out.size());
    size_t have = 0;
    // A read may return part of the capsule, so the rest is read into what remains of the buffer.
    while (have < got.size()) {
      auto n = co_await server->Read(std::as_writable_bytes(std::span(got).subspan(have)));
      CO_ASSERT_TRUE(n);
      have += *n;
    }
    EXPECT_EQ(got, v["capsule-ipv4-100"].out);

    // Received: an ADDRESS_ASSIGN capsule (its value streamed past, longer than any packet), a
    // 19-byte IPv4 packet (dropped), then a good packet; then a DATAGRAM capsule above the bound.
    std::vector<uint8_t> wire;
    http3::AppendCapsule(wire, kCapsuleAddressAssign, std::vector<uint8_t>(200000, 7));
    std::vector<uint8_t> runt(19, 0);
    runt[0] = 0x45;
    http3::AppendCapsule(wire, http3::kCapsuleDatagram, runt);
    auto good = v["capsule-ipv6-80"].in;
    http3::AppendCapsule(wire, http3::kCapsuleDatagram, good);
    // Type 0x00, then a four-byte varint (top bits 10): 0x80010000 without those bits is 0x10000 =
    // 65536. No value follows, so the reader has to fail on the length alone.
    wire.insert(wire.end(), {0x00, 0x80, 0x01, 0x00, 0x00});  // 65536 bytes announced
    asio::co_spawn(
        io, [server = server, wire]() -> Task<> { co_await server->Write(std::as_bytes(std::span(wire))); },
        asio::detached);
    // One call passes over the first capsule and the runt and returns the good packet.
    auto r1 = co_await ip->ReadPacket();
    CO_ASSERT_TRUE(r1);
    // Copied out before the next ReadPacket, which ends the span's validity.
    EXPECT_EQ(std::vector<uint8_t>(r1->begin(), r1->end()), good);
    EXPECT_TRUE(logs.Has("dropping proxied packet: connect-ip: malformed datagram: too short"));
    auto r2 = co_await ip->ReadPacket();
    CO_ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().Message().find("too large"), std::string::npos) << r2.error().Message();
    // The failed receive closed the tunnel: both ways now report the closed error.
    auto r3 = co_await ip->ReadPacket();
    CO_ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().Is(net::ErrClosed()));
    // This packet passes the sending checks, so the error can come from the closed tunnel alone;
    // one that had to be dropped could be reported as sent.
    auto again = v["capsule-ipv4-60"].in;
    auto w3 = co_await ip->WritePacket(again);
    CO_ASSERT_FALSE(w3);
    EXPECT_TRUE(w3.error().Is(net::ErrClosed()));
    (void)server->Close();
  });
}

}  // namespace
}  // namespace vantorel::masque
