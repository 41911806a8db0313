// tls-crypt, the control packet codec, key method 2 with its PRF, the data channel and the push
// reply, against bytes computed apart from this code (tests/fixtures/openvpn/gen_vectors.py).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "protocol/openvpn/data.h"
#include "protocol/openvpn/keys.h"
#include "protocol/openvpn/packet.h"
#include "protocol/openvpn/push.h"
#include "protocol/openvpn/tlscrypt.h"
#include "tests/fixtures/openvpn/vectors.h"

namespace vantorel::openvpn {
namespace {

namespace v = vectors;
using Bytes = std::vector<uint8_t>;

// Takes the first 8 bytes with no length check, so the caller must pass at least that many.
SessionID sid(const Bytes& b) {
  SessionID s;
  std::copy_n(b.begin(), 8, s.begin());
  return s;
}

// The client's output is pinned to fixed bytes, then opened by the server. Two instances built
// from one key with opposite `client` flags are needed, because each encrypts with the keys the
// other decrypts with.
TEST(OpenVPNTLSCrypt, WrapMatchesVectorAndUnwrapChecksEveryBit) {
  auto client = TLSCrypt::New(v::kStaticKey, true);
  auto server = TLSCrypt::New(v::kStaticKey, false);
  ASSERT_TRUE(client && server);
  // The head byte and the 8-byte session id make the 9-byte header that Wrap expects.
  Bytes header = {0x38};
  header.insert(header.end(), v::kClientSession.begin(), v::kClientSession.end());
  // As a control body this reads as an ack count of 0 followed by a four-byte message id of 0.
  Bytes body = {0, 0, 0, 0, 0};
  auto w = client->Wrap(header, 1, 0x5F000000, body);
  EXPECT_EQ(w, v::kTLSCryptPacket);

  auto u = server->Unwrap(w);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(Bytes(u->header.begin(), u->header.end()), header);
  EXPECT_EQ(u->packetID, 1u);
  EXPECT_EQ(u->time, 0x5F000000u);
  EXPECT_EQ(u->body, body);
  // The reverse direction, and an empty body (49 bytes).
  auto back = server->Wrap(header, 7, 9, {});
  // Header 9, packet id 4, time 4 and tag 32 add up to 49, the smallest packet there can be.
  ASSERT_EQ(back.size(), 49u);
  auto ub = client->Unwrap(back);
  ASSERT_TRUE(ub);
  EXPECT_TRUE(ub->body.empty());
  // One byte under that minimum, so the length is refused before any tag is compared.
  EXPECT_EQ(client->Unwrap(Bytes(48)).error().Message(), "tls-crypt packet too short");
  // Own packets do not unwrap with the own direction's keys.
  EXPECT_FALSE(client->Unwrap(w));
  // The lowest and highest bit of each byte is flipped in a fresh copy. The walk starts at index
  // 0, so it proves that the clear header, packet id and time are under the tag as well as the
  // body, and that damage to the tag itself gives the same error.
  for (size_t i = 0; i < w.size(); i++) {
    for (int bit : {0, 7}) {
      Bytes bad = w;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      auto r = server->Unwrap(bad);
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().Message(), "tls-crypt authentication failed");
    }
  }
  // The 2048-bit key is 256 bytes and must have exactly that length; here it is one byte short.
  EXPECT_EQ(TLSCrypt::New(Bytes(255), true).error().Message(), "invalid tls-crypt static key length 255, expected 256");
}

TEST(OpenVPNControlPacket, EncodeAndDecode) {
  ControlPacket p;
  p.Op = Opcode::ControlV1;
  p.LocalSession = sid(v::kClientSession);
  p.AckIDs = {1, 2};
  p.AckRemoteSession = sid(v::kServerSession);
  p.MessageID = 3;
  p.Payload = {'a', 'b', 'c'};
  auto e = p.Encode(nullptr, 0, 0);
  ASSERT_TRUE(e);
  // Opcode 1, session 8, ack count 1, two ack ids 8, remote session 8, message id 4 and payload 3
  // make 33.
  ASSERT_EQ(e->size(), 33u);
  // The opcode sits in the upper five bits and the key id in the lower three: opcode 4 with key id
  // 0 is 4 << 3 = 0x20.
  EXPECT_EQ((*e)[0], 0x20);
  EXPECT_EQ((*e)[9], 2);
  auto d = DecodeControlPacket(nullptr, *e);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->AckIDs, p.AckIDs);
  EXPECT_EQ(d->AckRemoteSession, p.AckRemoteSession);
  EXPECT_EQ(d->MessageID, 3u);
  EXPECT_EQ(d->Payload, p.Payload);

  // Through tls-crypt, both directions of one key.
  auto c = TLSCrypt::New(v::kStaticKey, true);
  // The receiver has to be built as the other side; a second client instance could not open what
  // the first one wrapped.
  auto s = TLSCrypt::New(v::kStaticKey, false);
  auto wrapped = p.Encode(&*c, 5, 6);
  ASSERT_TRUE(wrapped);
  auto dw = DecodeControlPacket(&*s, *wrapped);
  ASSERT_TRUE(dw) << dw.error().Message();
  EXPECT_EQ(dw->Payload, p.Payload);

  ControlPacket ack;
  ack.Op = Opcode::AckV1;
  auto ae = ack.Encode(nullptr, 0, 0);
  ASSERT_TRUE(ae);
  // Opcode, session and a zero ack count. With nothing to acknowledge the remote session is left
  // out, and an ack carries no message id.
  EXPECT_EQ(ae->size(), 10u);
  // Turns the empty ack into one that acknowledges id 1: the count at offset 9 becomes 1, then
  // come the four-byte id, the 8-byte remote session (1 to 8) and a final 9 that belongs to no
  // field.
  Bytes trailing = *ae;
  trailing[9] = 1;
  trailing.insert(trailing.end(), {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9});

  // Each input stops inside a different field, so each length check is reached in turn. For
  // example, a count of 2 needs 8 bytes of ids but finds 4, and a count of 1 with its id present
  // still needs 8 bytes of session but finds one.
  struct Case {
    Bytes in;
    std::string err;
  } cases[] = {
      {Bytes(9, 0x20), "control packet too short"},
      {Bytes(12, 0x30), "opcode P_DATA_V1 is not a control opcode"},
      {trailing, "ack packet has trailing payload"},
      {{0x20, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0, 0, 1}, "control ack array truncated"},
      {{0x20, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0, 1, 9}, "control ack remote session truncated"},
      {{0x20, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0}, "control message id truncated"},
  };
  for (const auto& cs : cases) {
    auto r = DecodeControlPacket(nullptr, cs.in);
    ASSERT_FALSE(r) << cs.err;
    EXPECT_EQ(r.error().Message(), cs.err);
  }
  // The ack count is a single byte on the wire, so 255 ids are the most it can express.
  ControlPacket many;
  many.AckIDs.resize(256);
  EXPECT_EQ(many.EncodePlain().error().Message(), "too many ack ids: 256");
  many.Op = Opcode::DataV2;
  // The 256 ids are still in place, so this also shows that the opcode is checked before the ack
  // count.
  EXPECT_EQ(many.EncodePlain().error().Message(), "opcode P_DATA_V2 is not a control opcode");
  EXPECT_EQ(String(static_cast<Opcode>(12)), "P_UNKNOWN");
  // With the key id bits at zero, the accepted heads are opcodes 7, 5, 4, 8, 10 and 11. The data
  // opcodes 6 (0x30) and 9 (0x48) lie between them, so one range comparison could not tell the two
  // groups apart.
  for (int h : {0x38, 0x28, 0x20, 0x40, 0x50, 0x58}) EXPECT_TRUE(IsControlHead(static_cast<uint8_t>(h))) << h;
  for (int h : {0x48, 0x30, 0x00, 0xF8, 0x60}) EXPECT_FALSE(IsControlHead(static_cast<uint8_t>(h))) << h;
}

TEST(OpenVPNKeyMethod2, RecordsAndOptions) {
  KeyMethod2Record empty;
  EXPECT_EQ(empty.MarshalClient().size(), 125u);
  auto opts = InstallScriptOptionsString("udp", "AES-128-GCM", "SHA256");
  EXPECT_EQ(opts,
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-128-GCM,auth SHA256,keysize 128,"
            "key-method 2,tls-client");
  EXPECT_EQ(opts.size(), 121u);
  Bytes enc;
  appendOpenVPNString(enc, opts);
  // The big-endian length prefix counts the terminating NUL: 121 characters give 122.
  EXPECT_EQ(enc[0] << 8 | enc[1], 122);
  EXPECT_EQ(enc.back(), 0);
  EXPECT_NE(InstallScriptOptionsString("tcp", "AES-192-GCM", "SHA1")
                .find("proto TCPv4_CLIENT,cipher AES-192-GCM,auth "
                      "SHA1,keysize 192,"),
            std::string::npos);

  // 69 bytes is the fixed part of a server record: four zero bytes, the method byte and two
  // 32-byte randoms. The method 0x12 is accepted further down, so the 0x10 bit does not count
  // towards the method number.
  Bytes server(69, 0);
  server[4] = 0x12;
  EXPECT_EQ(ParseServerKeyMethod2Record(Bytes(68)).error().Message(), "key method 2 packet too short");
  // An options length that runs past the end: more bytes are needed.
  Bytes cut = server;
  // The prefix announces 10 bytes and only one follows.
  cut.insert(cut.end(), {0, 10, 'V'});
  auto r = ParseServerKeyMethod2Record(cut);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStringTruncated()));
  Bytes full = server;
  appendOpenVPNString(full, "V4,x");
  auto ok = ParseServerKeyMethod2Record(full);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The NUL written by appendOpenVPNString is removed again on the way in.
  EXPECT_EQ(ok->Options, "V4,x");
  // This record has no options string at all, yet the method error is the one reported, so the
  // method is checked before the string is read.
  server[4] = 0x01;
  EXPECT_EQ(ParseServerKeyMethod2Record(server).error().Message(), "unsupported key method 1");
  // Back to a valid method, so that the nonzero prefix byte is the only thing wrong.
  server[4] = 2;
  server[1] = 1;
  EXPECT_EQ(ParseServerKeyMethod2Record(server).error().Message(), "invalid key method 2 prefix");
  Bytes two = {0, 5, 'a', 'b', 'c', 0, 0};
  auto s = readOpenVPNString(two, 0);
  ASSERT_TRUE(s);
  // Just one trailing NUL is dropped: the five bytes "abc", NUL, NUL become four. The explicit
  // length keeps the remaining NUL in the expected string.
  EXPECT_EQ(s->first, std::string("abc\0", 4));
}

TEST(OpenVPNKeyMethod2, PRFAndKeySplit) {
  KeySource2 src;
  std::copy(v::kPreMaster.begin(), v::kPreMaster.end(), src.Client.PreMaster.begin());
  std::copy(v::kClientRandom1.begin(), v::kClientRandom1.end(), src.Client.Random1.begin());
  std::copy(v::kClientRandom2.begin(), v::kClientRandom2.end(), src.Client.Random2.begin());
  std::copy(v::kServerRandom1.begin(), v::kServerRandom1.end(), src.Server.Random1.begin());
  std::copy(v::kServerRandom2.begin(), v::kServerRandom2.end(), src.Server.Random2.begin());
  // The block is cut into 64-byte slots: send cipher, send HMAC, receive cipher, receive HMAC. A
  // cipher key is the first 16 or 32 bytes of its slot, while HMAC keys take the whole slot
  // whatever the cipher.
  for (int len : {16, 32}) {
    auto k = DeriveClientKeyMaterial(len, src, sid(v::kClientSession), sid(v::kServerSession));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->SendCipherKey, Bytes(v::kKeyBlock.begin(), v::kKeyBlock.begin() + len));
    EXPECT_EQ(k->SendHMACKey, Bytes(v::kKeyBlock.begin() + 64, v::kKeyBlock.begin() + 128));
    EXPECT_EQ(k->RecvCipherKey, Bytes(v::kKeyBlock.begin() + 128, v::kKeyBlock.begin() + 128 + len));
    EXPECT_EQ(k->RecvHMACKey, Bytes(v::kKeyBlock.begin() + 192, v::kKeyBlock.end()));
  }
  EXPECT_EQ(DeriveClientKeyMaterial(20, src, {}, {}).error().Message(), "unsupported data cipher key length 20");
  // An odd secret: both halves share its middle byte.
  Bytes secret(47);
  // With 47 bytes each half is 24 long, so both contain index 23. An even split would give
  // different output.
  for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<uint8_t>(3 + i);
  const std::span<const uint8_t> seeds[] = {std::span(reinterpret_cast<const uint8_t*>("seed"), 4)};
  // 40 bytes is two whole SHA1 blocks but two and a half MD5 blocks, so cutting off a partial last
  // block is covered too.
  EXPECT_EQ(openvpnPRF(secret, "label", seeds, 40), v::kPRF47);
}

// Builds the keys for either end from the same block. The server's set is the client's with send
// and receive swapped, which lets one end decrypt what the other encrypts. `len` must not exceed
// the 64-byte slot.
KeyMaterial keysFromBlock(int len, bool serverSide) {
  const auto& b = v::kKeyBlock;
  KeyMaterial k;
  size_t n = static_cast<size_t>(len);
  Bytes s1(b.begin(), b.begin() + n), h1(b.begin() + 64, b.begin() + 128);
  Bytes s2(b.begin() + 128, b.begin() + 128 + n), h2(b.begin() + 192, b.end());
  k.SendCipherKey = serverSide ? s2 : s1;
  k.SendHMACKey = serverSide ? h2 : h1;
  k.RecvCipherKey = serverSide ? s1 : s2;
  k.RecvHMACKey = serverSide ? h1 : h2;
  return k;
}

TEST(OpenVPNDataChannel, PacketsMatchVectors) {
  struct Case {
    const char* cipher;
    const char* auth;
    int keyLen;
    uint32_t peer;
    const Bytes* want;
  } cases[] = {
      {"AES-128-GCM", "SHA256", 16, 5, &v::kGCMPacket},
      {"CHACHA20-POLY1305", "SHA256", 32, 5, &v::kChachaPacket},
      {"AES-256-CBC", "SHA256", 32, kNoPeerID, &v::kCBCPacket},
  };
  for (const auto& c : cases) {
    auto tx = DataChannel::New(keysFromBlock(c.keyLen, false), c.cipher, c.auth, c.peer);
    auto rx = DataChannel::New(keysFromBlock(c.keyLen, true), c.cipher, c.auth, c.peer);
    ASSERT_TRUE(tx && rx) << c.cipher;
    (*tx)->SetIVSource([](std::span<uint8_t> iv) { std::copy_n(v::kCBCIV.begin(), 16, iv.begin()); });
    // The IV source set above makes the CBC packet repeatable; with a fresh IV for each packet it
    // could not equal a stored vector.
    auto e = (*tx)->Encrypt(v::kIP);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(*e, *c.want) << c.cipher;
    auto d = (*rx)->Decrypt(*e);
    ASSERT_TRUE(d) << c.cipher << ": " << d.error().Message();
    EXPECT_EQ(*d, v::kIP);
    // The first packet of a new channel has id 1, and a successful Decrypt records it, so the same
    // bytes are refused the second time.
    auto again = (*rx)->Decrypt(*e);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "openvpn replayed data packet id 1");
  }
}

TEST(OpenVPNDataChannel, EveryCipherRoundTripsAndRefusesDamage) {
  for (const char* cipher : {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-POLY1305", "AES-128-CBC",
                             "AES-192-CBC", "AES-256-CBC"}) {
    for (const char* auth : {"SHA1", "SHA512", "MD5"}) {
      int len = CipherKeyLength(cipher);
      auto tx = DataChannel::New(keysFromBlock(len, false), cipher, auth, kNoPeerID);
      auto rx = DataChannel::New(keysFromBlock(len, true), cipher, auth, kNoPeerID);
      ASSERT_TRUE(tx && rx) << cipher;
      // In CBC mode the 4-byte packet id is encrypted with the payload. Sizes 12 and 1500 then
      // fill whole blocks (16 and 1504 bytes) and need a full extra block of padding, while size 1
      // needs 11 bytes.
      for (size_t size : {size_t(1), size_t(12), size_t(1500)}) {
        Bytes ip(size, 0x45);
        auto e = (*tx)->Encrypt(ip);
        ASSERT_TRUE(e);
        Bytes bad = *e;
        bad.back() ^= 1;
        EXPECT_FALSE((*rx)->Decrypt(bad)) << cipher;
        // The refused forgery left the window alone: the genuine packet still passes.
        auto d = (*rx)->Decrypt(*e);
        ASSERT_TRUE(d) << cipher << " " << auth << ": " << d.error().Message();
        EXPECT_EQ(*d, ip);
      }
    }
  }
  auto tx = DataChannel::New(keysFromBlock(16, false), "AES-128-GCM", "SHA256", 5);
  ASSERT_TRUE(tx);
  // A P_DATA_V2 head is 4 bytes, the opcode and a 24-bit peer id, so 3 bytes are not enough. The
  // 24-byte packet has room for head, packet id and a 16-byte tag but for no ciphertext.
  struct Case {
    Bytes in;
    std::string err;
  } cases[] = {
      {{}, "empty openvpn data packet"},
      {{0x48, 0, 0}, "openvpn P_DATA_V2 packet missing peer id"},
      {{0x20, 0, 0, 0, 0}, "not an openvpn data packet: P_CONTROL_V1"},
      {Bytes(24, 0x48), "openvpn data packet too short"},
  };
  for (const auto& c : cases) EXPECT_EQ((*tx)->Decrypt(c.in).error().Message(), c.err);
  // The send counter ends the session before it could wrap.
  (*tx)->SetSendPacketID(kMaxSendPacketID - 1);
  // From one below the limit a single packet still goes out; the next is an error, since a
  // repeated packet id under GCM would repeat a nonce.
  EXPECT_TRUE((*tx)->Encrypt(v::kIP));
  EXPECT_TRUE((*tx)->Encrypt(v::kIP).error().Is(ErrPacketIDExhausted()));
}

// A CBC packet with a valid HMAC around a plaintext whose last byte is `last`.
Bytes cbcPacket(const KeyMaterial& k, uint8_t last) {
  Bytes pt(32, 0);
  pt[3] = 1;  // packet id 1
  pt.back() = last;
  Bytes iv(16, 7), ct(32);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.SendCipherKey.data(), iv.data());
  // The plaintext is two whole blocks and carries its own padding bytes, so the library must add
  // none. That is also why Update alone yields the full ciphertext and no final call is made.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, ct.data(), &n, pt.data(), 32);
  EVP_CIPHER_CTX_free(c);
  Bytes body = iv;
  body.insert(body.end(), ct.begin(), ct.end());
  unsigned char mac[32];
  unsigned len = 0;
  // The MAC covers the IV and ciphertext but not the head byte, and uses the first 32 bytes of the
  // 64-byte key slot, the digest's length.
  HMAC(EVP_sha256(), k.SendHMACKey.data(), 32, body.data(), body.size(), mac, &len);
  Bytes out = {0x30};
  out.insert(out.end(), mac, mac + 32);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(OpenVPNDataChannel, CBCPaddingChecks) {
  auto rx = DataChannel::New(keysFromBlock(32, true), "AES-256-CBC", "SHA256", kNoPeerID);
  auto tx = DataChannel::New(keysFromBlock(32, false), "AES-256-CBC", "SHA256", kNoPeerID);
  ASSERT_TRUE(rx && tx);
  auto e = (*tx)->Encrypt(Bytes(12, 1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 1u + 32 + 16 + 32);  // 12 + 4 bytes get a whole block of padding
  auto keys = keysFromBlock(32, false);
  // The HMAC is valid in both packets, so decryption gets as far as the padding, where 0 and 17
  // lie outside the 1 to 16 that a 16-byte block allows. Both carry packet id 1, and the second is
  // still refused for its padding, not as a replay: a refused packet does not use up its id.
  for (uint8_t last : {0, 17}) {
    auto r = (*rx)->Decrypt(cbcPacket(keys, last));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid openvpn CBC padding");
  }
  // Padding of 28 bytes leaves 4: the packet id alone, an empty packet.
  auto ok = (*rx)->Decrypt(cbcPacket(keys, 28));
  EXPECT_FALSE(ok);  // bytes 4..31 are zero, not 28
  Bytes bad = *e;
  // Offset 5 falls inside the tag, which occupies bytes 1 to 32.
  bad[5] ^= 1;
  EXPECT_EQ((*rx)->Decrypt(bad).error().Message(), "openvpn CBC data packet HMAC authentication failed");
  // Head, tag and IV alone take 49 bytes.
  EXPECT_EQ((*rx)->Decrypt(Bytes(48, 0x30)).error().Message(), "openvpn CBC data packet too short");
}

// acceptPacketID both tests and records an id, so the order of these calls matters. The window
// spans 64 ids: the highest one accepted and the 63 below it.
TEST(OpenVPNDataChannel, ReplayWindow) {
  auto d = DataChannel::New(keysFromBlock(16, false), "AES-128-GCM", "SHA256", kNoPeerID);
  ASSERT_TRUE(d);
  auto& w = **d;
  EXPECT_TRUE(w.acceptPacketID(1));
  EXPECT_TRUE(w.acceptPacketID(3));
  // Arriving late is fine as long as the id is inside the window and has not been seen.
  EXPECT_TRUE(w.acceptPacketID(2));
  EXPECT_FALSE(w.acceptPacketID(2));
  EXPECT_FALSE(w.acceptPacketID(3));
  EXPECT_TRUE(w.acceptPacketID(100));
  // With 100 as the highest, the window is 37 to 100. Id 36 was never received but is 64 behind,
  // so it can no longer be checked and is reported as a replay; 37 just fits.
  EXPECT_EQ(w.acceptPacketID(36).error().Message(), "openvpn replayed data packet id 36");
  EXPECT_TRUE(w.acceptPacketID(37));
  EXPECT_FALSE(w.acceptPacketID(37));
  EXPECT_TRUE(w.acceptPacketID(1000));
  // Moving to 1000 leaves 100 far below the new window, so it stays refused.
  EXPECT_FALSE(w.acceptPacketID(100));
}

TEST(OpenVPNPushReply, Cases) {
  auto r = ParsePushReply(
      std::string("PUSH_REPLY,route-gateway 10.8.0.1,ifconfig 10.8.0.2 255.255.255.0,peer-id 3,cipher AES-256-GCM") +
      std::string("\0\0", 2));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Prefixes.size(), 1u);
  EXPECT_EQ(r->Prefixes[0].String(), "10.8.0.2/24");
  EXPECT_EQ(r->PeerID, 3u);
  EXPECT_TRUE(r->DNS.empty());
  EXPECT_FALSE(r->Redirect || r->BlockIPv6);
  // The trailing NULs are stripped from the stored text, which therefore ends with the M of "GCM".
  EXPECT_EQ(r->Raw.back(), 'M');

  struct Case {
    std::string text;
    std::vector<std::string> prefixes;
    std::vector<std::string> dns;
    uint32_t peer = kNoPeerID;
    bool redirect = false, block = false;
    int pingRestart = 0;
  } cases[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5", {"10.8.0.6/32"}},
      {"PUSH_REPLY,ifconfig 10.8.0.6 255.0.255.0", {"10.8.0.6/32"}},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,ifconfig-ipv6 fd00::2/64 fd00::1", {"10.8.0.2/24", "fd00::2/64"}},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::2/64", {"fd00::2/64"}},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777215", {"10.8.0.2/24"}},
      {"PUSH_REPLY,,  ,dhcp-option DNS 1.1.1.1,dhcp-option dns 8.8.8.8,dhcp-option DNS nope,ifconfig 10.0.0.2 "
       "255.255.255.252,redirect-gateway def1,block-ipv6,ping 2,ping-restart 10",
       {"10.0.0.2/30"},
       {"1.1.1.1"},
       kNoPeerID,
       true,
       true,
       10},
  };
  for (const auto& c : cases) {
    auto p = ParsePushReply(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    std::vector<std::string> got, dns;
    for (auto& x : p->Prefixes) got.push_back(x.String());
    for (auto& x : p->DNS) dns.push_back(x.String());
    EXPECT_EQ(got, c.prefixes) << c.text;
    EXPECT_EQ(dns, c.dns) << c.text;
    EXPECT_EQ(p->PeerID, c.peer) << c.text;
    EXPECT_EQ(p->Redirect, c.redirect) << c.text;
    EXPECT_EQ(p->BlockIPv6, c.block) << c.text;
    EXPECT_EQ(p->PingRestart, c.pingRestart) << c.text;
  }
  // Unlike a bad DNS entry, a bad tunnel address or peer id fails the whole reply, as does having
  // no address at all. The peer id here is one past the 24-bit range, and an IPv6 address needs
  // its prefix length.
  struct Bad {
    std::string text, err;
  } bad[] = {
      {"PUSH_REPLY", "openvpn push reply missing ifconfig address"},
      {"AUTH_FAILED", "unexpected openvpn push message \"AUTH_FAILED\""},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777216",
       "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range"},
      {"PUSH_REPLY,ifconfig 10.8.0.300 255.255.255.0",
       "parse pushed ipv4 address \"10.8.0.300\": ParseAddr(\"10.8.0.300\"): unable to parse IP"},
      {"PUSH_REPLY,ifconfig fd00::1 255.255.255.0", "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::2",
       "parse pushed ipv6 address \"fd00::2\": netip.ParsePrefix(\"fd00::2\"): invalid prefix"},
  };
  for (const auto& b : bad) {
    auto p = ParsePushReply(b.text);
    ASSERT_FALSE(p) << b.text;
    EXPECT_EQ(p.error().Message(), b.err);
  }
}

}  // namespace
}  // namespace vantorel::openvpn
