// The EncodedClientHelloInner: which extensions the client refers to in the outer hello, and the
// server's expansion with the errors that refuse a hostile inner hello.

#include "component/tls/ech_inner.h"

#include <gtest/gtest.h>

#include "component/tls/constants.h"

namespace vantorel::tls {
namespace {

Bytes echExt(uint16_t type, Bytes data) {
  Bytes b = {uint8_t(type >> 8), uint8_t(type), uint8_t(data.size() >> 8), uint8_t(data.size())};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A ClientHello body with the given session ID and extensions.
Bytes echHelloBody(const Bytes& sid, const std::vector<Bytes>& exts) {
  Writer w;
  w.U16(kVersionTLS12);
  for (int i = 0; i < 32; ++i) w.U8(uint8_t(i));
  auto s = w.Open(1);
  w.Raw(sid);
  w.Close(s);
  w.U16(2);
  w.U16(kTLS_AES_128_GCM_SHA256);
  w.U8(1);
  w.U8(0);
  auto e = w.Open(2);
  for (const auto& x : exts) w.Raw(x);
  w.Close(e);
  return std::move(w.Out());
}

Bytes echMessage(const Bytes& body) {
  Bytes m = {kClientHello, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes outerList(std::vector<uint16_t> types) {
  Bytes d = {uint8_t(types.size() * 2)};
  for (uint16_t t : types) {
    d.push_back(uint8_t(t >> 8));
    d.push_back(uint8_t(t));
  }
  return echExt(kExtECHOuterExtensions, d);
}

const Bytes kGroups = echExt(kExtSupportedGroups, {0, 2, 0, 29});
Bytes echShare() {
  Bytes d = {0, 36, 0, 29, 0, 32};
  d.resize(d.size() + 32, 7);
  return echExt(kExtKeyShare, d);
}
const Bytes kShare = echShare();
// Extensions the hello parser does not read, standing for ones that differ between the hellos.
constexpr uint16_t kExtA = 0x1111, kExtB = 0x2222, kExtBig = 0x3333;
const Bytes kSchemes = echExt(kExtSignatureAlgorithms, {0, 2, 4, 3});
const Bytes kMarker = echExt(kExtEncryptedClientHello, {1});
const Bytes kOuterECH = echExt(kExtEncryptedClientHello, Bytes(20, 0));
const Bytes kPadding = echExt(kExtPadding, Bytes(30, 0));

TEST(ECHInner, ClientRefersToTheLargestEqualRunAndServerExpandsIt) {
  Bytes outerSID(32, 9);
  Bytes outer = echMessage(echHelloBody(
      outerSID, {echExt(kExtA, {'p'}), kGroups, kShare, echExt(kExtB, {1}), kSchemes, kPadding, kOuterECH}));
  // B differs, so groups and share form one run and the schemes another, smaller one; the
  // padding is equal but never referred to (its outer length follows the payload's size).
  Bytes inner = echMessage(
      echHelloBody({}, {echExt(kExtA, {'i'}), kGroups, kShare, echExt(kExtB, {2}), kSchemes, kPadding, kMarker}));
  Bytes encoded = EncodeClientHelloInner(inner, outer);
  Bytes want = echHelloBody({}, {echExt(kExtA, {'i'}), outerList({kExtSupportedGroups, kExtKeyShare}),
                                 echExt(kExtB, {2}), kSchemes, kPadding, kMarker});
  EXPECT_EQ(encoded, want);

  ClientHelloInfo o;
  ASSERT_EQ(ParseClientHello(View(outer).subspan(4), o), nullptr);
  encoded.resize(encoded.size() + 13, 0);  // padding
  Bytes expanded;
  ASSERT_EQ(DecodeClientHelloInner(encoded, o, expanded), nullptr);
  // The inner hello as sent, with the outer hello's session ID.
  EXPECT_EQ(expanded, echMessage(echHelloBody(outerSID, {echExt(kExtA, {'i'}), kGroups, kShare, echExt(kExtB, {2}),
                                                         kSchemes, kPadding, kMarker})));

  // Nothing equal: nothing referred to.
  Bytes lone = echMessage(echHelloBody({}, {echExt(kExtA, {'i'}), kMarker}));
  EXPECT_EQ(EncodeClientHelloInner(lone, outer), echHelloBody({}, {echExt(kExtA, {'i'}), kMarker}));
}

TEST(ECHInner, ServerRefusesHostileEncodings) {
  Bytes outerBody = echHelloBody(Bytes(32, 9), {kGroups, kShare, kSchemes, kOuterECH});
  ClientHelloInfo o;
  ASSERT_EQ(ParseClientHello(outerBody, o), nullptr);
  Bytes big(40000, 1);
  Bytes bigOuterBody = echHelloBody({}, {echExt(kExtBig, big), kOuterECH});
  ClientHelloInfo bigOuter;
  ASSERT_EQ(ParseClientHello(bigOuterBody, bigOuter), nullptr);
  auto withPadding = [](Bytes b, Bytes pad) {
    b.insert(b.end(), pad.begin(), pad.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes plain;
    const ClientHelloInfo* outer;
    std::string err;
  } cases[] = {
      {"session ID", echHelloBody({1}, {kMarker}), &o, "inner hello carries a session ID"},
      {"non-zero padding", withPadding(echHelloBody({}, {kMarker}), {0, 0, 1}), &o,
       "malformed encrypted inner hello padding"},
      {"truncated", Bytes(20, 0), &o, "malformed encrypted inner hello"},
      {"two lists", echHelloBody({}, {outerList({kExtSupportedGroups}), kMarker, outerList({kExtKeyShare})}), &o,
       "inner hello repeats ech_outer_extensions"},
      {"names ECH", echHelloBody({}, {outerList({kExtSupportedGroups, kExtEncryptedClientHello})}), &o,
       "ech_outer_extensions names encrypted_client_hello"},
      {"missing", echHelloBody({}, {outerList({kExtB}), kMarker}), &o,
       "ech_outer_extensions names an extension the outer hello lacks (or out of its order)"},
      {"out of order", echHelloBody({}, {outerList({kExtKeyShare, kExtSupportedGroups}), kMarker}), &o,
       "ech_outer_extensions names an extension the outer hello lacks (or out of its order)"},
      {"used twice", echHelloBody({}, {outerList({kExtKeyShare, kExtKeyShare}), kMarker}), &o,
       "ech_outer_extensions names an extension the outer hello lacks (or out of its order)"},
      {"empty list", echHelloBody({}, {echExt(kExtECHOuterExtensions, {0}), kMarker}), &o,
       "malformed ech_outer_extensions"},
      {"odd list", echHelloBody({}, {echExt(kExtECHOuterExtensions, {3, 0, 10, 0}), kMarker}), &o,
       "malformed ech_outer_extensions"},
      {"grows past 64 KiB", echHelloBody({}, {echExt(0x1234, big), outerList({kExtBig}), kMarker}), &bigOuter,
       "encrypted inner hello too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes inner;
    ParseError e = DecodeClientHelloInner(c.plain, *c.outer, inner);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e), c.err);
  }
}

}  // namespace
}  // namespace vantorel::tls
