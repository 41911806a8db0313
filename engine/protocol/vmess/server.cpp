#include "protocol/vmess/server.h"

#include <cstring>

#include "common/log/log.h"
#include "common/net/pipe.h"
#include "common/net/wrappers.h"
#include "common/runtime.h"
#include "frame/handler.h"
#include "inbound/addition.h"
#include "ntp/clock.h"
#include "protocol/shadowsocks/crypto/keystream.h"
#include "protocol/vmess/udp.h"
#include "protocol/vmess/user.h"

namespace vantorel::vmess {

namespace crypto = shadowsocks::crypto;

namespace {

// The window of time stamps either side of the present.
constexpr int64_t kWindow = 120;
// The first read of a connection, and the most a header may need.
constexpr size_t kFirstRead = 32768;
// The longest valid plain header: 38 fixed bytes, a 259-byte address, 15 of padding, the checksum.
constexpr size_t kMaxHeader = 38 + 259 + 15 + 4;

// Big-endian bytes to an integer: {0x01, 0x02} gives 258. At most eight bytes fit; from a longer
// span the leading ones would be shifted out.
uint64_t be(std::span<const std::byte> b) {
  uint64_t v = 0;
  for (auto x : b) v = v << 8 | std::to_integer<uint64_t>(x);
  return v;
}

std::string key16(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), 16}; }

const Error& errBadHeader() {
  static const Error* e = new Error(Error::New("bad header"));
  return *e;
}

// The legacy HMACs of user u for the seconds [from, to].
void addLegacy(VmessService::LegacyTable& t, size_t u, const VmessService::User& user, int64_t from, int64_t to) {
  for (int64_t s = from; s <= to; ++s) {
    std::byte ts[8];
    for (int i = 0; i < 8; ++i) ts[i] = std::byte(static_cast<uint64_t>(s) >> (56 - 8 * i));
    for (const auto& alt : user.alterIds) t.byAuth[key16(HmacMd5(alt, ts))] = {u, s};
  }
}

}  // namespace

// An id is remembered in the bucket current at its arrival and the one after. With start_ at 1000,
// an id seen at 1110 moves to prev_ when a call at 1130 opens a new bucket, and is dropped by a
// call at 1250.
bool ReplayFilter::Check(std::span<const std::byte, 16> id, int64_t now) {
  std::lock_guard l(mu_);
  if (now - start_ >= kWindow) {
    // A new bucket: the last one stays for one more window, anything older goes.
    if (now - start_ < 2 * kWindow) {
      prev_ = std::move(cur_);
    } else {
      prev_.clear();
    }
    cur_.clear();
    start_ = now;
  }
  auto k = key16(id);
  if (cur_.count(k) || prev_.count(k)) return false;
  cur_.insert(std::move(k));
  return true;
}

struct VmessService::Ticker {
  explicit Ticker(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

std::shared_ptr<VmessService> VmessService::New(mux::ServerHandler* handler, ServiceOptions o) {
  return std::shared_ptr<VmessService>(new VmessService(handler, std::move(o)));
}

VmessService::VmessService(mux::ServerHandler* handler, ServiceOptions o)
    : handler_(handler),
      o_(std::move(o)),
      users_(std::make_shared<const std::vector<User>>()),
      legacy_(std::make_shared<const LegacyTable>()) {
  if (!o_.now) o_.now = ntp::Now;
}

VmessService::~VmessService() { Close(); }

int64_t VmessService::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(o_.now().time_since_epoch()).count();
}

Result<void> VmessService::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                                       const std::vector<int>& alterIds) {
  if (names.size() != ids.size() || names.size() != alterIds.size()) {
    return Fail(Error::New("vmess: user names, ids and alterIds differ in length"));
  }
  auto users = std::make_shared<std::vector<User>>();
  bool legacy = false;
  for (size_t i = 0; i < names.size(); ++i) {
    User u;
    u.name = names[i];
    auto id = UserId(ids[i]);
    u.cmdKey = CmdKey(id);
    u.authKey = Kdf16(u.cmdKey, {AsBytes("AES Auth ID Encryption")});
    Bytes16 alt = id;
    for (int k = 0; k < alterIds[i]; ++k) {
      alt = AlterKey(alt);
      u.alterIds.push_back(alt);
    }
    legacy = legacy || alterIds[i] > 0;
    users->push_back(std::move(u));
  }
  if (legacy) {
    std::call_once(warned_,
                   [] { log::Warnln("[VMess] users with alterId: legacy requests have no replay protection"); });
  }
  auto table = std::make_shared<LegacyTable>();
  int64_t t = now();
  table->lastRefresh.assign(users->size(), t);
  for (size_t u = 0; u < users->size(); ++u) {
    if (!(*users)[u].alterIds.empty()) addLegacy(*table, u, (*users)[u], t - kWindow, t + kWindow);
  }
  std::lock_guard l(mu_);
  users_ = std::move(users);
  legacy_ = std::move(table);
  return {};
}

// refreshMu_ keeps refreshes from overlapping, while mu_ is held just to copy and to swap
// pointers, so new connections do not wait for the HMAC work. The published table is not changed
// in place, as requests may still be reading it.
void VmessService::RefreshLegacy() {
  std::lock_guard r(refreshMu_);
  std::shared_ptr<const std::vector<User>> users;
  std::shared_ptr<const LegacyTable> old;
  {
    std::lock_guard l(mu_);
    users = users_;
    old = legacy_;
  }
  int64_t t = now();
  auto table = std::make_shared<LegacyTable>();
  // Keep what still lies in the window; compute only the seconds past each user's last refresh.
  for (const auto& [k, v] : old->byAuth) {
    if (v.second >= t - kWindow) table->byAuth.emplace(k, v);
  }
  table->lastRefresh = old->lastRefresh;
  table->lastRefresh.resize(users->size(), t);
  for (size_t u = 0; u < users->size(); ++u) {
    if ((*users)[u].alterIds.empty()) continue;
    // A refresh at 1000 covered seconds up to 1120, so one at 1010 computes 1121 to 1130. After a
    // long gap, say at 1500, it begins at 1380 and skips seconds already out of the window.
    int64_t from = std::max(table->lastRefresh[u] + kWindow + 1, t - kWindow);
    addLegacy(*table, u, (*users)[u], from, t + kWindow);
    table->lastRefresh[u] = t;
  }
  std::lock_guard l(mu_);
  // Users replaced meanwhile: their own table stands.
  if (users_ == users) legacy_ = std::move(table);
}

void VmessService::Start(asio::any_io_executor ex) {
  {
    std::lock_guard l(mu_);
    bool legacy = false;
    for (const auto& u : *users_) legacy = legacy || !u.alterIds.empty();
    if (!legacy || ticker_) return;
    ticker_ = std::make_shared<Ticker>(ex);
  }
  Spawn(ex, [weak = weak_from_this(), t = ticker_]() -> Task<> {
    while (!t->stopped) {
      t->timer.expires_after(std::chrono::seconds(10));
      auto [ec] = co_await t->timer.async_wait(kUseTuple);
      if (ec || t->stopped) break;
      // The strong reference lasts for one refresh and is gone before the next wait, so the loop
      // does not keep the service alive.
      auto self = weak.lock();
      if (!self) break;
      self->RefreshLegacy();
    }
  });
}

void VmessService::Close() {
  std::shared_ptr<Ticker> t;
  {
    std::lock_guard l(mu_);
    t = std::move(ticker_);
  }
  if (!t) return;
  // The flag is set before the cancel, so a loop that is busy refreshing, with no wait to cancel,
  // still ends at its next check. The cancel is posted because an asio timer must not be used from
  // two threads at once.
  t->stopped = true;
  asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
}

Task<Result<void>> VmessService::NewConnection(Context ctx, net::ConnPtr conn, NetAddr source) {
  std::shared_ptr<const std::vector<User>> users;
  std::shared_ptr<const LegacyTable> legacyTable;
  {
    std::lock_guard l(mu_);
    users = users_;
    legacyTable = legacy_;
  }
  bool anyLegacy = !legacyTable->byAuth.empty();
  auto in = buf::Buffer::New(kFirstRead);
  // Reads until n bytes are buffered (the buffer holds the longest header).
  auto need = [&](size_t n) -> Task<Result<void>> {
    while (in.Len() < n) {
      auto r = co_await conn->ReadBuffer(in);
      if (!r) co_return r;
    }
    co_return Result<void>{};
  };
  size_t min = anyLegacy ? 54 : 100;
  if (o_.disableHeaderProtection) {
    if (auto r = co_await need(min); !r) co_return r;
  } else {
    if (auto r = co_await conn->ReadBuffer(in); !r) co_return r;
    if (in.Len() < min) co_return Fail(errBadHeader());
  }
  int64_t t = now();

  // AEAD: the user whose auth-id key turns the first block into a time stamp with its CRC.
  const User* user = nullptr;
  Bytes16 block;
  for (const auto& u : *users) {
    std::memcpy(block.data(), in.Bytes().data(), 16);
    Aes128Block(u.authKey, block.data(), true);
    if (Crc32(std::span(block).first(12)) == be(std::span(block).subspan(12, 4))) {
      user = &u;
      break;
    }
  }
  bool legacy = false;
  int64_t legacySecond = 0;
  if (user) {
    auto ts = static_cast<int64_t>(be(std::span(block).first(8)));
    if (ts < t - kWindow || ts > t + kWindow) co_return Fail(Error::New("bad timestamp"));
    if (!replay_.Check(in.Bytes().first<16>(), t)) co_return Fail(Error::New("replayed request"));
  } else {
    auto it = legacyTable->byAuth.find(key16(in.Bytes().first(16)));
    if (it == legacyTable->byAuth.end()) co_return Fail(Error::New("bad request"));
    user = &(*users)[it->second.user];
    legacy = true;
    legacySecond = it->second.second;
  }

  // The plain header, whole, at in[16 or 42, +hdrLen); `consumed` bytes of `in` are the request's.
  size_t hdrAt = 0, hdrLen = 0, consumed = 0;
  if (!legacy) {
    if (in.Len() < 100) {
      if (!o_.disableHeaderProtection) co_return Fail(errBadHeader());
      if (auto r = co_await need(100); !r) co_return r;
    }
    auto l = OpenAeadRequestLength(user->cmdKey, in.Bytes().first<42>());
    if (!l) co_return Fail(Errorf("%w: %w", errBadHeader(), l.error()));
    // A length no valid header has is refused before anything more is read.
    if (*l > kMaxHeader) co_return Fail(Errorf("%w: length %d", errBadHeader(), *l));
    if (auto r = co_await need(58 + size_t(*l)); !r) co_return Fail(Errorf("%w: %w", errBadHeader(), r.error()));
    auto sealed = in.Bytes().subspan(42, size_t(*l) + 16);
    if (auto o = OpenAeadRequestHeader(user->cmdKey, in.Bytes().first<42>(), sealed); !o) {
      co_return Fail(Errorf("%w: %w", errBadHeader(), o.error()));
    }
    if (*l <= 38) co_return Fail(Errorf("%w: %w", errBadHeader(), net::ErrShortBuffer()));
    hdrAt = 42;
    hdrLen = *l;
    consumed = 58 + size_t(*l);
  }

  // Legacy: the header runs through AES-128-CFB and is read field by field.
  crypto::KeystreamPtr ks;
  size_t plain = 16;  // legacy: bytes of `in` decrypted so far
  auto legacyNeed = [&](size_t n) -> Task<Result<void>> {
    if (auto r = co_await need(16 + n); !r)
      co_return Fail(Errorf("%w: %w", errBadHeader(), r.error().Is(net::ErrEOF()) ? net::ErrShortBuffer() : r.error()));
    if (16 + n > plain) {
      std::byte* p = in.Bytes().data();
      ks->XOR(p + plain, p + plain, 16 + n - plain);
      plain = 16 + n;
    }
    co_return Result<void>{};
  };
  if (legacy) {
    std::byte ts[8];
    for (int i = 0; i < 8; ++i) ts[i] = std::byte(static_cast<uint64_t>(legacySecond) >> (56 - 8 * i));
    auto k = crypto::NewKeystream(crypto::StreamKind::AesCfb, user->cmdKey, Md5({ts, ts, ts, ts}), true);
    if (!k) co_return Fail(k.error());
    ks = std::move(*k);
    hdrAt = 16;
    if (auto r = co_await legacyNeed(38); !r) co_return r;
  }
  auto h = [&]() { return in.Bytes().subspan(hdrAt); };
  if (std::to_integer<int>(h()[0]) != 1) co_return Fail(Errorf("bad version: %d", std::to_integer<int>(h()[0])));
  Bytes16 reqIv, reqKey;
  std::memcpy(reqIv.data(), h().data() + 1, 16);
  std::memcpy(reqKey.data(), h().data() + 17, 16);
  uint8_t check = std::to_integer<uint8_t>(h()[33]);
  uint8_t option = std::to_integer<uint8_t>(h()[34]);
  size_t padLen = std::to_integer<size_t>(h()[35]) >> 4;
  auto security = static_cast<Security>(std::to_integer<uint8_t>(h()[35]) & 0x0f);
  auto cmd = std::to_integer<int>(h()[37]);
  if (cmd < 1 || cmd > 3) co_return Fail(Errorf("unknown command: %d", cmd));
  auto command = static_cast<Command>(cmd);
  if (command == Command::Udp && option == 0) co_return Fail(Error::New("bad packet connection"));

  size_t at = 38;  // offset in the plain header
  NetAddr dest;
  if (command != Command::Mux) {
    if (legacy) {
      // Port and type, then the rest of the address as its type says.
      if (auto r = co_await legacyNeed(at + 4); !r) co_return r;
      unsigned type = std::to_integer<unsigned>(h()[at + 2]);
      size_t n = type == 1 ? 3 + 4 : type == 3 ? 3 + 16 : 4 + std::to_integer<size_t>(h()[at + 3]);
      if (auto r = co_await legacyNeed(at + n); !r) co_return r;
      hdrLen = at + n;
    }
    auto a = v2ray::ParseAddress(h().first(hdrLen).subspan(at), command == Command::Udp ? "udp" : "tcp");
    if (!a) co_return Fail(a.error());
    dest = std::move(a->addr);
    at += a->size;
  }
  if (legacy) {
    if (auto r = co_await legacyNeed(at + padLen + 4); !r) co_return r;
    hdrLen = at + padLen + 4;
    consumed = 16 + hdrLen;
    // The legacy header has no other integrity than its checksum.
    if (Fnv1a32(h().first(at + padLen)) != be(h().subspan(at + padLen, 4))) co_return Fail(errBadHeader());
  } else if (at + padLen + 4 > hdrLen) {
    co_return Fail(Errorf("%w: bad padding", errBadHeader()));
  }

  // The body: bytes buffered past the header first, then the connection.
  auto rest = in.Bytes().subspan(consumed);
  net::ConnPtr body = rest.empty() ? conn : net::NewCachedConn(conn, rest);
  in.Release();
  BodyKeys reqKeys{security, option, reqKey, reqIv, reqKey, reqIv};
  BodyReader reader(command == Command::Udp ? kUdpReadLimit : kReadChunkLimit);
  if (auto r = reader.Start(reqKeys); !r) co_return r;

  // The response: header and body keys, the header sealed now and sent with the first write.
  RequestConn::Setup s;
  auto rk = ResponseKeysFor(reqKey, reqIv, legacy);
  std::byte resp[4] = {std::byte(check), std::byte(option), std::byte{0}, std::byte{0}};
  if (legacy) {
    auto k = crypto::NewKeystream(crypto::StreamKind::AesCfb, rk.key, rk.iv, false);
    if (!k) co_return Fail(k.error());
    (*k)->XOR(resp, resp, 4);
    s.header.assign(resp, resp + 4);
    if (security == Security::Aes128Cfb) s.cfb = std::move(*k);
  } else {
    s.header = SealAeadResponse(rk, resp);
  }
  s.legacy = legacy;
  s.server = true;
  s.check = check;
  s.request = BodyKeys{security, option, rk.key, rk.iv, reqKey, reqIv};
  s.response = rk;
  s.reader.emplace(std::move(reader));
  auto rc = RequestConn::New(body, std::move(s), nullptr);
  if (!rc) co_return Fail(rc.error());

  vantorel::inbound::Additions adds;
  if (const std::any* v = ctx.Value(std::string(frame::kAdditionsKey))) {
    if (const auto* a = std::any_cast<vantorel::inbound::Additions>(v)) adds = *a;
  }
  adds.push_back(vantorel::inbound::WithInUser(user->name));
  Context uctx = WithValue(ctx, std::string(frame::kAdditionsKey), std::any(std::move(adds)));
  net::ConnPtr stream = std::move(*rc);
  switch (command) {
    case Command::Tcp: co_return co_await handler_->NewConnection(uctx, stream, source, dest);
    case Command::Udp: {
      net::PacketConnPtr pc = std::make_shared<RequestPacketConn>(std::static_pointer_cast<RequestConn>(stream), dest);
      // The packet-address name: each datagram carries its own address.
      if (dest.host == kPacketAddrDomain) pc = std::make_shared<PacketAddressConn>(std::move(pc));
      co_return co_await handler_->NewPacketConnection(uctx, pc, source, dest);
    }
    case Command::Mux: break;
  }
  NetAddr mux{"tcp", {}, std::string(v2ray::kMuxCoolDomain), 0};
  co_return co_await v2ray::ServeMuxSession(uctx, stream, *handler_, source, mux);
}

}  // namespace vantorel::vmess
