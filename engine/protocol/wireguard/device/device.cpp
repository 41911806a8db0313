#include "protocol/wireguard/device/device.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/asio.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "protocol/wireguard/device/amnezia.h"
#include "protocol/wireguard/device/cookie.h"
#include "protocol/wireguard/device/noise.h"
#include "protocol/wireguard/device/replay.h"
#include "protocol/wireguard/device/uapi.h"

namespace vantorel::wireguard {
namespace {

using namespace std::chrono_literals;
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyAttemptTime = 90s;
constexpr auto kRekeyTimeout = 5s;
// A peer without a session holds packets back until the handshake completes: its first
// initiation goes again after this rather than kRekeyTimeout, so one lost handshake message costs
// a waiting dial (whose own limit is five seconds) a second, not the whole dial.
constexpr auto kFirstRetry = 1s;
constexpr auto kKeepaliveTimeout = 10s;
// Unlike the age limit, this one makes the responder rekey as well as the initiator.
constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// Granularity of the checks in Tick: a deadline may be acted on about this much late.
constexpr auto kTick = 100ms;
// Per peer. When the queue is full SendData drops the oldest packet to make room for the newest.
constexpr size_t kMaxStaged = 1024;
constexpr size_t kBufSize = 65535;
// Packets the tun reader takes from the stack at once: sealed under one lock and sent together.
constexpr size_t kTunBatch = 64;
// Datagrams the bind reader takes at once, each in a buffer of kBufSize.
constexpr size_t kBindBatch = 16;
// Handshake messages per second above which the device asks for cookies, and how long it keeps
// asking once it started.
constexpr int kUnderLoadHandshakes = 64;
constexpr auto kUnderLoadAfter = 1s;

// One session's transport keys. The keys and indices are filled in before the keypair is published
// and not changed afterwards, so sealing and opening may read them without mu_; sendCounter and
// replay are touched under it.
struct Keypair {
  Key send;
  Key recv;
  // The index the peer writes into packets to us, and the key of this session in indices_;
  // remoteIndex is the one we write into packets to the peer.
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Clock::time_point created;
  bool initiator = false;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
};

struct Peer {
  Key pub;
  std::string name;  // short form of the public key for log lines
  Handshake hs;
  CookieGenerator cookies;
  std::optional<AddrPort> endpoint;
  uint16_t keepalive = 0;
  std::shared_ptr<Keypair> current, previous, next;
  std::deque<std::vector<uint8_t>> staged;
  std::optional<Clock::time_point> handshakeStarted, lastInitiation, lastSent, lastReceived, lastDataSent,
      lastDataReceived, lastHandshake;
  std::optional<std::chrono::system_clock::time_point> lastHandshakeWall;
  Clock::duration retransmitJitter{};
  Clock::duration retransmitAfter = kRekeyTimeout;  // of the last initiation
  uint64_t rxBytes = 0, txBytes = 0;
  // Tells FinishTransport that the peer was removed while one of its packets was being opened.
  bool removed = false;
};

struct AllowedIP {
  AllowedPrefix prefix;
  std::shared_ptr<Peer> peer;
};

// One outgoing datagram. A null kp means the bytes are final; otherwise sealLen bytes at sealAt
// are still plaintext, with room for the tag behind them.
struct Out {
  std::vector<uint8_t> data;
  AddrPort to;
  // Transport data is sealed in place after the lock is released: the counter is taken under it.
  std::shared_ptr<Keypair> kp;
  uint64_t counter = 0;
  size_t sealAt = 0;
  size_t sealLen = 0;
};

// Transport data to open once the lock is released, and finish under it again.
struct PendingOpen {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> kp;
  uint64_t counter = 0;
  std::span<uint8_t> msg;
  AddrPort from;
};

// Work gathered under mu_ and carried out after it is released. There is room for one pending
// open, so ReceiveDatagram finishes it before the next datagram is handled.
struct Actions {
  std::vector<Out> sends;
  // Opened packets, in place in the datagrams they came in: those outlive the flush.
  std::vector<std::span<const uint8_t>> inbound;
  std::optional<PendingOpen> open;
};

// Call without mu_, since this is the costly part that the split exists for. The counters were
// assigned under the lock, so the order of sealing does not matter.
void SealAll(Actions& a) {
  for (auto& o : a.sends) {
    if (!o.kp) continue;
    uint8_t* p = o.data.data() + o.sealAt;
    Seal(o.kp->send, o.counter, {p, o.sealLen}, {}, p);
    // Marks the datagram as sealed and lets go of the keys. Flush may pass the same Actions
    // through here twice, and without the reset the second pass would encrypt the ciphertext
    // again.
    o.kp.reset();
  }
}

std::string ShortName(const Key& pub) {
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, pub.data(), 32, sodium_base64_VARIANT_ORIGINAL);
  // A 32-byte key gives 44 base64 characters, the last one '='. Characters 0 to 3 and 39 to 42 are
  // kept, which leaves out the padding sign.
  return std::string(b64).substr(0, 4) + "..." + std::string(b64).substr(39, 4);
}

// Whether the session may still send. A null keypair, one 180 seconds old or one whose counter has
// reached the limit does not qualify.
bool IsValidFor(const std::shared_ptr<Keypair>& kp, Clock::time_point now) {
  return kp && now - kp->created < kRejectAfterTime && kp->sendCounter < ReplayWindow::kRejectAfterMessages;
}

// The IP source/destination of an IP packet, or none when the header does not hold together. The
// inbound form also trims the packet to its header's length (the sender's padding goes).
std::optional<IPAddr> Destination(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  // The IP version is the high nibble of the first byte: 0x45 gives 4, 0x60 gives 6. The sizes
  // tested next are the smallest headers, so the fixed address offsets stay inside the packet.
  int v = p[0] >> 4;
  if (v == 4 && p.size() >= 20) return IPAddr::V4({p[16], p[17], p[18], p[19]});
  if (v == 6 && p.size() >= 40) {
    std::array<uint8_t, 16> b;
    std::copy_n(p.data() + 24, 16, b.begin());
    return IPAddr::V6(b);
  }
  return std::nullopt;
}

std::optional<IPAddr> SourceAndLength(std::span<const uint8_t> p, size_t& length) {
  if (p.empty()) return std::nullopt;
  int v = p[0] >> 4;
  if (v == 4 && p.size() >= 20) {
    // The IPv4 total length is big-endian and includes the header: 0x05 0x85 is 1413. If the
    // sender padded that packet to 1420 bytes, the last 7 are cut off; a length beyond the
    // received data rejects the packet.
    size_t total = size_t(p[2]) << 8 | p[3];
    if (total < 20 || total > p.size()) return std::nullopt;
    length = total;
    return IPAddr::V4({p[12], p[13], p[14], p[15]});
  }
  if (v == 6 && p.size() >= 40) {
    // The IPv6 length field leaves out the fixed 40-byte header, so a field of 1300 means a packet
    // of 1340 bytes.
    size_t total = 40 + (size_t(p[4]) << 8 | p[5]);
    if (total > p.size()) return std::nullopt;
    length = total;
    std::array<uint8_t, 16> b;
    std::copy_n(p.data() + 8, 16, b.begin());
    return IPAddr::V6(b);
  }
  return std::nullopt;
}

// Address and port as the bytes a cookie is bound to: 6 for IPv4, 18 for IPv6. CreateReply and
// CheckMac2 must see the same form, or a returned cookie would not match.
std::vector<uint8_t> SourceBytes(const AddrPort& a) {
  std::vector<uint8_t> b;
  auto& bytes = a.addr.Bytes();
  b.insert(b.end(), bytes.begin(), bytes.begin() + (a.addr.Is4() ? 4 : 16));
  b.push_back(static_cast<uint8_t>(a.port));
  b.push_back(static_cast<uint8_t>(a.port >> 8));
  return b;
}

std::string Hex(const Key& k) {
  char h[65];
  sodium_bin2hex(h, sizeof h, k.data(), 32);
  std::string s(h);
  // The private key passes through this stack buffer on its way to IpcGet, and sodium_memzero is
  // not optimised away as a plain memset could be.
  sodium_memzero(h, sizeof h);
  return s;
}

class DeviceImpl final : public Device, public std::enable_shared_from_this<DeviceImpl> {
 public:
  explicit DeviceImpl(DeviceOptions o) : opt_(std::move(o)) { CryptoReady(); }
  ~DeviceImpl() override { Wipe(); }

  Result<> IpcSet(std::string_view text) override;
  std::string IpcGet() const override;
  Task<Result<>> Up() override;
  std::vector<std::vector<uint8_t>> Feed(std::span<const uint8_t> datagram, AddrPort from) override;
  void Close() override;

 private:
  void Verbose(std::string s) const {
    if (opt_.logger.verbose) opt_.logger.verbose(std::move(s));
  }
  void LogError(std::string s) const {
    if (opt_.logger.error) opt_.logger.error(std::move(s));
  }
  void Wipe();

  // All of the below run under mu_.
  std::shared_ptr<Peer> PeerFor(const IPAddr& dst) const;
  void RemovePeer(const std::shared_ptr<Peer>& p);
  void DropKeypair(std::shared_ptr<Keypair>& kp);
  void ClearSessions(Peer& p);
  uint32_t NewIndex();
  void SendInitiation(const std::shared_ptr<Peer>& p, Clock::time_point now, Actions& a, bool retry);
  void StartHandshake(const std::shared_ptr<Peer>& p, Clock::time_point now, Actions& a);
  void SendData(const std::shared_ptr<Peer>& p, std::span<const uint8_t> packet, Clock::time_point now, Actions& a);
  void SendStaged(const std::shared_ptr<Peer>& p, Clock::time_point now, Actions& a);
  void SendKeepalive(const std::shared_ptr<Peer>& p, Clock::time_point now, Actions& a);
  void Frame(int kind, std::vector<uint8_t>& msg, const std::shared_ptr<Peer>* macsFor);
  void Junk(Clock::time_point now, const AddrPort& to, Actions& a);
  bool UnderLoad(Clock::time_point now);
  bool Admit(std::span<const uint8_t> msg, const AddrPort& from, Clock::time_point now, Actions& a);
  void Receive(std::span<uint8_t> pkt, const AddrPort& from, Actions& a);
  void ReceiveInitiation(std::span<const uint8_t> msg, const AddrPort& from, Clock::time_point now, Actions& a);
  void ReceiveResponse(std::span<const uint8_t> msg, const AddrPort& from, Clock::time_point now, Actions& a);
  void ReceiveCookie(std::span<const uint8_t> msg);
  void PrepareTransport(std::span<uint8_t> msg, const AddrPort& from, Clock::time_point now, Actions& a);
  void FinishTransport(const PendingOpen& po, std::span<uint8_t> plain, Clock::time_point now, Actions& a);
  // The whole datagram step: classify and handle under the lock, open transport data outside it.
  // False once the device is closed.
  bool ReceiveDatagram(std::span<uint8_t> pkt, const AddrPort& from, Actions& a);
  void Tick(Clock::time_point now, Actions& a);
  void Apply(const UapiConfig& cfg);

  // Must be called without mu_, which it takes itself at the end. Pass false for onSendExecutor
  // when running on an executor other than ex_.
  Task<> Flush(Actions a, bool onSendExecutor = true);
  Task<> TunLoop();
  Task<> BindLoop();
  Task<> TimerLoop();

  DeviceOptions opt_;
  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  StaticIdentity self_;
  CookieChecker checker_;
  uint16_t listenPort_ = 0;
  AmneziaParams awg_;
  std::map<std::array<uint8_t, 32>, std::shared_ptr<Peer>> peers_;
  std::vector<AllowedIP> allowed_;  // longest prefix first
  // What a receiver index in an incoming message refers to: a handshake we initiated, or an
  // established session.
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null: the peer's handshake
  };
  std::unordered_map<uint32_t, IndexEntry> indices_;
  // When the signature packets last went out. This is one time for the whole device, not one per
  // peer.
  std::optional<Clock::time_point> lastSignatures_;
  Clock::time_point loadWindow_{};
  int loadCount_ = 0;
  std::optional<Clock::time_point> underLoadUntil_;
  // Datagrams handed to the bind so far, used by Junk to number the signature packets. It wraps
  // around as a 32-bit value.
  uint32_t sentDatagrams_ = 0;
  bool up_ = false;
  bool rxSeparate_ = false;  // the bind reader runs on an executor of its own
  bool closed_ = false;
  // Shared so that TimerLoop and the cancel posted by Close can each hold the timer on their own.
  std::shared_ptr<asio::steady_timer> tickTimer_;
};

// The index is not reserved here: the caller has to store it in indices_ before releasing mu_, or
// another call could pick the same one.
uint32_t DeviceImpl::NewIndex() {
  for (;;) {
    uint32_t i = RandomUint32();
    if (!indices_.contains(i)) return i;
  }
}

std::shared_ptr<Peer> DeviceImpl::PeerFor(const IPAddr& dst) const {
  for (auto& a : allowed_)
    if (a.prefix.Contains(dst)) return a.peer;
  return nullptr;
}

// Takes the slot itself by reference and empties it. A packet being opened holds its own reference
// to the keypair, so the keys stay valid for it.
void DeviceImpl::DropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  auto it = indices_.find(kp->localIndex);
  // The entry goes only if it still refers to this keypair, so an index that has since been given
  // to something else is left alone.
  if (it != indices_.end() && it->second.keypair == kp) indices_.erase(it);
  kp.reset();
}

void DeviceImpl::ClearSessions(Peer& p) {
  DropKeypair(p.current);
  DropKeypair(p.previous);
  DropKeypair(p.next);
  if (p.hs.state() != Handshake::State::kZeroed) {
    auto it = indices_.find(p.hs.localIndex());
    // An initiator's session takes over the index of its handshake, so the entry may by now belong
    // to a keypair. Erasing goes ahead only while it still stands for the handshake itself.
    if (it != indices_.end() && !it->second.keypair) indices_.erase(it);
  }
  p.hs.Clear();
  p.handshakeStarted.reset();
}

void DeviceImpl::RemovePeer(const std::shared_ptr<Peer>& p) {
  ClearSessions(*p);
  p->staged.clear();
  p->removed = true;
  std::erase_if(allowed_, [&](const AllowedIP& a) { return a.peer == p; });
  std::erase_if(indices_, [&](auto& e) { return e.second.peer == p; });
  // Last on purpose: Wipe and Apply may pass a reference to the pointer stored in this map entry,
  // so p must not be used after the erase.
  peers_.erase(p->pub.b);
}

// Takes mu_ itself, so it must not be called with the lock held. A second run finds no peers and
// changes nothing more.
void DeviceImpl::Wipe() {
  std::lock_guard lock(mu_);
  while (!peers_.empty()) RemovePeer(peers_.begin()->second);
  self_ = StaticIdentity{};
}

// Replaces the type field (AmneziaWG), adds the MACs of a handshake message and puts the padding
// in front.
void DeviceImpl::Frame(int kind, std::vector<uint8_t>& msg, const std::shared_ptr<Peer>* macsFor) {
  // The order is fixed by the receiver, which strips the padding, then checks the MACs over the
  // message with its type as sent. The type therefore goes in before the MACs, and the padding
  // goes on after them.
  if (opt_.amnezia) PutLE32(msg.data(), awg_.h[kind].Pick());
  if (macsFor) (*macsFor)->cookies.AddMacs(msg);
  uint32_t pad = 0;
  // Kinds 0, 1 and 2 are initiation, response and cookie reply. Transport data does not come
  // through here: SendData writes its own type and s4 padding.
  if (opt_.amnezia) pad = kind == 0 ? awg_.s1 : kind == 1 ? awg_.s2 : kind == 2 ? awg_.s3 : 0;
  if (pad) {
    std::vector<uint8_t> out(pad + msg.size());
    RandomBytes({out.data(), pad});
    std::copy(msg.begin(), msg.end(), out.begin() + pad);
    msg = std::move(out);
  }
}

void DeviceImpl::Junk(Clock::time_point now, const AddrPort& to, Actions& a) {
  if (!opt_.amnezia || !awg_.HasJunk()) return;
  bool signatures = !lastSignatures_ || awg_.itime == 0 || now - *lastSignatures_ >= std::chrono::seconds(awg_.itime);
  if (signatures) {
    bool any = false;
    for (auto& s : awg_.signatures) {
      if (!s) continue;
      a.sends.push_back({s->Render(sentDatagrams_ + uint32_t(a.sends.size())), to});
      any = true;
    }
    if (any) lastSignatures_ = now;
  }
  for (uint32_t i = 0; i < awg_.jc; ++i) {
    uint32_t size = awg_.jmin + (awg_.jmax > awg_.jmin ? RandomUniform(awg_.jmax - awg_.jmin + 1) : 0);
    std::vector<uint8_t> junk(size);
    RandomBytes(junk);
    a.sends.push_back({std::move(junk), to});
  }
}

void DeviceImpl::SendInitiation(const std::shared_ptr<Peer>& p, Clock::time_point now, Actions& a, bool retry) {
  if (!p->endpoint || !self_.set) return;
  if (!retry && p->lastInitiation && now - *p->lastInitiation < kRekeyTimeout) return;
  if (p->hs.state() != Handshake::State::kZeroed) {
    auto it = indices_.find(p->hs.localIndex());
    if (it != indices_.end() && !it->second.keypair) indices_.erase(it);
  }
  uint32_t index = NewIndex();
  std::vector<uint8_t> msg(kInitiationSize);
  if (!p->hs.CreateInitiation(self_, index, msg.data())) {
    // A peer key of low order: said once per rekey time-out, not once per packet.
    p->lastInitiation = now;
    LogError("peer(" + p->name + ") - Failed to create initiation message: unusable public key");
    return;
  }
  indices_[index] = {p, nullptr};
  if (!p->handshakeStarted) p->handshakeStarted = now;
  p->lastInitiation = now;
  p->retransmitJitter = std::chrono::milliseconds(RandomUniform(334));
  p->retransmitAfter =
      !retry && !IsValidFor(p->current, now) ? Clock::duration(kFirstRetry) : Clock::duration(kRekeyTimeout);
  Frame(0, msg, &p);
  Junk(now, *p->endpoint, a);
  Verbose("peer(" + p->name + ") - Sending handshake initiation");
  a.sends.push_back({std::move(msg), *p->endpoint});
  p->lastSent = now;
}

// Cheap enough to call for each packet that finds no valid session.
void DeviceImpl::StartHandshake(const std::shared_ptr<Peer>& p, Clock::time_point now, Actions& a) {
  if (p->hs.state() == Handshake::State::kInitiationCreated) return;  // in progress; the timer retries
  SendInitiation(p, now, a, false);
}

// Queues one transport message, or stages the packet and asks for a handshake when no session can
// carry it. An empty packet is a keep-alive; it is not staged, but it still starts the handshake.
void DeviceImpl::SendData(const std::shared_ptr<Peer>& p, std::span<const uint8_t> packet, Clock::time_point now,
                          Actions& a) {
  auto& kp = p->current;
  if (!IsValidFor(kp, now) || !p->endpoint) {
    if (packet.size() > 0) {
      if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
      p->staged.emplace_back(packet.begin(), packet.end());
    }
    StartHandshake(p, now, a);
    return;
  }
  size_t mtu = static_cast<size_t>(std::max(opt_.tun ? opt_.tun->MTU() : 1420, 0));
  // The plaintext is rounded up to a multiple of 16 to blur its length: 100 bytes become 112, and
  // a keep-alive stays at 0. The buffer is zero-filled, so the added bytes are zeros.
  size_t padded = (packet.size() + 15) & ~size_t{15};
  // Padding stops at the MTU: 1413 bytes would round to 1424, but with an MTU of 1420 become 1420.
  // A packet already larger than the MTU is left at its own size.
  if (packet.size() > 0 && padded > mtu) padded = std::max(packet.size(), mtu);
  uint32_t pad = opt_.amnezia ? awg_.s4 : 0;
  std::vector<uint8_t> out(pad + kTransportHeaderSize + padded + kTagLen);
  if (pad) RandomBytes({out.data(), pad});
  uint8_t* h = out.data() + pad;
  PutLE32(h, opt_.amnezia ? awg_.h[3].Pick() : kTypeTransport);
  PutLE32(h + 4, kp->remoteIndex);
  // The counter is the cipher's nonce and must not repeat under one key. Taking it under mu_ keeps
  // it unique even though sealing happens later and perhaps on another thread.
  uint64_t counter = kp->sendCounter++;
  PutLE64(h + 8, counter);
  std::copy(packet.begin(), packet.end(), h + kTransportHeaderSize);
  a.sends.push_back({std::move(out), *p->endpoint, kp, counter, pad + kTransportHeaderSize, padded});
  p->txBytes += a.sends.back().data.size();
  p->lastSent = now;
  if (!packet.empty()) p->lastDataSent = now;
  // The initiator renews its keys before they get old.
  if ((kp->initiator && now - kp->created >= kRekeyAfterTime) || counter >= kRekeyAfterMessages)
    StartHandshake(p, now, a);
}

// Validity is tested before each packet because SendData would otherwise put it back in the queue
// and the loop would not end. The same would happen without an endpoint, but both handshake paths
// set one before a session can become current.
void DeviceImpl::SendStaged(const std::shared_ptr<Peer>& p, Clock::time_point now, Actions& a) {
  while (!p->staged.empty() && IsValidFor(p->current, now)) {
    auto pkt = std::move(p->staged.front());
    p->staged.pop_front();
    SendData(p, pkt, now, a);
  }
}

// Staged packets, if they can go now, serve as the sign of life. Otherwise an empty message is
// sent, or a handshake started when there is no valid session.
void DeviceImpl::SendKeepalive(const std::shared_ptr<Peer>& p, Clock::time_point now, Actions& a) {
  if (!p->staged.empty() && IsValidFor(p->current, now)) {
    SendStaged(p, now, a);
    return;
  }
  SendData(p, {}, now, a);
}

// A handshake message is worth a Diffie-Hellman only with a valid MAC1 and, under load, a valid
// MAC2; a sender without one gets a cookie reply instead.
bool DeviceImpl::Admit(std::span<const uint8_t> msg, const AddrPort& from, Clock::time_point now, Actions& a) {
  // MAC1 is checked before the message is counted, so datagrams that fail it do not push the
  // device into its under-load state.
  if (!self_.set || !checker_.CheckMac1(msg)) return false;
  if (!UnderLoad(now)) return true;
  auto src = SourceBytes(from);
  if (checker_.CheckMac2(msg, src)) return true;
  std::vector<uint8_t> reply(kCookieReplySize);
  // Bytes 4 to 7 hold the sender's index in both initiations and responses, so one reply path
  // serves both.
  checker_.CreateReply(msg, GetLE32(msg.data() + 4), src, reply.data());
  Frame(2, reply, nullptr);
  a.sends.push_back({std::move(reply), from});
  return false;
}

// Counts as well as tests, so call it once per handshake message. The 65th message inside a
// one-second window switches the state on, and each further one extends it: if the last comes at
// 0.4 s, cookies are asked for until 1.4 s.
bool DeviceImpl::UnderLoad(Clock::time_point now) {
  if (now - loadWindow_ >= 1s) {
    loadWindow_ = now;
    loadCount_ = 0;
  }
  if (++loadCount_ > kUnderLoadHandshakes) underLoadUntil_ = now + kUnderLoadAfter;
  return underLoadUntil_ && now < *underLoadUntil_;
}

void DeviceImpl::Receive(std::span<uint8_t> pkt, const AddrPort& from, Actions& a) {
  auto now = Clock::now();
  const size_t n = pkt.size();
  auto typeAt = [&](size_t off) { return GetLE32(pkt.data() + off); };
  uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  if (opt_.amnezia) s1 = awg_.s1, s2 = awg_.s2, s3 = awg_.s3, s4 = awg_.s4;
  const auto& h = awg_.h;
  // The length is compared first, so that the type is read inside the datagram. The three
  // handshake kinds have exact sizes, transport data has a minimum; what fits none of them is
  // dropped without an answer.
  if (n == s1 + kInitiationSize && h[0].Contains(typeAt(s1))) {
    ReceiveInitiation(pkt.subspan(s1), from, now, a);
  } else if (n == s2 + kResponseSize && h[1].Contains(typeAt(s2))) {
    ReceiveResponse(pkt.subspan(s2), from, now, a);
  } else if (n == s3 + kCookieReplySize && h[2].Contains(typeAt(s3))) {
    ReceiveCookie(pkt.subspan(s3));
  } else if (n >= s4 + kTransportMinSize && h[3].Contains(typeAt(s4))) {
    PrepareTransport(pkt.subspan(s4), from, now, a);
  }
}

// After a return of false the caller should discard the Actions, since the device has been wiped
// or is about to be.
bool DeviceImpl::ReceiveDatagram(std::span<uint8_t> pkt, const AddrPort& from, Actions& a) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    Receive(pkt, from, a);
  }
  if (a.open) {
    auto& po = *a.open;
    auto sealed = po.msg.subspan(kTransportHeaderSize);
    // Opened in place: the tag is checked before the text is decrypted over itself.
    std::span<uint8_t> plain(po.msg.data() + kTransportHeaderSize, sealed.size() - kTagLen);
    // The pending record holds references to the peer and the keypair, so both survive if they are
    // removed while the lock is free.
    bool ok = Open(po.kp->recv, po.counter, sealed, {}, plain.data());
    std::lock_guard lock(mu_);
    // Close may have run during the decryption, so the first check no longer counts.
    if (closed_) return false;
    if (ok) FinishTransport(po, plain, Clock::now(), a);
    // BindLoop passes one Actions through a whole batch. A leftover entry would be opened again
    // after the next datagram, over bytes already decrypted.
    a.open.reset();
  }
  return true;
}

void DeviceImpl::ReceiveInitiation(std::span<const uint8_t> msg, const AddrPort& from, Clock::time_point now,
                                   Actions& a) {
  if (!Admit(msg, from, now, a)) return;
  // The sender's static key is encrypted inside the message, so it has to be read before the peer
  // can be looked up. A key that is not configured gets no answer.
  auto consumed = Handshake::ReadInitiation(self_, msg);
  if (!consumed) return;
  auto it = peers_.find(consumed->remoteStatic.b);
  if (it == peers_.end()) return;
  auto p = it->second;
  // A peer's own handshake in flight gives way to the one it answers.
  if (p->hs.state() != Handshake::State::kZeroed) {
    auto old = indices_.find(p->hs.localIndex());
    if (old != indices_.end() && !old->second.keypair) indices_.erase(old);
  }
  if (!p->hs.AcceptInitiation(*consumed)) {
    Verbose("peer(" + p->name + ") - Dropping handshake initiation with an old timestamp");
    return;
  }
  p->endpoint = from;
  p->lastReceived = now;
  uint32_t index = NewIndex();
  std::vector<uint8_t> resp(kResponseSize);
  if (!p->hs.CreateResponse(index, resp.data())) return;
  auto keys = p->hs.DeriveKeys();
  if (!keys) return;
  auto kp = std::make_shared<Keypair>();
  kp->send = keys->send;
  kp->recv = keys->recv;
  kp->localIndex = index;
  kp->remoteIndex = consumed->senderIndex;
  kp->created = now;
  kp->initiator = false;
  // A peer that starts over before using our last answer replaces it; one unconfirmed session is
  // kept at most.
  DropKeypair(p->next);
  // Not current yet: we go on sending on the old session until a packet on this one shows that the
  // peer has received our response.
  p->next = kp;
  indices_[index] = {p, kp};
  p->handshakeStarted.reset();
  Frame(1, resp, &p);
  Verbose("peer(" + p->name + ") - Sending handshake response");
  a.sends.push_back({std::move(resp), from});
  p->lastSent = now;
}

void DeviceImpl::ReceiveResponse(std::span<const uint8_t> msg, const AddrPort& from, Clock::time_point now,
                                 Actions& a) {
  if (!Admit(msg, from, now, a)) return;
  // A response carries its sender's index at offset 4 and ours at offset 8.
  auto it = indices_.find(GetLE32(msg.data() + 8));
  // An entry with a keypair means this handshake is already complete, so a repeated response stops
  // here.
  if (it == indices_.end() || it->second.keypair) return;
  auto p = it->second.peer;
  if (!p->hs.ConsumeResponse(self_, msg)) return;
  auto keys = p->hs.DeriveKeys();
  if (!keys) return;
  auto kp = std::make_shared<Keypair>();
  kp->send = keys->send;
  kp->recv = keys->recv;
  // The session keeps the index of its handshake. Storing the keypair under it further down turns
  // the entry from a handshake into a session.
  kp->localIndex = p->hs.localIndex();
  kp->remoteIndex = GetLE32(msg.data() + 4);
  kp->created = now;
  kp->initiator = true;
  DropKeypair(p->next);
  // The slot has to be dropped before it is overwritten, or the old session's index would stay in
  // indices_.
  DropKeypair(p->previous);
  p->previous = std::move(p->current);
  p->current = kp;
  indices_[kp->localIndex] = {p, kp};
  p->endpoint = from;
  p->lastReceived = now;
  p->lastHandshake = now;
  p->lastHandshakeWall = std::chrono::system_clock::now();
  p->handshakeStarted.reset();
  // Lifts the 5-second spacing, so a renewal needed soon after is not held back by the initiation
  // that has just succeeded.
  p->lastInitiation.reset();
  Verbose("peer(" + p->name + ") - Received handshake response");
  // The responder may send only once it has heard from the new session: confirm at once.
  if (p->staged.empty()) {
    SendData(p, {}, now, a);
  } else {
    SendStaged(p, now, a);
  }
}

// Nothing is sent again from here: the cookie is kept in the peer's generator for later messages,
// normally the timer's next retry.
void DeviceImpl::ReceiveCookie(std::span<const uint8_t> msg) {
  auto it = indices_.find(GetLE32(msg.data() + 4));
  if (it == indices_.end()) return;
  if (it->second.peer->cookies.ConsumeReply(msg))
    Verbose("peer(" + it->second.peer->name + ") - Received cookie reply");
}

void DeviceImpl::PrepareTransport(std::span<uint8_t> msg, const AddrPort& from, Clock::time_point now, Actions& a) {
  auto it = indices_.find(GetLE32(msg.data() + 4));
  if (it == indices_.end() || !it->second.keypair) return;
  auto kp = it->second.keypair;
  if (now - kp->created >= kRejectAfterTime) return;
  uint64_t counter = GetLE64(msg.data() + 8);
  if (counter >= ReplayWindow::kRejectAfterMessages) return;
  a.open = PendingOpen{it->second.peer, kp, counter, msg, from};
}

void DeviceImpl::FinishTransport(const PendingOpen& po, std::span<uint8_t> plain, Clock::time_point now, Actions& a) {
  auto& p = po.peer;
  auto& kp = po.kp;
  auto& from = po.from;
  auto msg = po.msg;
  // The peer or its session may have gone while the packet was opened.
  if (p->removed || (kp != p->current && kp != p->previous && kp != p->next)) return;
  if (!kp->replay.Accept(po.counter)) return;
  // The responder's new session is confirmed by the first packet on it.
  if (kp == p->next) {
    DropKeypair(p->previous);
    p->previous = std::move(p->current);
    p->current = std::move(p->next);
    p->lastHandshake = now;
    p->lastHandshakeWall = std::chrono::system_clock::now();
    SendStaged(p, now, a);
  }
  if (p->endpoint != from) p->endpoint = from;
  p->lastReceived = now;
  p->rxBytes += msg.size();
  if (kp->initiator && p->hs.state() != Handshake::State::kInitiationCreated &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout && kp == p->current)
    StartHandshake(p, now, a);
  if (plain.empty()) return;  // keep-alive
  size_t length = 0;
  auto src = SourceAndLength(plain, length);
  if (!src) return;
  auto owner = PeerFor(*src);
  if (owner != p) return;  // not from an address this peer may use
  p->lastDataReceived = now;
  a.inbound.push_back(plain.first(length));
}

void DeviceImpl::Tick(Clock::time_point now, Actions& a) {
  for (auto& [key, p] : peers_) {
    auto& peer = p;
    if (peer->hs.state() == Handshake::State::kInitiationCreated && peer->lastInitiation &&
        now - *peer->lastInitiation >= peer->retransmitAfter + peer->retransmitJitter) {
      if (peer->handshakeStarted && now - *peer->handshakeStarted >= kRekeyAttemptTime) {
        Verbose("peer(" + peer->name + ") - Handshake did not complete after " +
                std::to_string(kRekeyAttemptTime.count()) + " seconds, giving up");
        peer->staged.clear();
        auto old = indices_.find(peer->hs.localIndex());
        if (old != indices_.end() && !old->second.keypair) indices_.erase(old);
        peer->hs.Clear();
        peer->handshakeStarted.reset();
      } else {
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(peer->retransmitAfter).count();
        Verbose("peer(" + peer->name + ") - Handshake did not complete after " + std::to_string(waited) +
                (waited == 1 ? " second" : " seconds") + ", retrying");
        SendInitiation(peer, now, a, true);
      }
    }
    // Data came in and nothing went out since: tell the peer we are alive.
    if (peer->lastDataReceived && now - *peer->lastDataReceived >= kKeepaliveTimeout &&
        (!peer->lastSent || *peer->lastSent < *peer->lastDataReceived) && IsValidFor(peer->current, now))
      SendData(peer, {}, now, a);
    // Data went out and nothing came back: the session may be gone.
    if (peer->lastDataSent && now - *peer->lastDataSent >= kKeepaliveTimeout + kRekeyTimeout &&
        (!peer->lastReceived || *peer->lastReceived < *peer->lastDataSent) &&
        peer->hs.state() != Handshake::State::kInitiationCreated) {
      peer->lastDataSent.reset();
      StartHandshake(peer, now, a);
    }
    if (peer->keepalive > 0 && peer->endpoint &&
        (!peer->lastSent || now - *peer->lastSent >= std::chrono::seconds(peer->keepalive)))
      SendKeepalive(peer, now, a);
    if (peer->lastHandshake && now - *peer->lastHandshake >= 3 * kRejectAfterTime) {
      Verbose("peer(" + peer->name + ") - Removing all keys, since we haven't received a new one in 540 seconds");
      DropKeypair(peer->current);
      DropKeypair(peer->previous);
      DropKeypair(peer->next);
      peer->lastHandshake.reset();
    }
  }
}

// Runs under mu_ with input already parsed and validated. The private key comes first because
// peers are compared with it and precompute from it, and replacing all peers comes before adding
// the new ones.
void DeviceImpl::Apply(const UapiConfig& cfg) {
  if (cfg.privateKey) {
    self_.SetPrivate(*cfg.privateKey);
    checker_.Init(self_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      // The iterator moves on before the peer is handled, as RemovePeer erases the entry it
      // pointed to; the copied pointer keeps the peer alive meanwhile.
      auto p = (it++)->second;
      if (self_.set && p->pub == self_.pub) {
        RemovePeer(p);
        continue;
      }
      // Existing sessions and handshakes belong to the old identity, so they are dropped and the
      // peer's precomputed values are made again.
      ClearSessions(*p);
      p->hs.Precompute(self_);
    }
  }
  if (cfg.listenPort && *cfg.listenPort != listenPort_) {
    listenPort_ = *cfg.listenPort;
    // A running device moves to the new port: the bind is reopened there (its receiving task
    // waits out the gap).
    if (up_) {
      opt_.bind->Close();
      auto self = shared_from_this();
      // Copied because the task runs later, without mu_. If the reopening fails, the error is
      // logged and IpcSet has already returned.
      uint16_t port = listenPort_;
      Spawn(ex_, [self, port]() -> Task<> {
        auto r = co_await self->opt_.bind->Open(port);
        if (!r) self->LogError("Failed to bind to port " + std::to_string(port) + ": " + r.error().Message());
      });
    }
  }
  if (cfg.amnezia) awg_ = *cfg.amnezia;
  if (cfg.replacePeers)
    while (!peers_.empty()) RemovePeer(peers_.begin()->second);
  for (auto& pc : cfg.peers) {
    auto it = peers_.find(pc.publicKey.b);
    std::shared_ptr<Peer> p = it == peers_.end() ? nullptr : it->second;
    if (pc.remove) {
      if (p) RemovePeer(p);
      continue;
    }
    if (!p) {
      if (pc.updateOnly) continue;
      if (self_.set && pc.publicKey == self_.pub) {
        Verbose("Ignoring a peer with the device's own public key");
        continue;
      }
      p = std::make_shared<Peer>();
      p->pub = pc.publicKey;
      p->name = ShortName(p->pub);
      p->hs.SetPeer(p->pub, Key{});
      p->hs.Precompute(self_);
      p->cookies.Init(p->pub);
      peers_[p->pub.b] = p;
      Verbose("peer(" + p->name + ") - Created");
    }
    // Precompute is repeated because SetPeer has just replaced the handshake's peer settings.
    if (pc.presharedKey) p->hs.SetPeer(p->pub, *pc.presharedKey), p->hs.Precompute(self_);
    if (pc.endpoint) p->endpoint = *pc.endpoint;
    if (pc.replaceAllowedIPs) std::erase_if(allowed_, [&](const AllowedIP& a) { return a.peer == p; });
    for (auto& prefix : pc.allowedIPs) {
      std::erase_if(allowed_, [&](const AllowedIP& a) { return a.prefix == prefix; });
      allowed_.push_back({prefix, p});
    }
    if (pc.keepalive) {
      bool turnedOn = *pc.keepalive > 0 && p->keepalive == 0;
      p->keepalive = *pc.keepalive;
      if (turnedOn && up_) p->lastSent.reset();  // the timer sends one at its next tick
    }
  }
  // PeerFor depends on this order. It is restored once, after all peers have been handled, while
  // mu_ is still held.
  std::stable_sort(allowed_.begin(), allowed_.end(),
                   [](const AllowedIP& a, const AllowedIP& b) { return a.prefix.bits > b.prefix.bits; });
}

// Parsing and validation finish before Apply changes anything, so rejected text leaves the device
// as it was.
Result<> DeviceImpl::IpcSet(std::string_view text) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error::New("device closed"));
  auto cfg = ParseUapi(text, opt_.amnezia ? &awg_ : nullptr, [this](std::string line) { Verbose(std::move(line)); });
  if (!cfg) return Fail(cfg.error());
  if (cfg->amnezia) {
    if (auto ok = cfg->amnezia->Validate(); !ok) return Fail(ok.error());
  }
  Apply(*cfg);
  return {};
}

// Returns the private and preshared keys in plain hex, so the result must be handled as a secret.
// Peers come in the byte order of their public keys, as the map keeps them.
std::string DeviceImpl::IpcGet() const {
  std::lock_guard lock(mu_);
  std::string out;
  if (self_.set) out += "private_key=" + Hex(self_.priv) + "\n";
  if (listenPort_) out += "listen_port=" + std::to_string(listenPort_) + "\n";
  for (auto& [key, p] : peers_) {
    out += "public_key=" + Hex(p->pub) + "\n";
    if (!p->hs.psk().IsZero()) out += "preshared_key=" + Hex(p->hs.psk()) + "\n";
    out += "protocol_version=1\n";
    if (p->endpoint) out += "endpoint=" + p->endpoint->String() + "\n";
    int64_t sec = 0, nsec = 0;
    if (p->lastHandshakeWall) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p->lastHandshakeWall->time_since_epoch()).count();
      // Splits the time into whole seconds and the rest: 1700000000.5 s is reported as 1700000000
      // and 500000000. Both stay 0 before the first handshake.
      sec = ns / 1000000000;
      nsec = ns % 1000000000;
    }
    out += "last_handshake_time_sec=" + std::to_string(sec) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(nsec) + "\n";
    out += "tx_bytes=" + std::to_string(p->txBytes) + "\n";
    out += "rx_bytes=" + std::to_string(p->rxBytes) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(p->keepalive) + "\n";
    for (auto& a : allowed_)
      if (a.peer == p) out += "allowed_ip=" + a.prefix.String() + "\n";
  }
  return out;
}

Task<> DeviceImpl::Flush(Actions a, bool onSendExecutor) {
  SealAll(a);
  if (!a.inbound.empty()) {
    // Finished before the first suspension: the spans point into the reader's buffers, which its
    // next read overwrites.
    opt_.tun->WriteBatch(a.inbound);
  }
  if (a.sends.empty()) co_return;
  if (!onSendExecutor) {
    // Every datagram leaves from the device's executor: the bind is not called from two threads.
    a.inbound.clear();
    auto self = shared_from_this();
    Spawn(ex_, [self, a = std::move(a)]() mutable { return self->Flush(std::move(a), true); });
    co_return;
  }
  std::vector<std::span<uint8_t>> packets;
  std::vector<AddrPort> to;
  packets.reserve(a.sends.size());
  to.reserve(a.sends.size());
  for (auto& o : a.sends) {
    // These spans point into a.sends, which this coroutine owns, so the bytes stay put until the
    // send has finished.
    packets.emplace_back(o.data);
    to.push_back(o.to);
  }
  auto send = opt_.bind->SendBatch(packets, to);
  auto r = co_await std::move(send);
  if (!r) Verbose("Failed to send a packet to " + a.sends.front().to.String() + ": " + r.error().Message());
  std::lock_guard lock(mu_);
  // The whole batch is counted even if sending failed; the number feeds the signature packets and
  // is not a delivery count.
  sentDatagrams_ += static_cast<uint32_t>(a.sends.size());
}

Task<> DeviceImpl::TunLoop() {
  auto self = shared_from_this();
  // The first buffer takes a packet of any size, the others one of the tunnel's MTU (the stack
  // hands out no larger ones but for echo replies, which then wait for the next first buffer).
  size_t mtu = std::clamp<size_t>(static_cast<size_t>(std::max(opt_.tun->MTU(), 0)), 576, kBufSize);
  // With an MTU of 1420 this is 65535 + 63 * 1420 = 154995 bytes, against about 4 MB if all 64
  // buffers were full-sized.
  std::vector<uint8_t> storage(kBufSize + (kTunBatch - 1) * mtu);
  std::array<std::span<uint8_t>, kTunBatch> bufs;
  bufs[0] = {storage.data(), kBufSize};
  for (size_t i = 1; i < kTunBatch; ++i) bufs[i] = {storage.data() + kBufSize + (i - 1) * mtu, mtu};
  std::array<size_t, kTunBatch> sizes{};
  for (;;) {
    auto r = co_await opt_.tun->ReadBatch(bufs, sizes);
    Actions a;
    {
      std::lock_guard lock(mu_);
      // Tested before the read result: closing the tun makes the read fail, and that is a normal
      // end, not an error to log.
      if (closed_) co_return;
      if (!r) {
        LogError("Failed to read packet from TUN device: " + r.error().Message());
        co_return;
      }
      auto now = Clock::now();
      for (size_t i = 0; i < std::min(*r, kTunBatch); ++i) {
        std::span<const uint8_t> pkt(bufs[i].data(), sizes[i]);
        auto dst = Destination(pkt);
        // Packets with an unusable header, or with a destination no peer owns, are skipped; the
        // rest of the batch goes on.
        if (!dst) continue;
        auto p = PeerFor(*dst);
        if (!p) continue;
        SendData(p, pkt, now, a);
      }
    }
    if (a.sends.empty()) continue;
    auto flush = Flush(std::move(a));
    // The next batch is read once this one has been handed to the bind, so a slow socket holds
    // back the tun instead of filling memory.
    co_await std::move(flush);
  }
}

Task<> DeviceImpl::BindLoop() {
  auto self = shared_from_this();
  // Datagrams taken from the bind at once: opened one by one, their packets handed to the stack
  // together.
  std::vector<uint8_t> storage(kBindBatch * kBufSize);
  std::array<std::span<uint8_t>, kBindBatch> bufs;
  // Each slot takes the largest datagram, since a peer may send any size up to that. Opened
  // packets stay in their slot until they are written to the tun.
  for (size_t i = 0; i < kBindBatch; ++i) bufs[i] = {storage.data() + i * kBufSize, kBufSize};
  std::array<size_t, kBindBatch> sizes{};
  std::array<AddrPort, kBindBatch> from;
  for (;;) {
    auto recv = opt_.bind->ReceiveBatch(bufs, sizes, from);
    auto r = co_await std::move(recv);
    Actions a;
    if (r) {
      for (size_t i = 0; i < std::min(*r, kBindBatch); ++i)
        if (!ReceiveDatagram({bufs[i].data(), std::min(sizes[i], kBufSize)}, from[i], a)) co_return;
    } else {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
      }
      // The bind reports and reopens on its own; pause so a broken socket is not spun on.
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(kUseTuple);
      continue;
    }
    auto flush = Flush(std::move(a), !rxSeparate_);
    // Has to complete before the next receive, because the opened packets still lie in the buffers
    // that receive will fill.
    co_await std::move(flush);
  }
}

Task<> DeviceImpl::TimerLoop() {
  auto self = shared_from_this();
  auto timer = tickTimer_;
  for (;;) {
    timer->expires_after(kTick);
    // The wait's result is ignored: Close cancels the timer merely to wake the loop early, and
    // closed_ decides whether it ends.
    co_await timer->async_wait(kUseTuple);
    Actions a;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      Tick(Clock::now(), a);
    }
    if (a.sends.empty()) continue;
    auto flush = Flush(std::move(a));
    co_await std::move(flush);
  }
}

Task<Result<>> DeviceImpl::Up() {
  uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(Error::New("device closed"));
    if (up_) co_return Result<>{};
    port = listenPort_;
  }
  // The bind's sockets live on the executor that opens them, and every operation from another
  // thread hops there and back: opened on the device's own executor, its packets cost no hop.
  auto ex = Runtime::Default().Next();
  auto open = net::RunOn(ex, shared_from_this(), opt_.bind->Open(port));
  auto r = co_await std::move(open);
  if (!r) co_return Fail(Errorf("bind open: %w", r.error()));
  std::unique_lock lock(mu_);
  if (closed_) co_return Fail(Error::New("device closed"));
  if (up_) co_return Result<>{};
  up_ = true;
  ex_ = ex;
  tickTimer_ = std::make_shared<asio::steady_timer>(ex_);
  auto self = shared_from_this();
  // Sealing (tun side) and opening (bind side) run on two threads when two or more workers are
  // asked for; by default on one (two devices back to back over loopback went faster so, the
  // cross-thread wake-ups costing more than the cipher).
  auto rx = opt_.workers >= 2 ? Runtime::Default().Next() : ex_;
  rxSeparate_ = rx != ex_;
  lock.unlock();
  // Started outside the lock: a loop on this thread's executor begins at once, and one with a
  // packet ready takes the lock before it first waits.
  Spawn(ex, [self]() { return self->TunLoop(); });
  Spawn(rx, [self]() { return self->BindLoop(); });
  Spawn(ex, [self]() { return self->TimerLoop(); });
  Verbose("Interface state was Down, requested Up, now Up");
  co_return Result<>{};
}

// Handles one datagram synchronously and returns the answers instead of sending them; their
// destination addresses are not passed on. It works on a copy because transport data is decrypted
// in place.
std::vector<std::vector<uint8_t>> DeviceImpl::Feed(std::span<const uint8_t> datagram, AddrPort from) {
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  Actions a;
  if (!ReceiveDatagram(copy, from, a)) return {};
  SealAll(a);
  for (auto& pkt : a.inbound)
    if (opt_.tun) (void)opt_.tun->Write(pkt);
  std::vector<std::vector<uint8_t>> out;
  for (auto& o : a.sends) out.push_back(std::move(o.data));
  return out;
}

void DeviceImpl::Close() {
  std::shared_ptr<asio::steady_timer> timer;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before anything is closed, so that a loop woken by a failing read, receive or timer sees
    // it and ends.
    closed_ = true;
    timer = tickTimer_;
    ex = ex_;
  }
  if (opt_.bind) opt_.bind->Close();
  if (opt_.tun) opt_.tun->Close();
  // An asio timer must not be used from two threads at once, so the cancel runs on the timer's own
  // executor, and the lambda keeps the timer alive until then.
  if (timer) asio::post(ex, [timer] { timer->cancel(); });
  // Outside the locked block above, because it takes the same non-recursive mutex.
  Wipe();
  Verbose("Device closed");
}

}  // namespace

// Fallback for binds without batching: waits for one datagram, fills the first buffer and reports
// a count of 1.
Task<Result<size_t>> Bind::ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                        std::span<AddrPort> from) {
  if (bufs.empty() || sizes.empty() || from.empty()) co_return Fail(Error::New("short buffer"));
  auto r = co_await Receive(bufs[0], from[0]);
  if (!r) co_return Fail(r.error());
  sizes[0] = *r;
  co_return size_t{1};
}

// Fallback that sends one by one, in order. The first failure ends it, and the remaining packets
// are not sent.
Task<Result<>> Bind::SendBatch(std::span<const std::span<uint8_t>> packets, std::span<const AddrPort> to) {
  for (size_t i = 0; i < packets.size() && i < to.size(); ++i) {
    auto send = Send(packets[i], to[i]);
    auto r = co_await std::move(send);
    if (!r) co_return r;
  }
  co_return Result<>{};
}

// Fallback that writes the packets singly. A failed write loses that packet and the others still
// go out, as IP allows for loss.
void TunDevice::WriteBatch(std::span<const std::span<const uint8_t>> packets) {
  for (auto& p : packets) (void)Write(p);
}

// Fallback for devices without batching: one packet per call, in the first buffer, which TunLoop
// makes large enough for any size.
Task<Result<size_t>> TunDevice::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  if (bufs.empty() || sizes.empty()) co_return Fail(Error::New("short buffer"));
  auto r = co_await Read(bufs[0]);
  if (!r) co_return Fail(r.error());
  sizes[0] = *r;
  co_return size_t{1};
}

std::shared_ptr<Device> Device::Create(DeviceOptions options) {
  return std::make_shared<DeviceImpl>(std::move(options));
}

}  // namespace vantorel::wireguard
