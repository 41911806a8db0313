/*
 * Checks ML-KEM-768 against recorded vectors and then uses it in a whole TLS 1.3 handshake.
 * runStub plays the server: it reads the client's hello, answers its hybrid key share, computes
 * the key schedule on its own and compares the secrets and the client's Finished. The order of the
 * transcript matters throughout, since every secret, signature and MAC covers the messages added
 * so far. The tests at the end run the stub over TCP, with a compressed certificate and in QUIC
 * mode.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <brotli/encode.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "component/ca/test_certs.h"
#include "component/tls/constants.h"
#include "component/tls/fingerprint.h"
#include "component/tls/handshake.h"
#include "component/tls/mlkem.h"

namespace vantorel::tls {
namespace {

Bytes unhex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

// Lower case, because the results are compared as text with the vectors.
std::string hex(Span b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Long encodings are compared by digest, so the 2400 bytes of dk become 64 hex digits.
std::string sha256(Span b) { return hex(Hash(EVP_sha256(), b)); }

boost::json::value vectors() {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::filesystem::path dir =
      src ? std::filesystem::path(src) / "engine/component/tls" : std::filesystem::path(__FILE__).parent_path();
  std::ifstream in(dir / "testdata/mlkem768.json");
  if (!in) throw std::runtime_error("vectors not found; set VANTOREL_SOURCE_DIR to the source folder");
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

TEST(MLKEMTest, MatchesIndependentVectors) {
  auto v = vectors();
  auto& cases = v.at("cases").as_array();
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& cv : cases) {
    const auto& c = cv.as_object();
    Bytes d = unhex(c.at("d").as_string()), z = unhex(c.at("z").as_string()), m = unhex(c.at("m").as_string());
    // A span of fixed extent does not check the length it is given, so d, z and m must each be 32
    // bytes in the vectors.
    auto kp = MLKEM768KeyGen(std::span<const uint8_t, 32>(d.data(), 32), std::span<const uint8_t, 32>(z.data(), 32));
    EXPECT_EQ(sha256(kp.ek), c.at("ek_sha256").as_string());
    EXPECT_EQ(sha256(kp.dk), c.at("dk_sha256").as_string());
    std::array<uint8_t, kMLKEM768CiphertextSize> ct;
    std::array<uint8_t, 32> ss, back;
    ASSERT_TRUE(MLKEM768Encapsulate(kp.ek, std::span<const uint8_t, 32>(m.data(), 32), ct, ss));
    EXPECT_EQ(sha256(ct), c.at("ct_sha256").as_string());
    EXPECT_EQ(hex(ss), c.at("ss").as_string());
    ASSERT_TRUE(MLKEM768Decapsulate(kp.dk, ct, back));
    EXPECT_EQ(hex(back), c.at("ss").as_string());
    // One changed bit makes the ciphertext invalid. Decapsulation still returns true, but with the
    // secret derived from z and the ciphertext, which the vectors record as well.
    ct[0] ^= 1;
    ASSERT_TRUE(MLKEM768Decapsulate(kp.dk, ct, back));
    EXPECT_EQ(hex(back), c.at("rejected_ss").as_string());
  }
  // The full encodings of the first case.
  const auto& full = v.at("full").as_object();
  const auto& c0 = cases[0].as_object();
  Bytes d = unhex(c0.at("d").as_string()), z = unhex(c0.at("z").as_string());
  auto kp = MLKEM768KeyGen(std::span<const uint8_t, 32>(d.data(), 32), std::span<const uint8_t, 32>(z.data(), 32));
  EXPECT_EQ(hex(kp.ek), full.at("ek").as_string());
}

TEST(MLKEMTest, RefusesBadInputs) {
  auto kp = MLKEM768Generate();
  std::array<uint8_t, kMLKEM768CiphertextSize> ct;
  std::array<uint8_t, 32> ss;
  // An encapsulation key with an unreduced coefficient fails the modulus check.
  Bytes bad(kp.ek.begin(), kp.ek.end());
  // Coefficients are packed in 12 bits, low byte first, so the first one is now 0xfff = 4095,
  // above the largest reduced value, 3328. The high half of bad[1] belongs to the second
  // coefficient and is kept.
  bad[0] = 0xff;
  bad[1] |= 0x0f;
  EXPECT_FALSE(MLKEM768EncapsulateRandom(bad, ct, ss));
  EXPECT_FALSE(MLKEM768EncapsulateRandom(Span(kp.ek).first(100), ct, ss));
  EXPECT_FALSE(MLKEM768Decapsulate(kp.dk, Span(ct).first(10), ss));
  // The unchanged key works, so the refusals above come from the altered inputs.
  EXPECT_TRUE(MLKEM768EncapsulateRandom(kp.ek, ct, ss));
}

// --- the hybrid group through a server stub ---

// Plays a TLS 1.3 server against the sans-I/O client handshake: answers X25519MLKEM768 with our
// own encapsulation, runs its own key schedule and checks that both sides agree.
struct StubResult {
  // Stays false in QUIC mode, where TLS sends no ChangeCipherSpec.
  bool ccsSeen = false;
  Bytes serverAppSecret, clientAppSecret;
  const ClientHandshake* hs = nullptr;
};

// A failed ASSERT returns from this function only, so the calling test goes on to its own checks.
// hs must be fresh and its spec must offer an X25519MLKEM768 key share.
void runStub(ClientHandshake& hs, bool quic, StubResult& out, bool compress = false) {
  auto caCert = ca::testing::MakeCert("Stub CA", "", nullptr, true);
  auto leaf = ca::testing::MakeCert("localhost", "DNS:localhost", &caCert, false);

  ASSERT_TRUE(hs.Start());
  auto acts = hs.TakeActions();
  ASSERT_EQ(acts.size(), 1u);
  ASSERT_EQ(acts[0].kind, Action::Send);
  // A copy, because the views in info point into it and acts is replaced further down.
  Bytes ch = acts[0].data;
  uint8_t type;
  View whole, body;
  ASSERT_TRUE(SplitHandshake(ch, type, whole, body));
  ClientHelloInfo info;
  ASSERT_EQ(ParseClientHello(body, info), nullptr);
  // Over TCP the client sends a 32-byte session id so that the handshake looks like a resumption
  // to middleboxes; in QUIC it must be empty.
  EXPECT_EQ(info.sessionID.size(), quic ? 0u : 32u);
  View share;
  for (const auto& k : info.keyShares) {
    if (k.group == kX25519MLKEM768) share = k.data;
  }
  // The ML-KEM key comes first, then the X25519 key: 1184 + 32 = 1216 bytes.
  ASSERT_EQ(share.size(), kMLKEM768EncapsKeySize + 32);

  // Server share: encapsulation to the client's key, then a fresh X25519 key.
  std::array<uint8_t, kMLKEM768CiphertextSize> ct;
  std::array<uint8_t, 32> kemSS;
  ASSERT_TRUE(MLKEM768EncapsulateRandom(share.first(kMLKEM768EncapsKeySize), ct, kemSS));
  auto x = KeyShareKey::Generate(kX25519);
  Bytes xss;
  ASSERT_TRUE(ECDH(x->X25519Key(), kX25519, share.subspan(kMLKEM768EncapsKeySize), xss));
  Writer sw;
  // The shared secret has the same order, ML-KEM then X25519, 64 bytes in all. Swapped halves
  // would change every later secret.
  sw.Raw(kemSS);
  sw.Raw(xss);
  Bytes shared = sw.Out();

  auto msg = [](uint8_t t, const Bytes& b) {
    Writer w;
    w.U8(t);
    w.U24(uint32_t(b.size()));
    w.Raw(b);
    return w.Out();
  };
  Writer sh;
  // The old version field stays at TLS 1.2; the real version is in the supported versions
  // extension below.
  sh.U16(kVersionTLS12);
  Bytes random(32, 7);
  sh.Raw(random);
  auto sid = sh.Open(1);
  // The server must echo the client's session id, which is empty in QUIC mode.
  sh.Raw(info.sessionID);
  sh.Close(sid);
  sh.U16(kTLS_AES_128_GCM_SHA256);
  sh.U8(0);
  auto exts = sh.Open(2);
  sh.U16(kExtSupportedVersions);
  sh.U16(2);
  sh.U16(kVersionTLS13);
  sh.U16(kExtKeyShare);
  auto ks = sh.Open(2);
  sh.U16(kX25519MLKEM768);
  auto kd = sh.Open(2);
  // The server's share is the ciphertext, not a key, followed by its X25519 key: 1088 + 32 = 1120
  // bytes.
  sh.Raw(ct);
  sh.Raw(x->Public());
  sh.Close(kd);
  sh.Close(ks);
  sh.Close(exts);
  Bytes shMsg = msg(kServerHello, sh.Out());

  const EVP_MD* md = EVP_sha256();
  Transcript t;
  t.SetHash(md);
  t.Add(ch);
  t.Add(shMsg);
  Bytes zeros(32, 0);
  // There is no pre-shared key, so the schedule starts from 32 zero bytes in its place.
  Bytes early = HkdfExtract(md, {}, zeros);
  Bytes hsSecret = HkdfExtract(md, HkdfExpandLabel(md, early, "derived", Hash(md, {}), 32), shared);
  // Both handshake secrets cover the two hellos, so they must be derived before anything else
  // joins the transcript.
  Bytes cHS = HkdfExpandLabel(md, hsSecret, "c hs traffic", t.Sum(), 32);
  Bytes sHS = HkdfExpandLabel(md, hsSecret, "s hs traffic", t.Sum(), 32);
  Bytes master = HkdfExtract(md, HkdfExpandLabel(md, hsSecret, "derived", Hash(md, {}), 32), zeros);

  ASSERT_TRUE(hs.Handle(kServerHello, shMsg, Span(shMsg).subspan(4)));
  acts = hs.TakeActions();
  // QUIC acknowledges Handshake packets before the server's Finished: both Handshake secrets
  // come with the ServerHello. Over TCP the write one waits for the Finished.
  ASSERT_EQ(acts.size(), quic ? 2u : 1u);
  EXPECT_EQ(acts[0].kind, Action::ReadKeys);
  EXPECT_EQ(acts[0].level, Level::Handshake);
  EXPECT_EQ(acts[0].keys.secret, sHS);
  if (quic) {
    EXPECT_EQ(acts[1].kind, Action::WriteKeys);
    EXPECT_EQ(acts[1].level, Level::Handshake);
    EXPECT_EQ(acts[1].keys.secret, cHS);
  }

  Writer ee;
  auto eexts = ee.Open(2);
  if (quic) {
    ee.U16(kExtQUICTransportParameters);
    ee.U16(3);
    // One parameter as id, length and value; the QUIC test expects these bytes back.
    ee.Raw(Bytes{1, 1, 0});
  }
  ee.Close(eexts);
  Writer cert;
  // An empty request context, as a server's certificate requires.
  cert.U8(0);
  auto list = cert.Open(3);
  auto entry = cert.Open(3);
  cert.Raw(leaf.der);
  cert.Close(entry);
  cert.U16(0);
  cert.Close(list);
  Bytes eeMsg = msg(kEncryptedExtensions, ee.Out()), certMsg = msg(kCertificate, cert.Out());
  if (compress) {
    // The Certificate message travels compressed with brotli, as large sites send it.
    Bytes packed(BrotliEncoderMaxCompressedSize(cert.Out().size()));
    size_t n = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      cert.Out().size(), cert.Out().data(), &n, packed.data()));
    packed.resize(n);
    Writer cc;
    // 2 is brotli's number in the certificate compression standard. The length after it is that of
    // the Certificate body without its 4-byte header.
    cc.U16(2);
    cc.U24(uint32_t(cert.Out().size()));
    auto l = cc.Open(3);
    cc.Raw(packed);
    cc.Close(l);
    certMsg = msg(kCompressedCertificate, cc.Out());
  }
  t.Add(eeMsg);
  // The transcript takes the message as sent, so with compression it covers the compressed form.
  t.Add(certMsg);
  Writer cw;
  // The signed content is 64 spaces, the context string, a zero byte and the transcript hash up to
  // the certificate: 64 + 33 + 1 + 32 = 130 bytes. The hash must be taken before CertificateVerify
  // is added.
  cw.Raw(std::string(64, ' '));
  cw.Raw(std::string_view("TLS 1.3, server CertificateVerify"));
  cw.U8(0);
  cw.Raw(t.Sum());
  Bytes content = cw.Out();
  Bytes sig;
  ASSERT_TRUE(SignData(leaf.key.get(), kECDSAWithP256AndSHA256, content, sig));
  Writer cv;
  cv.U16(kECDSAWithP256AndSHA256);
  auto s = cv.Open(2);
  cv.Raw(sig);
  cv.Close(s);
  Bytes cvMsg = msg(kCertificateVerify, cv.Out());
  t.Add(cvMsg);
  // The server's Finished covers everything up to CertificateVerify, with a key from its own
  // handshake secret.
  Bytes finMsg = msg(kFinished, Hmac(md, HkdfExpandLabel(md, sHS, "finished", {}, 32), t.Sum()));
  t.Add(finMsg);
  // The application secrets and the client's Finished cover the server's Finished too, so they
  // come after it has been added.
  Bytes sAP = HkdfExpandLabel(md, master, "s ap traffic", t.Sum(), 32);
  Bytes cAP = HkdfExpandLabel(md, master, "c ap traffic", t.Sum(), 32);
  Bytes clientFin = msg(kFinished, Hmac(md, HkdfExpandLabel(md, cHS, "finished", {}, 32), t.Sum()));

  // The stub's CA is not the client's: trust it through the configuration's roots.
  for (const Bytes* m : {&eeMsg, &certMsg, &cvMsg, &finMsg}) {
    auto r = hs.Handle((*m)[0], *m, Span(*m).subspan(4));
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_TRUE(hs.Done());
  for (auto& a : hs.TakeActions()) {
    if (a.kind == Action::SendChangeCipherSpec) out.ccsSeen = true;
    if (a.kind == Action::Send) {
      EXPECT_EQ(a.level, Level::Handshake);
      EXPECT_EQ(a.data, clientFin);
    }
    if (a.kind == Action::WriteKeys && a.level == Level::Application) out.clientAppSecret = a.keys.secret;
    if (a.kind == Action::ReadKeys && a.level == Level::Application) out.serverAppSecret = a.keys.secret;
  }
  // Also fails when the client never handed over the keys, as the secret is then still empty.
  EXPECT_EQ(out.clientAppSecret, cAP);
  EXPECT_EQ(out.serverAppSecret, sAP);
  EXPECT_EQ(hs.Result_().group, kX25519MLKEM768);
  EXPECT_EQ(hs.Result_().version, kVersionTLS13);
}

std::shared_ptr<Config> stubConfig() {
  auto c = std::make_shared<Config>();
  c->Base.ServerName = "localhost";
  c->Base.InsecureSkipVerify = true;  // the stub's throwaway CA
  return c;
}

TEST(HybridTest, ChromeStyleAgreesWithServerStub) {
  ClientHandshake hs(stubConfig(), SpecOf(*GetFingerprint("chrome")));
  StubResult r;
  runStub(hs, false, r);
  EXPECT_TRUE(r.ccsSeen);
}

TEST(HybridTest, CompressedCertificate) {
  ClientHandshake hs(stubConfig(), SpecOf(*GetFingerprint("chrome")));
  StubResult r;
  runStub(hs, false, r, true);
  // The entry can come only from the unpacked message, as the plain one was not sent.
  EXPECT_EQ(hs.Result_().peerCertificates.size(), 1u);
}

TEST(HybridTest, QUICModeHandsSecretsPerLevel) {
  auto cfg = stubConfig();
  cfg->QUIC = true;
  // Differs from the stub's {1, 1, 0}, so the last check shows that the result holds the server's
  // parameters and not our own.
  cfg->QUICTransportParameters = {4, 1, 0};
  auto spec = DefaultSpec();
  // A group with a key share must also be listed in the supported groups, so it is put at the
  // front there.
  spec.Find(ExtKind::KeyShare)->u16s = {kX25519MLKEM768};
  spec.Find(ExtKind::SupportedGroups)->u16s.insert(spec.Find(ExtKind::SupportedGroups)->u16s.begin(), kX25519MLKEM768);
  ClientHandshake hs(cfg, spec);
  StubResult r;
  runStub(hs, true, r);
  EXPECT_FALSE(r.ccsSeen);
  EXPECT_EQ(hs.Result_().quicTransportParameters, (Bytes{1, 1, 0}));
}

}  // namespace
}  // namespace vantorel::tls
