#include "transport/mux/client.h"

#include "common/log/log.h"
#include "common/net/dial_mutex.h"
#include "common/net/waiters.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"

namespace vantorel::mux {

Client::Client(ClientOptions o) : o_(std::move(o)), choose_(std::make_shared<net::DialMutex>()) {}

SessionPtr Client::pick() {
  std::lock_guard lk(mu_);
  std::vector<SessionPtr> open;
  for (auto& s : sessions_) {
    if (s->IsClosed()) {
      (void)s->Close();
    } else {
      open.push_back(s);
    }
  }
  sessions_ = open;
  if (o_.Brutal) return open.empty() ? nullptr : open.front();
  SessionPtr best;
  int bestN = 0;
  for (auto& s : open) {
    if (!s->CanTakeNewRequest()) continue;
    // Streams chosen but still opening count too: the choice lock is released before the open,
    // and a burst would otherwise find a session empty that its first stream already took. A
    // stream counts twice for the moment between its registration and its open's return, which
    // errs on the side of another connection, never past a limit.
    auto it = opening_.find(s.get());
    int n = s->NumStreams() + (it == opening_.end() ? 0 : it->second);
    if (!best || n < bestN) {
      best = s;
      bestN = n;
    }
  }
  if (!best) return nullptr;
  if (bestN == 0) return best;
  if (o_.MaxConnections > 0) {
    if (int(open.size()) >= o_.MaxConnections || bestN < o_.MinStreams) return best;
    return nullptr;
  }
  if (o_.MaxStreams > 0 && bestN < o_.MaxStreams) return best;
  return nullptr;
}

void Client::reserve(const SessionPtr& s, int delta) {
  std::lock_guard lk(mu_);
  if ((opening_[s.get()] += delta) <= 0) opening_.erase(s.get());
}

Task<Result<uint64_t>> BrutalExchange(Session& s, uint64_t receiveBps) {
  auto fail = [](const Error& e) { return Fail(Errorf("brutal exchange: %w", e)); };
  auto st = co_await s.Open();
  if (!st) co_return fail(st.error());
  auto req = EncodeStreamRequest({0, NetAddr{"tcp", {}, std::string(kBrutalExchangeDomain), 0}});
  if (!req) co_return fail(req.error());
  // The rate follows the request as eight big-endian bytes, so both leave in a single write.
  for (int i = 7; i >= 0; --i) req->push_back(std::byte(receiveBps >> (8 * i)));
  net::ConnPtr c = std::move(*st);
  if (auto r = co_await c->Write(*req); !r) co_return fail(r.error());
  // From here failures are gathered in out instead of returned, so that each path reaches the
  // Close below.
  Result<uint64_t> out = 0;
  std::byte b[8];
  if (auto r = co_await ReadStreamResponse(*c); !r) {
    out = fail(r.error());
  } else if (auto r2 = co_await socks5::ReadFull(*c, std::span(b, 1)); !r2) {
    out = fail(r2.error());
  } else if (b[0] == std::byte{1}) {
    // The eight rate bytes overwrite the flag byte in b, which has been tested by now. They are
    // big-endian: 00 00 00 00 00 00 01 00 gives 256.
    if (auto r3 = co_await socks5::ReadFull(*c, b); !r3) {
      out = fail(r3.error());
    } else {
      uint64_t v = 0;
      for (auto x : b) v = v << 8 | uint8_t(x);
      out = v;
    }
  } else {
    auto n = co_await ReadUvarint(*c);
    if (!n) {
      out = fail(n.error());
    } else {
      // The length comes from the peer, so at most 4096 bytes are allocated and read.
      std::string msg(std::min<uint64_t>(*n, 4096), '\0');
      if (auto r4 = co_await socks5::ReadFull(*c, std::as_writable_bytes(std::span(msg))); !r4) {
        out = fail(r4.error());
      } else {
        out = fail(Errorf("remote error: %s", msg));
      }
    }
  }
  (void)c->Close();
  co_return out;
}

Task<Result<SessionPtr>> Client::newSession(const Context& ctx) {
  // The timeout bounds the dial alone; cancel ends it as soon as the dial returns.
  auto [dctx, cancel] = WithTimeout(ctx, kOpenTimeout);
  auto conn = co_await o_.Dial(dctx);
  cancel();
  if (!conn) co_return Fail(conn.error());
  // The preface waits in the prefix layer for the session's first write. Padding goes on top of
  // that layer, so the preface itself is not framed while the bytes after it are.
  net::ConnPtr c = NewPrefixConn(std::move(*conn), EncodePreface(o_.protocol, o_.Padding));
  if (o_.Padding) c = NewPaddingConn(std::move(c));
  auto s = NewClientSession(c, o_.protocol);
  if (!s) {
    (void)c->Close();
    co_return Fail(s.error());
  }
  if (o_.Brutal) {
    // The exchange must succeed before the session is handed out; on failure the session is closed
    // and does not reach the pool.
    auto r = co_await BrutalExchange(**s, o_.BrutalReceiveBps);
    if (!r) {
      (void)(*s)->Close();
      co_return Fail(r.error());
    }
    log::Debugln("failed to enable TCP Brutal at client: %s", "TCP Brutal is only supported on Linux");
  }
  co_return std::move(*s);
}

Task<Result<net::ConnPtr>> Client::openStream(const Context& ctx) {
  Error last = Error::New("no session");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SessionPtr s;
    {
      // Choice and dial under one lock: streams asked for meanwhile wait for the session being
      // made, so a burst of first streams opens one connection, not one each. A dial that comes
      // back to this client (its server reached through a group holding it) fails instead.
      if (auto locked = co_await choose_->Lock(ctx); !locked) co_return Fail(locked.error());
      struct Unlock {
        net::DialMutex& m;
        ~Unlock() { m.Unlock(); }
      } unlock{*choose_};
      s = pick();
      if (!s) {
        auto made = co_await newSession(choose_->Holding(ctx));
        if (!made) {
          last = made.error();
          continue;
        }
        s = *made;
        std::lock_guard lk(mu_);
        sessions_.push_back(s);
      }
      reserve(s, 1);
    }
    std::optional<Result<net::ConnPtr>> st;
    {
      // Released however the open ends, the coroutine's destruction included.
      struct Release {
        Client& c;
        const SessionPtr& s;
        ~Release() { c.reserve(s, -1); }
      } release{*this, s};
      st = co_await WithTimer(s->Open(), kOpenTimeout);
    }
    if (!st) {
      last = Error::New("open stream: i/o timeout");
      continue;
    }
    if (!*st) {
      last = st->error();
      continue;
    }
    co_return std::move(**st);
  }
  co_return Fail(last);
}

Task<Result<net::ConnPtr>> Client::DialContext(const Context& ctx, const NetAddr& destination) {
  // Encoded before a stream is opened, so an address that can't be encoded costs no connection.
  auto req = EncodeStreamRequest({0, destination});
  if (!req) co_return Fail(req.error());
  auto st = co_await openStream(ctx);
  if (!st) co_return Fail(st.error());
  // Success means a stream is open, not that the peer accepted the destination; a refusal shows up
  // on the first read.
  co_return NewClientStream(std::move(*st), std::move(*req));
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(const Context& ctx, const NetAddr& destination) {
  NetAddr dest = destination;
  if (!dest.IsValid()) dest = NetAddr{"udp", {}, std::string(kReservedDomain), kReservedPort};
  auto req = EncodeStreamRequest({kFlagUDP | kFlagAddr, dest});
  if (!req) co_return Fail(req.error());
  auto st = co_await openStream(ctx);
  if (!st) co_return Fail(st.error());
  auto c = NewClientStream(std::move(*st), std::move(*req));
  co_return uot::NewPacketStream(std::move(c), uot::AddrForm::Socks, dest);
}

Result<void> Client::Close() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    // Swapped out under the lock so that the sessions are closed without holding it.
    all.swap(sessions_);
  }
  for (auto& s : all) (void)s->Close();
  return {};
}

int Client::NumSessions() const {
  std::lock_guard lk(mu_);
  // Closed sessions count until the next pick removes them.
  return static_cast<int>(sessions_.size());
}

}  // namespace vantorel::mux
