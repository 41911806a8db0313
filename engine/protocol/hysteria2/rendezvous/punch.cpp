// Punch packets and the punch loop.

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/asio.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"

namespace vantorel::hysteria2::rendezvous {
namespace {

constexpr size_t kSaltLen = 8;
constexpr char kMagic[8] = {'H', 'Y', 'R', 'L', 'M', 'v', '1', '\0'};
// Together with the 33 fixed bytes this gives 33 + 1,024 = 1,057, the decoder's kPunchMaxLen;
// raising one without the other makes long packets undecodable.
constexpr size_t kMaxPadding = 1024;
constexpr int kExpandSpan = 4;
constexpr size_t kMaxExpansion = 32;

bool randomBytes(std::span<std::byte> b) {
  // An empty span succeeds without a draw, as for the padding when its length comes out as 0.
  return b.empty() || RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size())) == 1;
}

// SHA-256(obfuscation key || salt): the mask of bytes 8 onwards.
std::array<std::byte, 32> mask(const PunchMetadata& m, std::span<const std::byte> salt) {
  std::array<std::byte, 32 + kSaltLen> in;
  std::memcpy(in.data(), m.ObfuscationKey.data(), 32);
  std::memcpy(in.data() + 32, salt.data(), kSaltLen);
  std::array<std::byte, 32> out;
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

Result<PunchMetadata> PunchMetadata::Generate() {
  PunchMetadata m;
  if (!randomBytes(m.Nonce) || !randomBytes(m.ObfuscationKey)) {
    return Fail(Error::New("random source failed"));
  }
  return m;
}

Result<std::vector<std::byte>> EncodePunchPacket(uint8_t type, const PunchMetadata& m) {
  std::array<std::byte, 2> r;
  if (!randomBytes(r)) return Fail(Error::New("punch packet: random source failed"));
  // Two random bytes give 0 to 65,535, taken modulo 1,025: bytes 04 00 (1,024) give full padding,
  // 04 01 (1,025) give none.
  size_t pad = ((static_cast<size_t>(r[0]) << 8) | static_cast<size_t>(r[1])) % (kMaxPadding + 1);
  std::vector<std::byte> out(kPunchMinLen + pad);
  if (!randomBytes(std::span(out).first(kSaltLen)) || !randomBytes(std::span(out).subspan(kPunchMinLen))) {
    return Fail(Error::New("punch packet: random source failed"));
  }
  std::memcpy(out.data() + kSaltLen, kMagic, sizeof kMagic);
  out[16] = std::byte{type};
  std::memcpy(out.data() + 17, m.Nonce.data(), m.Nonce.size());
  // The mask depends on the salt, so the salt is drawn first and stays unmasked for the decoder to
  // derive the same mask.
  auto k = mask(m, std::span(out).first(kSaltLen));
  for (size_t i = kSaltLen; i < out.size(); ++i) out[i] ^= k[(i - kSaltLen) % 32];
  return out;
}

Result<uint8_t> DecodePunchPacket(std::span<const std::byte> p, const PunchMetadata& m) {
  // The size checks must come first, because mask() copies 8 salt bytes without looking at the
  // span's length.
  if (p.size() < kPunchMinLen) return Fail(Error::New("packet too short"));
  if (p.size() > kPunchMaxLen) return Fail(Error::New("packet too long"));
  auto k = mask(m, p.first(kSaltLen));
  std::array<std::byte, kPunchMinLen - kSaltLen> h;  // magic, type, nonce: all within one mask
  for (size_t i = 0; i < h.size(); ++i) h[i] = p[kSaltLen + i] ^ k[i];
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return Fail(Error::New("magic mismatch"));
  auto type = static_cast<uint8_t>(h[8]);
  if (type != kPunchProbe && type != kPunchAnswer) return Fail(Errorf("unknown punch type: %d", int(type)));
  if (CRYPTO_memcmp(h.data() + 9, m.Nonce.data(), m.Nonce.size()) != 0) return Fail(Error::New("nonce mismatch"));
  return type;
}

std::vector<AddrPort> PunchCandidates(const std::vector<AddrPort>& peers) {
  std::vector<AddrPort> out;
  // Looks at out as it stands at the time, so ports added during expansion count as present.
  auto has = [&](const AddrPort& a) { return std::find(out.begin(), out.end(), a) != out.end(); };
  for (auto& p : peers) {
    if (p.addr.IsValid() && p.port != 0 && !has(p)) out.push_back(p);
  }
  // IPv4 addresses in order of first appearance, with their distinct ports.
  std::vector<IPAddr> order;
  std::map<IPAddr, std::vector<uint16_t>> ports;
  for (auto& c : out) {
    if (!c.addr.Unmap().Is4()) continue;
    auto& v = ports[c.addr];
    if (v.empty()) order.push_back(c.addr);
    if (std::find(v.begin(), v.end(), c.port) == v.end()) v.push_back(c.port);
  }
  for (auto& ip : order) {
    auto v = ports[ip];
    // Sorting makes the neighbour differences below non-negative and puts the lowest and highest
    // port at the ends.
    std::sort(v.begin(), v.end());
    if (v.size() < 2) continue;
    bool sequential = true;
    for (size_t i = 1; i < v.size(); ++i) sequential = sequential && v[i] - v[i - 1] <= kExpandSpan;
    if (!sequential) continue;
    int hi = std::min<int>(v.back() + kExpandSpan, 65535);
    size_t added = 0;
    // The counter is an int because a uint16_t would wrap after 65,535 and never pass hi. Ports
    // already listed are skipped without using up the limit.
    for (int port = v.front(); port <= hi && added < kMaxExpansion; ++port) {
      AddrPort a{ip, static_cast<uint16_t>(port)};
      if (has(a)) continue;
      out.push_back(a);
      ++added;
    }
  }
  return out;
}

Task<Result<PunchResult>> Punch(const Context& ctx, net::PacketConnPtr socket, const std::vector<AddrPort>& peers,
                                const PunchMetadata& m, PunchTimings t) {
  auto cands = PunchCandidates(peers);
  if (cands.empty()) co_return Fail(Error::New("no compatible peer addresses"));
  auto deadline = Clock::now() + t.total;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // The first round of probes goes out at once.
  auto nextSend = Clock::now();
  std::vector<std::byte> b(kPunchMaxLen);
  // Clears the read deadline on each way out, so whoever uses the socket next does not inherit it.
  struct ClearDeadline {
    net::PacketConn& pc;
    ~ClearDeadline() { (void)pc.SetReadDeadline(net::kNoDeadline); }
  } clear{*socket};
  for (;;) {
    if (ctx.Done()) co_return Fail(Errorf("punch timeout: %w", *ctx.Err()));
    auto now = Clock::now();
    if (now >= deadline) co_return Fail(Errorf("punch timeout: %w", ErrDeadlineExceeded()));
    if (now >= nextSend) {
      for (auto& c : cands) {
        auto pkt = EncodePunchPacket(kPunchProbe, m);
        if (!pkt) co_return Fail(pkt.error());
        auto to = NetAddr::Udp(c);
        (void)co_await socket->WriteTo(*pkt, to);  // a candidate that cannot be reached is no failure
      }
      // Counts from the planned time rather than from now, so a slow round does not shift the
      // later ones.
      nextSend += t.interval;
    }
    (void)socket->SetReadDeadline(std::min(nextSend, deadline));
    auto r = co_await socket->ReadFrom(b);
    if (!r) {
      // An expired read is only the tick for the next round; the top of the loop decides between
      // sending again and giving up.
      if (r.error().Is(net::ErrDeadlineExceeded())) continue;
      co_return Fail(Errorf("punch read: %w", r.error()));
    }
    auto type = DecodePunchPacket(std::span(b).first(r->first), m);
    if (!type) continue;
    AddrPort from = r->second.ap;
    if (*type == kPunchProbe) {
      auto answer = EncodePunchPacket(kPunchAnswer, m);
      if (answer) (void)co_await socket->WriteTo(*answer, r->second);
    }
    // The address is the packet's real sender, which need not be among the candidates.
    co_return PunchResult{from, *type};
  }
}

}  // namespace vantorel::hysteria2::rendezvous
