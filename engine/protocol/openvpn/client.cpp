/*
 * Runs one OpenVPN session from the first reset to its end, with the control channel and the data
 * channel sharing one packet multiplexer. The handshake fills in the TLS session, the keys and the
 * data channel, then sets ready_, which the packet methods check before they touch data_. Reads
 * and writes stamp lastRecv_ and lastSend_, and the watchdog judges silence by them. The first
 * recorded reason for the end stays in ended_ under mu_; closing cancels ctx_ and closes the
 * multiplexer, which stops the background tasks. A finished session is not revived: a new client
 * is needed.
 */
#include "protocol/openvpn/client.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/net/waiters.h"
#include "common/runtime.h"

namespace vantorel::openvpn {

namespace {

using namespace std::chrono_literals;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The keep-alive payload OpenVPN peers send on the data channel.
constexpr uint8_t kPing[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                               0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

// Bound for the key method 2 record and the push reply while waiting for their end.
constexpr size_t kMaxRecord = 64 * 1024;

}  // namespace

const Error& ErrSessionEnded() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // being destroyed at exit.
  static const Error& e = *new Error(Error::New("openvpn session ended"));
  return e;
}

int KeyLength(std::string_view cipher) { return CipherKeyLength(cipher); }

Client::Client(const ClientConfig& cfg, PacketIOPtr link) : config_(cfg), ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  mux_ = PacketMux::New(std::move(link), 64, 256);
}

Client::~Client() { Close(); }

// Prepares the session without any exchange with the server; that starts in Handshake. The config
// is kept by reference, so it has to outlive the client.
Result<std::shared_ptr<Client>> Client::New(const ClientConfig& cfg, PacketIOPtr link) {
  if (!link) return Fail(Error::New("nil openvpn packet io"));
  std::optional<TLSCrypt> crypt;
  if (!cfg.TLSCryptKey.empty()) {
    auto t = TLSCrypt::New(cfg.TLSCryptKey, true);
    if (!t) return Fail(t.error());
    crypt = std::move(*t);
  }
  SessionID sid;
  if (RAND_bytes(sid.data(), static_cast<int>(sid.size())) != 1)
    return Fail(Error::New("crypto/rand: random source failed"));
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<Client> c(new Client(cfg, link));
  c->crypt_ = std::move(crypt);
  // The channel gets a pointer into crypt_, so crypt_ must be set first and must stay in place as
  // long as control_ lives. Without a tls-crypt key the pointer is null.
  c->control_ = std::make_unique<ControlChannel>(c->mux_, c->crypt_ ? &*c->crypt_ : nullptr, sid);
  // The reader task holds the multiplexer and the context but not the client, so it does not keep
  // the client from being destroyed.
  Spawn(link->Executor(), PacketMux::Run(c->mux_, c->ctx_));
  return c;
}

std::optional<Error> Client::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

// Records why the session ended, then closes it. The lock is released before Close, which takes
// the same non-recursive mutex. As the reason is already stored, Close does not replace it with
// "closed".
void Client::end(Error why) {
  {
    std::lock_guard lk(mu_);
    if (!ended_) ended_ = Error::Wrap("openvpn session ended: " + why.Message(), {ErrSessionEnded(), why});
  }
  Close();
}

// May be called repeatedly: the first reason is kept. An error recorded here also matches
// ErrClosed, which lets readFailure tell a plain close from a session that ended for another
// cause.
void Client::Close() {
  {
    std::lock_guard lk(mu_);
    if (!ended_) ended_ = Error::Wrap("openvpn session ended: closed", {ErrSessionEnded(), net::ErrClosed()});
  }
  if (cancel_) cancel_();
  // The link goes with the multiplexer; libssl is left alone here, as another task may be inside
  // it, and freed with the client.
  (void)mux_->Close();
}

Task<Result<PushReply>> Client::Handshake(const Context& given) {
  auto self = shared_from_this();
  Context ctx = given;
  CancelFunc release;
  // A caller's own deadline is respected; without one the whole handshake gets 30 seconds. The
  // guard below releases the timer on each way out.
  if (!ctx.Deadline()) std::tie(ctx, release) = WithTimeout(given, 30s);
  struct Release {
    CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } rel{release};

  auto hr = control_->Send(ctx, Opcode::ControlHardResetClientV2, {});
  if (auto r = co_await std::move(hr); !r) co_return Fail(Errorf("send hard reset: %w", r.error()));
  auto ws = waitServerReset(ctx);
  if (auto r = co_await std::move(ws); !r) co_return Fail(r.error());

  // The TLS session reads and writes through controlConn_, which in turn uses control_, so both
  // are members that live as long as tls_.
  controlConn_ = std::make_unique<ControlConn>(*control_);
  auto tls = TLSSession::New(config_, *controlConn_);
  if (!tls) co_return Fail(tls.error());
  tls_ = std::move(*tls);
  auto hs = tls_->Handshake(ctx);
  if (auto r = co_await std::move(hs); !r) co_return Fail(Errorf("openvpn tls handshake: %w", r.error()));

  auto rec =
      NewClientKeyMethod2Record(InstallScriptOptionsString(config_.Proto, config_.Cipher, config_.Auth),
                                PeerInfo(config_.Cipher), std::string(TrimSpace(config_.Username)), config_.Password);
  if (!rec) co_return Fail(rec.error());
  {
    // The buffer has to live until the write has finished. It is wiped before the result is
    // checked, so the serialized login does not remain in it after a failed write either.
    auto bytes = rec->MarshalClient();
    auto w = tls_->Write(ctx, bytes);
    auto r = co_await std::move(w);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!r) co_return Fail(Errorf("write key method 2 client record: %w", r.error()));
  }
  auto srv = readServerKeyMethod(ctx);
  auto server = co_await std::move(srv);
  if (!server) co_return Fail(server.error());

  // The data keys come from the random sources of both sides and both session ids, so this has to
  // wait for the server's record. The combined sources are wiped whether or not the derivation
  // worked.
  KeySource2 src;
  src.Client = rec->Sources.Client;
  src.Server = server->Sources.Server;
  auto keys =
      DeriveClientKeyMaterial(KeyLength(config_.Cipher), src, control_->LocalSessionID(), control_->RemoteSessionID());
  OPENSSL_cleanse(&src, sizeof src);
  if (!keys) co_return Fail(Errorf("derive data channel keys: %w", keys.error()));

  auto pw = tls_->Write(ctx, std::span(reinterpret_cast<const uint8_t*>(kPushRequest.data()), kPushRequest.size()));
  if (auto r = co_await std::move(pw); !r) co_return Fail(Errorf("write push request: %w", r.error()));
  auto pr = readPushReply(ctx);
  auto push = co_await std::move(pr);
  if (!push) co_return Fail(push.error());

  push_ = *push;
  auto dc = DataChannel::New(*keys, config_.Cipher, config_.Auth, push->PeerID);
  if (!dc) co_return Fail(dc.error());
  data_ = std::move(*dc);
  // Both clocks start now. Left at zero, the watchdog's first check could see a huge silence and
  // end a fresh session at once.
  lastRecv_.store(nowMillis());
  lastSend_.store(nowMillis());
  // Set only after data_ and the clocks are in place, since other threads use them as soon as they
  // see true.
  ready_.store(true);
  auto ex = mux_->Executor();
  // The task holds a shared_ptr to the client, so dropping the caller's reference does not end the
  // session. It runs until Close, end or a closed link.
  Spawn(ex, controlLoop(self));
  // Without pushed ping values there is nothing to time, and no watchdog is started.
  if (push->PingRestart > 0 || push->Ping > 0) Spawn(ex, watchdog(self, push->PingRestart, push->Ping));
  co_return std::move(*push);
}

// Waits for the server's version 2 reset and acknowledges it. Other packets are skipped, except a
// version 1 reset, which fails the handshake.
Task<Result<void>> Client::waitServerReset(const Context& ctx) {
  bool udp = config_.Proto != "tcp";
  for (;;) {
    Context rctx = ctx;
    CancelFunc release;
    // UDP may lose the reset, so each read waits one second before the pending packet is sent
    // again. TCP delivers reliably, so there the read may take all the time the context allows.
    if (udp) std::tie(rctx, release) = WithTimeout(ctx, 1s);
    auto rd = control_->Read(rctx);
    auto p = co_await std::move(rd);
    if (release) release();
    if (!p) {
      // Only the one-second limit leads to a resend. If the outer context is done or the read
      // failed for another reason, the handshake fails with the retransmit count in the message.
      if (udp && !ctx.Done() && p.error().Is(ErrDeadlineExceeded())) {
        auto rt = control_->RetransmitPending(ctx);
        if (auto r = co_await std::move(rt); !r) co_return Fail(Errorf("retransmit hard reset: %w", r.error()));
        retransmits_++;
        continue;
      }
      // A server whose tls-crypt key differs drops our packets unanswered: say so.
      if (crypt_) {
        co_return Fail(
            Errorf("read hard reset response after %d retransmits (no reply: is the tls-crypt key the "
                   "server's?): %w",
                   retransmits_, p.error()));
      }
      co_return Fail(Errorf("read hard reset response after %d retransmits: %w", retransmits_, p.error()));
    }
    if (p->Op == Opcode::ControlHardResetServerV1)
      co_return Fail(Error::New("openvpn server replied with unsupported key method 1 reset"));
    if (p->Op == Opcode::ControlHardResetServerV2) {
      auto a = control_->SendAck(ctx);
      co_return co_await std::move(a);
    }
  }
}

// TLS reads need not match record boundaries, so the bytes are collected and parsed from the start
// after each read. A record arriving as 100 and then 60 bytes fails as truncated at 100 and is
// parsed again at 160.
Task<Result<KeyMethod2Record>> Client::readServerKeyMethod(const Context& ctx) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto rd = tls_->Read(ctx, buf);
    auto n = co_await std::move(rd);
    if (!n) co_return Fail(Errorf("read key method 2 server record: %w", n.error()));
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
    auto r = ParseServerKeyMethod2Record(got);
    if (r) co_return r;
    // Only truncation means that more bytes may help; other parse errors are final.
    if (!r.error().Is(ErrStringTruncated()) && r.error().Message().find("truncated") == std::string::npos)
      co_return Fail(r.error());
    // Stops a peer that never completes the record from growing the buffer without bound. The
    // check comes after parsing, so a complete record is accepted first.
    if (got.size() > kMaxRecord) co_return Fail(Error::New("openvpn key method 2 server record too large"));
  }
}

Task<Result<PushReply>> Client::readPushReply(const Context& ctx) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto rd = tls_->Read(ctx, buf);
    auto n = co_await std::move(rd);
    if (!n) {
      // If the stream ends after part of a reply while the context is already done, the context's
      // error is reported as the real cause.
      if (!got.empty() && n.error().Is(net::ErrEOF()) && ctx.Done()) co_return Fail(*ctx.Err());
      co_return Fail(Errorf("read push reply: %w", n.error()));
    }
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
    // Only a whole message is parsed: a reply cut inside an option would read a wrong value.
    for (auto z = std::find(got.begin(), got.end(), 0); z != got.end(); z = std::find(got.begin(), got.end(), 0)) {
      // Messages end in a zero byte, and what follows stays for the next round: from "A", 0, "B"
      // the message "A" is taken and "B" waits for its own zero.
      std::string msg(got.begin(), z);
      got.erase(got.begin(), z + 1);
      if (msg.starts_with("AUTH_FAILED")) co_return Fail(Errorf("openvpn server refused the login: %s", msg));
      auto r = ParsePushReply(msg);
      if (r) co_return r;
      // Another kind of message: skipped, the reply may follow.
    }
    if (got.size() > kMaxRecord) co_return Fail(Error::New("openvpn push reply too large"));
  }
}

Task<void> Client::controlLoop(std::shared_ptr<Client> /*self*/) {
  // The control queue is kept drained so late control packets never hold up the data packets.
  while (!ctx_.Done()) {
    auto rd = control_->Read(ctx_);
    auto p = co_await std::move(rd);
    if (!p) {
      // A failed read ends the loop only if the session is over.
      if (ctx_.Done() || mux_->Closed()) co_return;
      continue;  // a malformed or unauthenticated packet: dropped
    }
    auto ack = control_->SendAck(ctx_);
    (void)co_await std::move(ack);
    if (p->Op == Opcode::ControlSoftResetV1) {
      // No renegotiation: the session ends and the next dial connects anew.
      end(Error::New("the server asked for a new key (soft reset)"));
      co_return;
    }
  }
}

// Wakes once a second, so both limits are noticed up to about a second late. With ping 10, a last
// send 9,999 ms ago does nothing and one 10,000 ms ago sends a ping.
Task<void> Client::watchdog(std::shared_ptr<Client> /*self*/, int pingRestart, int ping) {
  for (;;) {
    auto sl = SleepUnder(ctx_, 1s);
    if (!co_await std::move(sl)) co_return;
    int64_t now = nowMillis();
    // Only data packets that decrypt refresh lastRecv_; control packets do not count. Someone must
    // therefore keep reading IP packets, or the session ends here even though the server is
    // sending.
    if (pingRestart > 0 && now - lastRecv_.load() > int64_t(pingRestart) * 1000) {
      end(Errorf("no packet from the server for %d s (ping-restart)", pingRestart));
      co_return;
    }
    if (ping > 0 && now - lastSend_.load() >= int64_t(ping) * 1000) {
      // A successful write stamps lastSend_, which starts the next interval. After a failed one
      // the ping is tried again a second later.
      auto w = WriteIPPacket(ctx_, kPing);
      (void)co_await std::move(w);
    }
  }
}

Task<Result<void>> Client::WriteIPPacket(const Context& ctx, std::span<const uint8_t> packet) {
  if (!ready_.load()) co_return Fail(Error::New("openvpn data channel is not ready"));
  // Keeps the client, and with it data_ and mux_, alive while the coroutine is suspended.
  auto self = shared_from_this();
  auto wire = data_->Encrypt(packet);
  if (!wire) {
    // Packet ids cannot start over under the same keys, and this client does not renegotiate, so
    // running out ends the session.
    if (wire.error().Is(ErrPacketIDExhausted())) end(wire.error());
    co_return Fail(wire.error());
  }
  auto w = mux_->WritePacket(ctx, *wire);
  auto r = co_await std::move(w);
  if (r) lastSend_.store(nowMillis());
  co_return r;
}

// Replaces a bare "closed" from the multiplexer with the recorded reason, such as ping-restart.
// After a plain Close the recorded error is itself ErrClosed, and the original is returned.
Error Client::readFailure(const Error& e) {
  if (e.Is(net::ErrClosed())) {
    std::lock_guard lk(mu_);
    if (ended_ && !ended_->Is(net::ErrClosed())) return *ended_;
  }
  return e;
}

Task<Result<std::vector<uint8_t>>> Client::ReadIPPacket(const Context& ctx) {
  if (!ready_.load()) co_return Fail(Error::New("openvpn data channel is not ready"));
  auto self = shared_from_this();
  for (;;) {
    auto rd = mux_->ReadDataPacket(ctx);
    auto p = co_await std::move(rd);
    if (!p) co_return Fail(readFailure(p.error()));
    auto ip = data_->Decrypt(*p);
    if (!ip) continue;  // forged, damaged or replayed: dropped
    lastRecv_.store(nowMillis());
    co_return std::move(*ip);
  }
}

// Seals the whole batch before sending, so if one packet fails to seal, none is sent. The spans
// point into scratch during the write, so two calls running at once must not share it.
Task<Result<void>> Client::WriteIPPackets(const Context& ctx, std::span<const std::span<const uint8_t>> packets,
                                          SealBuffers& scratch) {
  if (!ready_.load()) co_return Fail(Error::New("openvpn data channel is not ready"));
  auto self = shared_from_this();
  if (scratch.wires.size() < packets.size()) scratch.wires.resize(packets.size());
  scratch.spans.clear();
  for (size_t i = 0; i < packets.size(); ++i) {
    auto& w = scratch.wires[i];
    size_t need = data_->SealedSize(packets[i].size());
    // Buffers grow but never shrink, so each span carries the sealed length n, not the buffer's
    // size.
    if (w.size() < need) w.resize(need);
    auto n = data_->EncryptTo(packets[i], w);
    if (!n) {
      if (n.error().Is(ErrPacketIDExhausted())) end(n.error());
      co_return Fail(n.error());
    }
    scratch.spans.emplace_back(w.data(), *n);
  }
  auto w = mux_->WritePacketBatch(ctx, scratch.spans);
  auto r = co_await std::move(w);
  if (r) lastSend_.store(nowMillis());
  co_return r;
}

bool Client::TrySendIPPacket(std::span<const uint8_t> packet) {
  if (!ready_.load()) return false;
  // One buffer per thread lets any thread call this without a lock or a fresh allocation. That
  // works because the function never suspends while using it.
  thread_local std::vector<uint8_t> wire;
  size_t need = data_->SealedSize(packet.size());
  if (wire.size() < need) wire.resize(need);
  // A refusal (the packet ids ran out) comes again on the usual path, which ends the session.
  auto n = data_->EncryptTo(packet, wire);
  if (!n || !mux_->TrySendPacket(std::span(wire.data(), *n))) return false;
  lastSend_.store(nowMillis());
  return true;
}

void Client::openBatch(std::span<const std::span<const uint8_t>> packets, const IPSink& sink) {
  size_t need = 0;
  for (auto& p : packets) need += p.size();
  // Sized for the whole batch before the first packet is opened, because growing it later would
  // move the bytes that opened_ already points to.
  if (openBuf_.size() < need) openBuf_.resize(need);
  opened_.clear();
  size_t at = 0;
  for (auto& p : packets) {
    auto ip = data_->DecryptTo(p, std::span(openBuf_).subspan(at, p.size()));
    if (!ip) continue;  // forged, damaged or replayed: dropped
    opened_.emplace_back(ip->data(), ip->size());
    // Moves on only after a packet that opened, so a dropped one leaves its space to the next. For
    // sizes 100, 60 and 80 with the second forged, the others are opened at 0 and 100.
    at += p.size();
  }
  // A batch with nothing valid neither calls the sink nor counts as a sign of life from the
  // server.
  if (opened_.empty()) return;
  lastRecv_.store(nowMillis());
  sink(opened_);
}

Task<Result<void>> Client::ServeIPPackets(const Context& ctx, IPSink sink) {
  if (!ready_.load()) co_return Fail(Error::New("openvpn data channel is not ready"));
  auto self = shared_from_this();
  auto ex = mux_->Executor();
  // openBuf_ and opened_ have no lock, so the work is moved to the link's executor, where the
  // reader uses them too.
  if (!net::InThread(ex)) co_return co_await net::RunOn(ex, self, ServeIPPackets(ctx, std::move(sink)));
  // On the reader's thread from here: what was queued before goes first, then the reader hands
  // over each batch itself. The sink holds the client weakly, as the reader outlives it.
  for (auto p = mux_->TryReadDataPacket(); p; p = mux_->TryReadDataPacket()) {
    std::span<const uint8_t> one[1] = {*p};
    openBatch(one, sink);
  }
  std::weak_ptr<Client> weak = self;
  mux_->SetDataSink([weak, sink](std::span<const std::span<const uint8_t>> packets) {
    if (auto c = weak.lock()) c->openBatch(packets, sink);
  });
  // Removes the sink on each way out, including errors, so the reader does not call it after this
  // coroutine has returned.
  struct Unset {
    PacketMux& m;
    ~Unset() { m.SetDataSink(nullptr); }
  } unset{*mux_};
  for (;;) {
    // Nothing is queued while the sink is set: this waits for the end (or a packet that came
    // in between).
    auto rd = mux_->ReadDataPacket(ctx);
    auto p = co_await std::move(rd);
    if (!p) co_return Fail(readFailure(p.error()));
    std::span<const uint8_t> one[1] = {*p};
    openBatch(one, sink);
  }
}

}  // namespace vantorel::openvpn
