/*
 * Holds known-answer values for QUIC key derivation and packet protection, as hex text that a test
 * turns into bytes, apart from one packet number kept as an integer. The values form chains: a
 * secret leads to key material, which with a header and plaintext leads to a protected packet, so
 * a test can check one link or the whole run. The Initial values belong to one connection and the
 * ChaCha20 ones to a separate example, so the two sets do not mix.
 */
#pragma once
// Packets from the QUIC-TLS RFC's sample protection appendix, shared by the packet-protection,
// packet and sniffer tests.

#include <string_view>

namespace vantorel::tls::quic::testdata {

// The client Initial packet of RFC 9001 appendix A.2 (destination connection id 8394c8f03e515708,
// packet number 2, a ClientHello for example.com padded to 1200 bytes).
constexpr std::string_view kRFC9001ClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c"
    "0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89"
    "eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7"
    "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff2"
    "8f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a07"
    "1b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499d"
    "bd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905dd"
    "f3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";

// Its Initial secrets and the client's keys.
constexpr std::string_view kRFC9001DCID = "8394c8f03e515708";
// Both Initial secrets come from the client's first destination connection ID and a fixed salt,
// through HKDF with SHA-256, hence 32 bytes (64 digits). This one protects what the client sends.
constexpr std::string_view kRFC9001ClientSecret = "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9";
// The server's direction of the same derivation: it opens the server Initial and fails on the
// client's.
constexpr std::string_view kRFC9001ServerSecret = "3c1d363544c85cd2c0ab6b32a666ab4960da78f39e81119206d91afd5109689a";
// The client Initial's unprotected header (packet number 2 in 4 bytes).
constexpr std::string_view kRFC9001ClientHeader = "c300000001088394c8f03e5157080000449e00000002";

// The server Initial (packet number 1): header, plaintext (ACK + CRYPTO with a ServerHello) and the
// protected packet.
constexpr std::string_view kRFC9001ServerHeader = "c1000000010008f067a5502a4262b50040750001";
// 99 bytes of plaintext, without padding.
constexpr std::string_view kRFC9001ServerPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e"
    "00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";
// 135 bytes: the 20-byte header, 99 bytes of ciphertext and the 16-byte AEAD tag.
constexpr std::string_view kRFC9001ServerInitial =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f"
    "5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795"
    "d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";

// The Retry answering the client Initial (token "token", server ID f067a5502a4262b5).
constexpr std::string_view kRFC9001Retry =
    "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba";

// A ChaCha20-Poly1305 short-header packet: one PING, packet number 654360564 in 3 bytes.
constexpr std::string_view kRFC9001ChaChaSecret = "9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1";
// Expanded from the secret above with the label "quic key"; 32 bytes, the ChaCha20 key size.
constexpr std::string_view kRFC9001ChaChaKey = "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8";
// Label "quic iv", 12 bytes. The nonce of a packet is this value XORed with its packet number.
constexpr std::string_view kRFC9001ChaChaIV = "e0459b3474bdd0e44a41c144";
// Label "quic hp". This key masks the header bits and packet number, and does not change on a key
// update.
constexpr std::string_view kRFC9001ChaChaHP = "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4";
// Label "quic ku": the secret of the next key phase, from which the next key and IV are expanded.
constexpr std::string_view kRFC9001ChaChaKU = "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9";
// 21 bytes: one of flags, three of packet number, one of PING and a 16-byte tag; there is no
// connection ID.
constexpr std::string_view kRFC9001ChaChaPacket = "4cfe4189655e5cd55c41f69080575d7999c25a5bfb";
// It is 0x2700bff4, of which the packet carries the low three bytes, 00bff4; a receiver rebuilds
// the rest from the packet numbers it has seen.
constexpr uint64_t kRFC9001ChaChaPN = 654360564;

}  // namespace vantorel::tls::quic::testdata
