/*
 * Accepts sealed segments over TCP and UDP, finds which user's key opens them, and turns each
 * accepted session into a relay to a destination. The two underlays, serveTcp and udpLoop, do the
 * opening and hand numbered segments to Session::Deliver. Bytes coming back from the destination
 * go through Session::Send, which seals them and passes them to the underlay's emit callback.
 * Metadata is sealed under one nonce and a payload under the next, so both directions must advance
 * the nonce in step. Session state belongs to the server's single io thread and has no locks;
 * tests read atomic counters and the ports from outside.
 */
#pragma once
// A mieru server for the client's tests, on 127.0.0.1 over TCP and UDP, on a thread of its own.
// It is written from the protocol note and the client's documented choices (the open-session
// payload, status codes, acknowledgement) apart from the client's code: its own key schedule,
// metadata layout, AEAD calls and nonce arithmetic, so that a fault in the client's codec shows
// here instead of being shared. Connect requests are relayed to the named TCP destination, UDP
// associate requests to the named UDP destinations. Its clock is injectable; a segment whose
// timestamp is more than 4 minutes from it is refused, as is one no user's key opens.

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/asio.h"

namespace vantorel::testing {

namespace mierusrv {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 24>;

inline std::array<uint8_t, 32> Sha256(const Bytes& in) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The key of a user for a sender whose clock showed `t` seconds.
inline Key KeyAt(const std::string& user, const std::string& password, int64_t t) {
  // The zero byte between password and user keeps the pair unambiguous: "ab" with "c" and "a" with
  // "bc" would otherwise hash alike.
  Bytes in(password.begin(), password.end());
  in.push_back(0);
  in.insert(in.end(), user.begin(), user.end());
  auto hashed = Sha256(in);
  // For example, t = 1000 gives 1060 / 120 = 8, so 960, while t = 1020 gives 1080 / 120 = 9, so
  // 1080. Sender and receiver derive the same key whenever their clocks round to the same
  // multiple.
  int64_t rounded = (t + 60) / 120 * 120;  // nearest multiple of 120, halves up (t > 0 here)
  Bytes be(8);
  for (int i = 0; i < 8; i++) be[i] = uint8_t(uint64_t(rounded) >> (56 - 8 * i));
  auto salt = Sha256(be);
  Key k{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed.data()), 32, salt.data(), 32, 64, EVP_sha256(), 32, k.data());
  return k;
}

// Adds one to the nonce as a 24-byte big-endian number. The carry moves left only while a byte
// wraps to zero: an ending of 00 ff becomes 01 00, and the loop stops there.
inline void Bump(Nonce& n) {
  for (int i = 23; i >= 0; i--)
    if (++n[size_t(i)] != 0) break;
}

// The result is the ciphertext followed by the 16-byte tag, so a 32-byte metadata block becomes
// the 48 bytes the readers ask for. The caller must bump the nonce afterwards before sealing
// anything else under the same key.
inline Bytes Seal(const Key& k, const Nonce& n, const Bytes& plain) {
  Bytes out(plain.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                             n.data(), k.data());
  return out;
}

// Returns nothing when the input is shorter than a tag or fails authentication, which is how
// findKey tells a wrong key from the right one. An input of exactly 16 bytes that authenticates
// gives an empty, but present, result.
inline std::optional<Bytes> Open(const Key& k, const Nonce& n, const uint8_t* ct, size_t len) {
  if (len < 16) return std::nullopt;
  Bytes out(len - 16);
  unsigned long long got = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &got, nullptr, ct, len, nullptr, 0, n.data(), k.data()) !=
      0)
    return std::nullopt;
  return out;
}

inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// What the server reads of a metadata block.
struct Meta {
  // Types 2 to 5 fill status and leave prefix and unack at zero; types 6 to 11 fill unack and
  // prefix and leave status at zero. The minutes field is the sender's clock in whole minutes,
  // compared in timeOk.
  uint8_t type = 0;
  uint32_t minutes = 0, sid = 0, seq = 0, unack = 0;
  uint8_t status = 0;
  size_t prefix = 0, length = 0, suffix = 0;
};

// Reads up to index 24 without a size check, so b must hold at least 25 bytes; the callers pass
// the 32 bytes opened from a 48-byte block. A type outside 2 to 11 gives nothing, which the
// underlays treat like a failed opening.
inline std::optional<Meta> ParseMeta(const Bytes& b) {
  Meta m;
  m.type = b[0];
  if (m.type < 2 || m.type > 11) return std::nullopt;
  m.minutes = Be32(&b[2]);
  m.sid = Be32(&b[6]);
  m.seq = Be32(&b[10]);
  if (m.type <= 5) {
    m.status = b[14];
    m.length = Be16(&b[15]);
    m.suffix = b[17];
  } else {
    m.unack = Be32(&b[14]);
    m.prefix = b[21];
    m.length = Be16(&b[22]);
    m.suffix = b[24];
  }
  return m;
}

// The bytes that follow the metadata on the wire. An empty payload is left out altogether, tag
// included: prefix 3, length 100, suffix 5 gives 3 + 116 + 5 = 124, but with length 0 just 8.
inline size_t RestOf(const Meta& m) { return m.prefix + (m.length ? m.length + 16 : 0) + m.suffix; }

}  // namespace mierusrv

class MieruServer {
 public:
  using Users = std::vector<std::pair<std::string, std::string>>;

  // The injected clock is called on the server's thread, so a test that changes its time must do
  // so in a thread-safe way. Port 0 lets the kernel choose, and the TCP and UDP ports are chosen
  // separately, so a test has to ask for each.
  explicit MieruServer(Users users, std::function<int64_t()> now = {})
      : users_(std::move(users)), now_(std::move(now)), acc_(io_), udp_(io_) {
    if (!now_) now_ = [] { return int64_t(time(nullptr)); };
    boost::system::error_code ec;
    acc_.open(asio::ip::tcp::v4(), ec);
    acc_.bind({asio::ip::address_v4::loopback(), 0}, ec);
    acc_.listen(64, ec);
    udp_.open(asio::ip::udp::v4(), ec);
    udp_.bind({asio::ip::address_v4::loopback(), 0}, ec);
    ok_ = !ec;
    // Both loops are queued before the thread exists, so io_.run() finds work at once and does not
    // return early.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    asio::co_spawn(io_, udpLoop(), asio::detached);
    th_ = std::thread([this] { io_.run(); });
  }
  ~MieruServer() {
    // Sockets and sessions are used on the io thread without locks, so the closing is posted there
    // instead of being done from the destroying thread. The join must follow before members are
    // destroyed, since the thread still uses them until run() returns.
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
      udp_.close(ec);
      for (auto& [_, s] : udpSessions_) s->End();
      for (auto& w : tcpSessions_)
        if (auto s = w.lock()) s->End();
      io_.stop();
    });
    th_.join();
  }
  MieruServer(const MieruServer&) = delete;
  MieruServer& operator=(const MieruServer&) = delete;

  bool Ok() const { return ok_; }
  uint16_t TcpPort() const { return acc_.local_endpoint().port(); }
  uint16_t UdpPort() const { return udp_.local_endpoint().port(); }
  // Opened counts sessions whose request parsed, even if the connect then fails. Refused counts
  // first segments over TCP, or datagrams from an address without a session, that no key opened or
  // whose type or time was out of range. Ended counts each session once, however it finished.
  int Opened() const { return opened_.load(); }
  int Refused() const { return refused_.load(); }
  int Ended() const { return ended_.load(); }

 private:
  using Bytes = mierusrv::Bytes;
  using Key = mierusrv::Key;
  using Nonce = mierusrv::Nonce;
  using tcp = asio::ip::tcp;
  using udp = asio::ip::udp;

  // A key that opens the metadata at the start of `ct` (48 bytes) under `n`: the users whose hint
  // matches first, then every user; five salts around the server's clock each.
  std::optional<std::pair<Key, Bytes>> findKey(const Nonce& n, const uint8_t* ct) {
    std::vector<const std::pair<std::string, std::string>*> order;
    for (const auto& u : users_) {
      Bytes in(u.first.begin(), u.first.end());
      in.insert(in.end(), n.begin(), n.begin() + 16);
      // The hint is the first 4 bytes of SHA-256 over the user name and nonce bytes 0 to 15,
      // carried in nonce bytes 20 to 23. It only decides who is tried first: a wrong hint still
      // succeeds through the full list added below, at the cost of more key derivations.
      if (std::memcmp(mierusrv::Sha256(in).data(), n.data() + 20, 4) == 0) order.push_back(&u);
    }
    for (const auto& u : users_) order.push_back(&u);
    int64_t now = now_();
    for (auto* u : order) {
      // Keys change in steps of 120 seconds, so two steps either way cover a client clock up to
      // 240 seconds off. The unshifted time comes first because it is the likeliest match.
      for (int64_t d : {0, -120, 120, -240, 240}) {
        Key k = mierusrv::KeyAt(u->first, u->second, now + d);
        if (auto p = mierusrv::Open(k, n, ct, 48)) return std::pair{k, *p};
      }
    }
    return std::nullopt;
  }

  bool timeOk(const mierusrv::Meta& m) const {
    // Both sides are whole minutes, so the limit is on the difference of the truncated values: a
    // server at minute 100 takes 96 to 104.
    int64_t mine = now_() / 60;
    int64_t d = mine - int64_t(m.minutes);
    return d >= -4 && d <= 4;
  }

  // One session: its destination side and the segments it sends; the underlay delivers to it
  // the client's numbered segments in order.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(MieruServer* srv, Key key, uint32_t sid, bool datagram)
        : srv_(srv), key_(key), sid_(sid), datagram_(datagram), target_(srv->io_), assoc_(srv->io_) {}
    virtual ~Session() = default;
    // The underlay sets both callbacks right after construction, before the first Deliver. They
    // let the same session code serve a byte stream and datagrams; type and seq are passed so that
    // UDP can track what awaits acknowledgement.
    std::function<void(Bytes, uint8_t type, uint32_t seq)> emit;  // a sealed segment (or datagram) for the underlay
    std::function<void()> ended;

    // May be called repeatedly and from several coroutines; done_ makes the first call the one
    // that counts. Closing the sockets makes the pending reads on them complete with an error,
    // which is how the relay coroutines come to finish.
    void End() {
      if (done_) return;
      done_ = true;
      srv_->ended_++;
      boost::system::error_code ec;
      target_.close(ec);
      assoc_.close(ec);
      if (ended) ended();
    }
    bool Done() const { return done_; }
    const Key& KeyOf() const { return key_; }
    uint32_t Sid() const { return sid_; }

    // Seals and emits one segment; numbered ones take the next sequence number.
    uint32_t Send(uint8_t type, uint8_t status, const Bytes& payload, uint32_t unack = 0) {
      // Builds the bytes in wire order: nonce where needed, sealed metadata, prefix padding,
      // sealed payload, suffix padding. The payload length is written as 16 bits, so the payload
      // must not exceed 65535 bytes.
      Bytes meta(32, 0);
      meta[0] = type;
      mierusrv::Put32(&meta[2], uint32_t(srv_->now_() / 60));
      mierusrv::Put32(&meta[6], sid_);
      // An acknowledgement (type 9) shows the next number without using it up. After segments 0
      // and 1 it carries 2, and so does the next data segment; had it taken the number, the client
      // would wait for a segment that is never resent.
      uint32_t seq = type == 9 ? seq_ : seq_++;
      mierusrv::Put32(&meta[10], seq);
      size_t prefix = 0, suffix = randombytes_uniform(17);
      if (type <= 5) {
        meta[14] = status;
        mierusrv::Put16(&meta[15], uint16_t(payload.size()));
        meta[17] = uint8_t(suffix);
      } else {
        prefix = type == 9 ? 0 : randombytes_uniform(17);
        mierusrv::Put32(&meta[14], unack);
        mierusrv::Put16(&meta[18], 64);
        meta[21] = uint8_t(prefix);
        mierusrv::Put16(&meta[22], uint16_t(payload.size()));
        meta[24] = uint8_t(suffix);
      }
      Bytes out;
      Nonce local{};
      Nonce* n = &sendNonce_;
      // A stream sends its nonce once, ahead of the first segment, and sendNonce_ then counts on
      // for the life of the connection. A datagram may be lost or reordered, so each carries a
      // fresh random nonce and can be opened on its own.
      if (datagram_ || !nonceSent_) {
        randombytes_buf(local.data(), local.size());
        if (!datagram_) sendNonce_ = local, nonceSent_ = true;
        if (datagram_) n = &local;
        out.insert(out.end(), local.begin(), local.end());
      }
      // The order of sealing and bumping must match the reader: metadata under n, payload under n
      // + 1, and no bump when there is no payload. Padding is not sealed and does not move the
      // nonce.
      auto sm = mierusrv::Seal(key_, *n, meta);
      mierusrv::Bump(*n);
      out.insert(out.end(), sm.begin(), sm.end());
      Bytes pad(prefix);
      if (!pad.empty()) randombytes_buf(pad.data(), pad.size());
      out.insert(out.end(), pad.begin(), pad.end());
      if (!payload.empty()) {
        auto sp = mierusrv::Seal(key_, *n, payload);
        mierusrv::Bump(*n);
        out.insert(out.end(), sp.begin(), sp.end());
      }
      pad.assign(suffix, 0);
      if (!pad.empty()) randombytes_buf(pad.data(), pad.size());
      out.insert(out.end(), pad.begin(), pad.end());
      if (emit) emit(std::move(out), type, seq);
      return seq;
    }
    virtual uint32_t Unack() const { return 0; }
    uint32_t SendData(const Bytes& payload) { return Send(7, 0, payload, Unack()); }

    // A numbered segment of the client, in order.
    Task<> Deliver(mierusrv::Meta m, Bytes payload) {
      // Holds the session alive across the awaits below, since its owner may drop it meanwhile.
      // The payload lives in this coroutine's frame, so the functions awaited here may take it by
      // reference.
      auto self = shared_from_this();
      if (done_) co_return;
      if (!open_) {
        if (m.type != 2) co_return End();
        co_await openSession(payload);
        co_return;
      }
      switch (m.type) {
        case 6: co_await toTarget(payload); break;
        case 4:
          // The answer has to be sent before End, because over TCP End marks the outbox as closing
          // and the writer shuts the sending side once the queue is empty.
          Send(5, 0, {});
          End();
          break;
        case 5: End(); break;
        default: End();
      }
    }

   private:
    Task<> openSession(const Bytes& req) {
      auto self = shared_from_this();
      const Bytes fail = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
      const Bytes ok = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      // The request is 5, a command, 0, then the address. Command 3 opens a UDP association and
      // other values are taken as a connect.
      if (req.size() < 4 || req[0] != 5 || req[2] != 0) {
        Send(3, 1, fail);
        co_return End();
      }
      size_t used = 0;
      auto addr = parseAddr(req.data() + 3, req.size() - 3, used);
      // The address must fill the rest exactly. For 5 1 0 1 127 0 0 1 0 80 the request has 10
      // bytes and parseAddr uses 7, which equals 10 - 3; a trailing byte would fail the request.
      if (!addr || used != req.size() - 3) {
        Send(3, 1, fail);
        co_return End();
      }
      srv_->opened_++;
      open_ = true;
      if (req[1] == 3) {
        boost::system::error_code ec;
        // An open assoc_ is also what marks the session as an association: toTarget tests it to
        // choose between framed datagrams and a plain byte stream.
        assoc_.open(udp::v4(), ec);
        assoc_.bind({asio::ip::address_v4::loopback(), 0}, ec);
        Send(3, 0, ok);
        asio::co_spawn(srv_->io_, fromAssociate(), asio::detached);
        co_return;
      }
      auto [ec] = co_await target_.async_connect(tcp::endpoint(addr->first, addr->second), kUseTuple);
      if (ec) {
        Send(3, 1, fail);
        co_return End();
      }
      Send(3, 0, ok);
      asio::co_spawn(srv_->io_, fromTarget(), asio::detached);
    }

    // ATYP, address, port; names are resolved (only loopback names are used by the tests).
    std::optional<std::pair<asio::ip::address, uint16_t>> parseAddr(const uint8_t* p, size_t n, size_t& used) {
      // On success, used covers type, address and port, and the caller checks or skips by it. The
      // size tests include the two port bytes, so the final Be16 stays in bounds. For "localhost"
      // the port starts at 2 + 9 = 11 and used is 13.
      if (n < 1) return std::nullopt;
      asio::ip::address a;
      size_t at = 1;
      if (p[0] == 1 && n >= 7) {
        a = asio::ip::address_v4({p[1], p[2], p[3], p[4]});
        at = 5;
      } else if (p[0] == 4 && n >= 19) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), p + 1, 16);
        a = asio::ip::address_v6(b);
        at = 17;
      } else if (p[0] == 3 && n >= 2 && n >= size_t(2 + p[1] + 2)) {
        std::string name(reinterpret_cast<const char*>(p + 2), p[1]);
        // No lookup takes place: this one name maps to the IPv4 loopback address and other names
        // are rejected.
        if (name != "localhost") return std::nullopt;
        a = asio::ip::address_v4::loopback();
        at = 2 + p[1];
      } else {
        return std::nullopt;
      }
      used = at + 2;
      return std::pair{a, mierusrv::Be16(p + at)};
    }

    Task<> fromTarget() {
      auto self = shared_from_this();
      // Over UDP a read has to fit one datagram: 24 nonce, 48 metadata, up to 16 prefix, 1000 + 16
      // payload and up to 16 suffix make 1120 bytes at most. A stream has no such limit.
      Bytes b(datagram_ ? 1000 : 16384);
      for (;;) {
        // Waiting before the read leaves unread bytes in the destination's socket, so a slow
        // client slows the destination instead of growing the unacknowledged map. The wait can
        // outlast the session, hence the check after it.
        if (datagram_) co_await waitWindow();
        if (done_) co_return;
        auto [ec, n] = co_await target_.async_read_some(asio::buffer(b), kUseTuple);
        if (ec || done_) break;
        SendData(Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)));
      }
      // End of stream from the destination only announces the close. The session lives on, and
      // still takes client data, until the client answers with type 5 or sends its own close.
      if (!done_) Send(4, 0, {});
    }

    Task<> toTarget(const Bytes& payload) {
      if (!assoc_.is_open()) {
        // Queued behind one writer, so the underlay's reader never waits for the destination.
        targetOut_.push_back(payload);
        if (!targetWriting_) {
          targetWriting_ = true;
          asio::co_spawn(srv_->io_, drainTarget(), asio::detached);
        }
        co_return;
      }
      // 0x00, length, a SOCKS5 UDP datagram, 0xFF.
      frames_.insert(frames_.end(), payload.begin(), payload.end());
      // Frames may span segments or share one, so frames_ keeps the unfinished tail for the next
      // call. A whole frame takes len + 4 bytes: 5 bytes of data behind a 10-byte IPv4 header give
      // len 15 and a frame of 19.
      while (frames_.size() >= 3) {
        if (frames_[0] != 0) co_return End();
        size_t len = mierusrv::Be16(&frames_[1]);
        if (frames_.size() < len + 4) break;
        if (frames_[3 + len] != 0xff) co_return End();
        Bytes pkt(frames_.begin() + 3, frames_.begin() + std::ptrdiff_t(3 + len));
        frames_.erase(frames_.begin(), frames_.begin() + std::ptrdiff_t(len + 4));
        size_t used = 0;
        // A short packet, a nonzero fragment byte or an unusable address costs just that datagram,
        // while a wrong marker byte above ends the session, because the frame boundaries can no
        // longer be found.
        if (pkt.size() < 4 || pkt[2] != 0) continue;
        auto addr = parseAddr(pkt.data() + 3, pkt.size() - 3, used);
        if (!addr) continue;
        udp::endpoint to(addr->first, addr->second);
        co_await assoc_.async_send_to(asio::buffer(pkt.data() + 3 + used, pkt.size() - 3 - used), to, kUseTuple);
      }
    }

    Task<> drainTarget() {
      auto self = shared_from_this();
      while (!targetOut_.empty() && !done_) {
        // The bytes are moved into this frame before the pop, so they stay valid during the write
        // while toTarget appends to the queue.
        Bytes b = std::move(targetOut_.front());
        targetOut_.pop_front();
        auto [ec, n] = co_await asio::async_write(target_, asio::buffer(b), kUseTuple);
        if (ec) {
          End();
          break;
        }
      }
      // No await lies between finding the queue empty and this line, so a payload cannot slip in
      // and be left without a writer.
      targetWriting_ = false;
    }

    Task<> fromAssociate() {
      auto self = shared_from_this();
      Bytes b(1000);
      for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await assoc_.async_receive_from(asio::buffer(b), from, kUseTuple);
        if (ec || done_) co_return;
        // The socket was opened as IPv4, so to_v4 cannot fail here. The reply gets the same
        // framing toTarget reads: 5 bytes received become a 15-byte packet and a 19-byte frame.
        auto ip = from.address().to_v4().to_bytes();
        Bytes pkt = {0, 0, 0, 1, ip[0], ip[1], ip[2], ip[3], uint8_t(from.port() >> 8), uint8_t(from.port())};
        pkt.insert(pkt.end(), b.begin(), b.begin() + std::ptrdiff_t(n));
        Bytes f = {0, uint8_t(pkt.size() >> 8), uint8_t(pkt.size())};
        f.insert(f.end(), pkt.begin(), pkt.end());
        f.push_back(0xff);
        SendData(f);
      }
    }

   protected:
    virtual Task<> waitWindow() { co_return; }

    MieruServer* srv_;
    Key key_;
    uint32_t sid_;
    bool datagram_;
    bool open_ = false, done_ = false, nonceSent_ = false;
    uint32_t seq_ = 0;
    Nonce sendNonce_{};
    tcp::socket target_;
    udp::socket assoc_;
    Bytes frames_;
    std::deque<Bytes> targetOut_;
    bool targetWriting_ = false;
  };

  // TCP: one session per connection; writes queue behind one writer.
  Task<> serveTcp(tcp::socket sock) {
    // Socket, queue and flags are shared because the reader, the writer coroutine and the
    // session's callbacks all use them, and none is sure to outlive the others.
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    auto outbox = std::make_shared<std::deque<Bytes>>();
    auto writing = std::make_shared<bool>(false);
    auto closing = std::make_shared<bool>(false);
    auto drain = [s, outbox, writing, closing]() -> Task<> {
      while (!outbox->empty()) {
        Bytes b = std::move(outbox->front());
        outbox->pop_front();
        auto [ec, n] = co_await asio::async_write(*s, asio::buffer(b), kUseTuple);
        if (ec) break;
      }
      *writing = false;
      // The sending side is shut only after the queue has drained, so a final close answer reaches
      // the client before end of stream.
      if (*closing) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_send, ec);
      }
    };
    auto readFull = [s](Bytes& b, size_t n) -> Task<bool> {
      b.resize(n);
      if (n == 0) co_return true;
      auto [ec, got] = co_await asio::async_read(*s, asio::buffer(b), kUseTuple);
      co_return !ec;
    };
    Bytes buf;
    if (!co_await readFull(buf, 24)) co_return;
    Nonce n{};
    std::copy(buf.begin(), buf.end(), n.begin());
    std::shared_ptr<Session> sess;
    Key key{};
    for (;;) {
      if (!co_await readFull(buf, 48)) break;
      std::optional<Bytes> plain;
      // The first segment settles the key for the whole connection; later ones are opened with
      // that key alone and are not searched for.
      if (!sess) {
        auto found = findKey(n, buf.data());
        if (found) key = found->first, plain = found->second;
      } else {
        plain = mierusrv::Open(key, n, buf.data(), 48);
      }
      auto m = plain ? mierusrv::ParseMeta(*plain) : std::nullopt;
      if (!m || !timeOk(*m)) {
        if (!sess) refused_++;
        break;
      }
      // Reached only after a successful opening. A failed one leaves the loop, since with the
      // nonce out of step nothing later in the stream could be opened.
      mierusrv::Bump(n);
      if (!co_await readFull(buf, mierusrv::RestOf(*m))) break;
      Bytes payload;
      if (m->length) {
        auto p = mierusrv::Open(key, n, buf.data() + m->prefix, m->length + 16);
        if (!p) break;
        mierusrv::Bump(n);
        payload = std::move(*p);
      }
      if (!sess) {
        // The session is created for any first type; Deliver is what insists on type 2 and ends
        // the session otherwise.
        sess = std::make_shared<Session>(this, key, m->sid, false);
        tcpSessions_.push_back(sess);
        sess->emit = [this, outbox, writing, drain](Bytes b, uint8_t, uint32_t) {
          outbox->push_back(std::move(b));
          if (!*writing) {
            *writing = true;
            asio::co_spawn(io_, drain(), asio::detached);
          }
        };
        sess->ended = [this, outbox, writing, closing, drain] {
          *closing = true;
          if (!*writing) {
            *writing = true;
            asio::co_spawn(io_, drain(), asio::detached);
          }
        };
      }
      // Type 8 brings nothing but an acknowledgement, which an ordered stream has no use for.
      if (m->type == 8) continue;
      co_await sess->Deliver(*m, std::move(payload));
      if (sess->Done()) break;
    }
    if (sess) sess->End();
    // The connection closes once the writer has sent what is queued and the client is done.
    for (int i = 0; i < 500 && *writing; i++) {
      // At 10 ms a round, 500 rounds give the writer about 5 seconds, so a client that stops
      // reading cannot hold this step for ever.
      asio::steady_timer t(io_, std::chrono::milliseconds(10));
      co_await t.async_wait(kUseTuple);
    }
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_send, ec);
    // Until the client closes its end (its own wait for our close answer is bounded).
    std::array<uint8_t, 4096> sink{};
    // Reading on to the end matters: closing a TCP socket with unread data can reset the
    // connection and destroy answers still on their way to the client.
    for (;;) {
      auto [e2, got] = co_await s->async_read_some(asio::buffer(sink), kUseTuple);
      if (e2) break;
    }
    s->close(ec);
  }

  Task<> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serveTcp(std::move(sock)), asio::detached);
    }
  }

  // UDP: sessions by client address; numbered segments are acknowledged, reordered and
  // retransmitted.
  class UdpSession final : public Session {
   public:
    UdpSession(MieruServer* srv, Key key, uint32_t sid, udp::endpoint peer)
        : Session(srv, key, sid, true), peer(peer), wake_(srv->io_) {}
    udp::endpoint peer;
    // The next client number to deliver; lower ones have been taken already. It is also the value
    // sent back as the acknowledgement.
    uint32_t recvNext = 0;
    std::map<uint32_t, std::pair<mierusrv::Meta, Bytes>> reorder;
    struct Pending {
      // The sealed datagram as first sent. A resend repeats these bytes unchanged, nonce and
      // number included.
      Bytes d;
      std::chrono::steady_clock::time_point sent;
    };
    std::map<uint32_t, Pending> unacked;
    std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();

    uint32_t Unack() const override { return recvNext; }
    void Acked(uint32_t unack) {
      // Acknowledgements are cumulative: with 3, 4 and 5 pending, an unack of 5 removes 3 and 4
      // and keeps 5. Cancelling the timer then lets waitWindow look at the size again.
      while (!unacked.empty() && unacked.begin()->first < unack) {
        unacked.erase(unacked.begin());
        progress = std::chrono::steady_clock::now();
      }
      wake_.cancel();
    }
    void Wake() { wake_.cancel(); }

   protected:
    Task<> waitWindow() override {
      while (!done_ && unacked.size() >= 64) {
        // The time limit makes the loop recheck done_ even if no acknowledgement arrives to cancel
        // the timer.
        wake_.expires_after(std::chrono::milliseconds(100));
        co_await wake_.async_wait(kUseTuple);
      }
    }

   private:
    asio::steady_timer wake_;
  };

  void sendUdp(Bytes d, udp::endpoint to) {
    udpOut_.emplace_back(std::move(d), to);
    // A running writer will reach the new entry by itself. Keeping to one writer sends datagrams
    // in queue order and keeps each one's bytes in the coroutine frame until its send completes.
    if (udpWriting_) return;
    udpWriting_ = true;
    asio::co_spawn(
        io_,
        [this]() -> Task<> {
          while (!udpOut_.empty()) {
            auto [d, to] = std::move(udpOut_.front());
            udpOut_.pop_front();
            co_await udp_.async_send_to(asio::buffer(d), to, kUseTuple);
          }
          udpWriting_ = false;
        },
        asio::detached);
  }

  Task<> udpLoop() {
    asio::co_spawn(io_, udpRetransmit(), asio::detached);
    Bytes b(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(b), from, kUseTuple);
      if (ec) co_return;
      if (n < 24 + 48) continue;
      Nonce nonce{};
      std::copy_n(b.begin(), 24, nonce.begin());
      auto it = udpSessions_.find(from);
      std::optional<Bytes> plain;
      Key key{};
      if (it != udpSessions_.end()) {
        key = it->second->KeyOf();
        plain = mierusrv::Open(key, nonce, b.data() + 24, 48);
      } else if (auto found = findKey(nonce, b.data() + 24)) {
        key = found->first, plain = found->second;
      }
      auto m = plain ? mierusrv::ParseMeta(*plain) : std::nullopt;
      if (!m || !timeOk(*m)) {
        if (it == udpSessions_.end()) refused_++;
        continue;
      }
      // The datagram must match the lengths in its metadata exactly, which also keeps the payload
      // opening below within the received bytes.
      if (n != 24 + 48 + mierusrv::RestOf(*m)) continue;
      mierusrv::Bump(nonce);
      Bytes payload;
      if (m->length) {
        auto p = mierusrv::Open(key, nonce, b.data() + 72 + m->prefix, m->length + 16);
        if (!p) continue;
        payload = std::move(*p);
      }
      if (it == udpSessions_.end()) {
        // Only an open request starts a session, so late segments of a session already removed do
        // not bring it back.
        if (m->type != 2) continue;
        auto s = std::make_shared<UdpSession>(this, key, m->sid, from);
        // The callback is stored in the session itself, so a shared pointer here would form a
        // cycle and the session would never be freed. Acknowledgements are not kept for resending,
        // as nothing acknowledges them.
        s->emit = [this, w = std::weak_ptr<UdpSession>(s)](Bytes d, uint8_t type, uint32_t seq) {
          auto s = w.lock();
          if (!s) return;
          if (type != 9) s->unacked[seq] = {d, std::chrono::steady_clock::now()};
          sendUdp(std::move(d), s->peer);
        };
        // Removal is posted because End can run while udpSessions_ is being walked, as in the
        // destructor, where erasing at once would invalidate the iterator.
        s->ended = [this, from] { asio::post(io_, [this, from] { udpSessions_.erase(from); }); };
        it = udpSessions_.emplace(from, s).first;
      }
      // This copy keeps the session alive during the awaits below. A posted removal may run
      // meanwhile, so the iterator must not be used after them.
      auto s = it->second;
      if (m->sid != s->Sid()) continue;
      if (m->type >= 6) s->Acked(m->unack);
      if (m->type == 8) continue;
      // With recvNext at 10, numbers 10 to 73 are taken. The first comparison also keeps the
      // unsigned subtraction from wrapping, and emplace ignores a second copy of a number already
      // waiting.
      if (m->seq >= s->recvNext && m->seq - s->recvNext < 64)
        s->reorder.emplace(m->seq, std::pair{*m, std::move(payload)});
      while (!s->reorder.empty() && s->reorder.begin()->first == s->recvNext) {
        auto [mm, pp] = std::move(s->reorder.begin()->second);
        s->reorder.erase(s->reorder.begin());
        // Advanced before delivery, so data sent while Deliver is suspended already acknowledges
        // this segment.
        s->recvNext++;
        co_await s->Deliver(mm, std::move(pp));
      }
      // Sent for repeats and out-of-window segments too, so a client that missed an earlier
      // acknowledgement learns that it can stop resending.
      if (!s->Done()) s->Send(9, 0, {}, s->recvNext);
    }
  }

  Task<> udpRetransmit() {
    for (;;) {
      asio::steady_timer t(io_, std::chrono::milliseconds(100));
      auto [ec] = co_await t.async_wait(kUseTuple);
      if (ec || !udp_.is_open()) co_return;
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<UdpSession>> stale;
      for (auto& [ep, s] : udpSessions_) {
        if (!s->unacked.empty() && now - s->progress > std::chrono::seconds(15)) stale.push_back(s);
        for (auto& [seq, p] : s->unacked) {
          // With a tick every 100 ms, an unacknowledged datagram is normally resent 300 to 400 ms
          // after its last sending.
          if (now - p.sent < std::chrono::milliseconds(300)) continue;
          p.sent = now;
          sendUdp(p.d, s->peer);
        }
      }
      for (auto& s : stale) s->End();
    }
  }

  Users users_;
  std::function<int64_t()> now_;
  // Declared ahead of the acceptor and socket, which are built on it and must be destroyed before
  // it.
  asio::io_context io_;
  tcp::acceptor acc_;
  udp::socket udp_;
  std::thread th_;
  bool ok_ = false;
  std::atomic<int> opened_{0}, refused_{0}, ended_{0};
  // Weak, since the connection's coroutine owns the session; the destructor uses these to end the
  // ones still alive.
  std::vector<std::weak_ptr<Session>> tcpSessions_;
  std::map<udp::endpoint, std::shared_ptr<UdpSession>> udpSessions_;
  std::deque<std::pair<Bytes, udp::endpoint>> udpOut_;
  bool udpWriting_ = false;
};

}  // namespace vantorel::testing
