/*
 * Checks the sniffers that decide from a single buffer, TLS and HTTP, and the factory that builds
 * all three kinds. Inputs are generated ClientHellos or literal request heads, and each failure is
 * compared both by error identity and by message text. The distinction that matters most is
 * between input that is too short to judge and input that is certainly another protocol. The last
 * test covers port filters and dispatch by type.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "component/sniffer/errors.h"
#include "component/sniffer/http.h"
#include "component/sniffer/sniffer.h"
#include "component/sniffer/testdata/hello.h"
#include "component/sniffer/tls.h"

namespace vantorel::sniffer {
namespace {

using testing::BuildClientHello;
using testing::Bytes;
using testing::HelloSpec;
using testing::Record;

// Both overloads return views, so the argument must outlive the call that uses the result. A
// temporary is fine inside a single expression.
std::span<const std::byte> B(const Bytes& b) { return std::as_bytes(std::span(b)); }
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(SniffTLS, NeedsWholeRecordThenYieldsName) {
  // A 517-byte ClientHello, as browsers pad theirs.
  size_t bare = BuildClientHello({.sni = "www.example.org"}).size();
  // The padding is the difference to the bare size, which makes the message 517 bytes and the
  // record 5 + 517 = 522.
  Bytes hello = BuildClientHello({.sni = "www.example.org", .padding = 517 - bare});
  Bytes rec = Record(hello);
  ASSERT_EQ(rec.size(), 522u);

  // 300 bytes include the whole record header, so the sniffer can already work out the total it
  // needs.
  Bytes part(rec.begin(), rec.begin() + 300);
  auto r = SniffTLS(B(part));
  ASSERT_FALSE(r);
  EXPECT_EQ(NeedAtLeastLength(r.error()), 522u);
  // The error carrying a length still matches ErrNoClue, so code that only asks whether more data
  // is needed can treat both alike.
  EXPECT_TRUE(r.error().Is(ErrNoClue()));
  EXPECT_EQ(r.error().Message(), "not enough information for making a decision, need at least length: 522");

  auto ok = SniffTLS(B(rec));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "www.example.org");
  // Bytes after the first record are not looked at.
  rec.insert(rec.end(), {23, 3, 3, 0, 1, 0});
  EXPECT_EQ(SniffTLS(B(rec)).value_or(""), "www.example.org");
}

TEST(SniffTLS, Failures) {
  auto rec = [](HelloSpec s) { return Record(BuildClientHello(s)); };
  Bytes wrongType = rec({});
  // 23 is the application data record type; a ClientHello travels in type 22.
  wrongType[0] = 23;
  Bytes wrongVersion = rec({});
  wrongVersion[1] = 2;
  // The first byte is 1, the ClientHello type, so only the size of 41 is at fault.
  Bytes tooShortHello = Record(Bytes(41, 1));
  Bytes truncatedSni = rec({.sni = "abc"});
  // With no padding the server name is the last extension, and the tail is a two-byte length
  // followed by "abc". The fifth byte from the end is the high half of that length, which turns 3
  // into 0x0903 = 2307.
  truncatedSni[truncatedSni.size() - 5] = 9;  // SNI entry claims more than is there

  // Each row bends one detail of a valid record. Missing names and names of another type count as
  // not TLS, while lengths that contradict each other count as not a ClientHello. A session ID of
  // 33 bytes, one over the TLS limit, is reported as undecided.
  struct Case {
    const char* name;
    Bytes data;
    const Error& want;
  } cases[] = {
      {"four bytes", Bytes{22, 3, 1, 0}, ErrNoClue()},
      {"not a handshake record", wrongType, ErrNotTLS()},
      {"not version 3", wrongVersion, ErrNotTLS()},
      {"hello under 42 bytes", tooShortHello, ErrNoClue()},
      {"session id of 33 bytes", rec({.sessionIdLen = 33}), ErrNoClue()},
      {"odd cipher suites length", rec({.cipherSuitesLen = 3}), ErrNotClientHello()},
      {"no server name", rec({.withSni = false}), ErrNotTLS()},
      {"server name ending in a full stop", rec({.sni = "example.com."}), ErrNotClientHello()},
      {"extensions length too large", rec({.extsLenDelta = 1}), ErrNotClientHello()},
      {"extensions length too small", rec({.extsLenDelta = -1}), ErrNotClientHello()},
      {"only a non-host name entry", rec({.nameType = 1}), ErrNotTLS()},
      {"server name entry past its extension", truncatedSni, ErrNotClientHello()},
  };
  for (const auto& c : cases) {
    auto r = SniffTLS(B(c.data));
    // The streamed value is evaluated only if the assertion fails, which is exactly when r holds
    // one.
    ASSERT_FALSE(r) << c.name << " gave " << *r;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Message();
    // The text is compared too, since Is alone would also accept an error that wraps the wanted
    // one with other wording.
    EXPECT_EQ(r.error().Message(), c.want.Message()) << c.name;
  }
}

TEST(SniffTLS, EveryTruncationFailsCleanly) {
  Bytes hello = BuildClientHello({.sni = "a.example"});
  // Cut inside the message while the record header still claims the whole: every prefix must
  // fail without reading past its end (ASan watches the copies).
  for (size_t n = 0; n < hello.size(); ++n) {
    // Calls the message parser without a record layer, because SniffTLS would stop at the record
    // length and never reach the inner checks.
    Bytes cut(hello.begin(), hello.begin() + n);
    auto r = ReadClientHello(std::as_bytes(std::span(cut)));
    EXPECT_FALSE(r) << n;
  }
  // The uncut message must parse, otherwise the failures above would prove nothing.
  EXPECT_EQ(ReadClientHello(B(hello)).value_or(""), "a.example");
}

TEST(SniffHTTP, Hosts) {
  // An empty error marks a row that must succeed. Names come back in lower case without port or
  // surrounding blanks, and the lowering shows in error texts as well: A:B:C is reported as a:b:c.
  // A header line that starts with a space is not recognised as Host, and a bare line feed ends
  // the head while a line holding only a carriage return does not.
  struct Case {
    std::string_view data;
    std::string_view host;   // expected name, or
    std::string_view error;  // expected error text
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com", ""},
      {"post /x HTTP/1.1\r\nUser-Agent: t\r\nHOST:\texample.net \r\n\r\n", "example.net", ""},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: A:B:C\r\n\r\n", "", "address a:b:c: too many colons in address"},
      {"GET / HTTP/1.1\r\nHost: [x:80\r\n\r\n", "", "address [x:80: missing ']' in address"},
      {"GET / HTTP/1.1\r\n Host: example.com\r\n\r\n", "", "not enough information for making a decision"},
      {"GET / HTTP/1.1\nAccept: */*\n\nHost: late.example\n", "", "not enough information for making a decision"},
      // A line of only a carriage return is not the end of the head.
      {"GET / HTTP/1.1\r\n\r\nHost: cr.example\r\n", "cr.example", ""},
      {"GET / HTTP/1.1\nHost: lf.example", "lf.example", ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", "", "not enough information for making a decision"},
      {"GE", "", "not enough information for making a decision"},
      {"BREW", "", "not enough information for making a decision"},
      {"BREW / HTCPCP/1.0\r\nHost: pot.example\r\n", "", "not an HTTP method"},
      {"trace * HTTP/1.1\r\nHost: t.example\r\n", "t.example", ""},
  };
  for (const auto& c : cases) {
    auto r = SniffHTTP(B(c.data));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.data << ": " << r.error().Message();
      EXPECT_EQ(*r, c.host) << c.data;
    } else {
      ASSERT_FALSE(r) << c.data << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.error) << c.data;
    }
  }
  EXPECT_TRUE(SniffHTTP(B("GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n")).error().Is(ErrHostIsIP()));
  // "BREW" alone stays undecided, but once a blank and more text follow, it is refused as a
  // method.
  EXPECT_TRUE(SniffHTTP(B("BREW")).error().Is(ErrNoClue()));
  // A full method name is enough even before the blank after it has arrived.
  EXPECT_TRUE(BeginWithHTTPMethod(B("OPTIONS")));
  EXPECT_TRUE(BeginWithHTTPMethod(B("BREW / ")).error().Is(ErrNotHTTPMethod()));
}

TEST(NewSniffer, DefaultsAndPorts) {
  struct Case {
    Type type;
    std::string_view protocol;
    constant::NetWork network;
    uint16_t defaultPort;
  } cases[] = {
      {Type::TLS, "tls", constant::NetWork::TCP, 443},
      {Type::HTTP, "http1", constant::NetWork::TCP, 80},
      {Type::QUIC, "quic", constant::NetWork::UDP, 443},
  };
  for (const auto& c : cases) {
    // An empty configuration makes the factory fall back to the single default port of the
    // protocol.
    auto s = NewSniffer(c.type, {});
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Protocol(), c.protocol);
    EXPECT_EQ((*s)->SupportNetwork(), c.network);
    EXPECT_TRUE((*s)->SupportPort(c.defaultPort));
    EXPECT_FALSE((*s)->SupportPort(8443));

    // Configured ports replace the default instead of adding to it: 8443 falls in 8000-8999 and
    // 9443 is listed, but 443 or 80 is no longer accepted.
    auto custom = NewSniffer(c.type, {.Ports = *utils::NewUnsignedRanges<uint16_t>("8000-8999,9443")});
    ASSERT_TRUE(custom);
    EXPECT_TRUE((*custom)->SupportPort(8443));
    EXPECT_TRUE((*custom)->SupportPort(9443));
    EXPECT_FALSE((*custom)->SupportPort(c.defaultPort));
  }
  auto tls = NewSniffer(Type::TLS, {});
  // Parsing through the returned interface shows that each type is wired to its own parser, not
  // just labelled correctly.
  EXPECT_EQ((*tls)->SniffData(B(Record(BuildClientHello()))).value_or(""), "example.com");
  auto http = NewSniffer(Type::HTTP, {});
  EXPECT_EQ((*http)->SniffData(B("HEAD / HTTP/1.0\r\nHost: h.example\r\n\r\n")).value_or(""), "h.example");

  // 7 matches no enumerator, so the factory has to report an error and not hand out a null
  // sniffer.
  auto bad = NewSniffer(Type(7), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedSniffer()));
  EXPECT_EQ(bad.error().Message(), "unsupported sniffer");
  BaseSniffer base({}, constant::NetWork::ALLNet);
  EXPECT_EQ(base.Protocol(), "unknown");
  EXPECT_TRUE(base.SupportPort(1));  // an empty list takes every port
  EXPECT_FALSE(base.SniffData(B("GET")));
}

}  // namespace
}  // namespace vantorel::sniffer
