#include "protocol/ssh/outbound.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/net/deadline_conn.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "constant/path.h"

namespace vantorel::outbound {
namespace ssh {

namespace {

void initLibrary() {
  static const int rc = ssh_init();
  (void)rc;
}

// A descriptor closed on scope exit unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void release() { fd_ = -1; }

 private:
  int fd_;
};

// Each started group of 3 bytes becomes 4 characters: 32 bytes give 4 * (34 / 3) = 44.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string base64Std(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> unbase64Std(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. For example,
  // "QUI=" decodes to n = 3 with pad = 1, leaving the two bytes "AB".
  size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(size_t(n) - pad);
  return out;
}

// The key type name a wire encoding starts with (an SSH string).
std::optional<std::string> wireKeyType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  // The size check above keeps the subtraction from wrapping. A blob starting 0, 0, 0, 11 must
  // hold at least 11 more bytes, such as "ssh-ed25519"; an empty name is refused.
  if (n == 0 || n > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, n));
}

}  // namespace

std::string RandomClientVersion() {
  uint8_t r[2];
  // If the generator fails, the zeroed byte selects the 8.x branch and digit falls back to 0, so a
  // valid version string still results.
  if (RAND_bytes(r, sizeof r) != 1) r[0] = r[1] = 0;
  // Rejection sampling keeps the digit uniform.
  auto digit = [](unsigned bound) {
    for (;;) {
      uint8_t b;
      if (RAND_bytes(&b, 1) != 1) return 0u;
      // With bound 10 the limit is 256 / 10 * 10 = 250, so bytes 250 to 255 are drawn again. With
      // bound 9 it is 252.
      if (b < 256 / bound * bound) return unsigned(b % bound);
    }
  };
  if (r[0] & 1) return "SSH-2.0-OpenSSH_7." + std::to_string(digit(10));
  return "SSH-2.0-OpenSSH_8." + std::to_string(digit(9));
}

// Returns the decoded key blob, the form checkHostKey compares byte by byte. Only the first two
// fields count, so a trailing comment is ignored, while a line that begins with options fails
// because its first field is not the key type.
Result<std::string> ParseAuthorizedKey(std::string_view line) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  auto field = [&](std::string_view& s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    // Line endings stop a field but are not skipped as blanks, so a line holding just a key type
    // yields an empty second field and is rejected.
    size_t i = 0;
    while (i < s.size() && !isBlank(s[i]) && s[i] != '\r' && s[i] != '\n') ++i;
    auto f = s.substr(0, i);
    s.remove_prefix(i);
    return f;
  };
  std::string_view rest = line;
  auto type = field(rest);
  auto data = field(rest);
  if (type.empty() || data.empty()) return Fail(Error::New("parse host key :ssh: no key found"));
  auto blob = unbase64Std(data);
  if (!blob) return Fail(Error::New("parse host key :illegal base64 data"));
  auto inner = wireKeyType(*blob);
  if (!inner || *inner != type) return Fail(Errorf("parse host key :key type %s does not match its data", type));
  return std::move(*blob);
}

std::string KnownHostsPath() {
  const char* home = std::getenv("HOME");
  // An unset and an empty HOME are treated alike: both fall back to the program's own home
  // directory.
  std::string h = home && *home ? home : constant::Path().HomeDir();
  return h + "/.ssh/known_hosts";
}

// One SSH connection. libssh runs non-blocking on the executor of the server connection and works
// the socket itself: a pump task hands it the socket's readiness (it reads and decrypts into the
// channels' buffers), a flush task hands it writability while it holds unsent bytes, and every
// operation retries after the next progress of either. When the server connection is not a plain
// TCP socket (a dialer proxy, a lazily opened socket), libssh works one end of a socket pair whose
// other end two relay tasks copy to and from the connection.
//
// libssh sends an identification of its own: the handshake lets it write that line into the pair,
// sends ours in its place and gives libssh's copy our text (it enters the exchange hash), and only
// then gives libssh the server's socket (or starts the relay).
class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Channel {
    ssh_channel ch = nullptr;
    bool closed = false;
    bool eofSent = false;
    // What one read took from libssh beyond the caller's buffer, handed out before libssh is read
    // again (see Read).
    std::unique_ptr<std::byte[]> spill;
    size_t spillAt = 0, spillEnd = 0;
  };

  Session(net::ConnPtr conn, std::function<void(Session*)> onEnd)
      : conn_(std::move(conn)),
        tcp_(innermostSocket(conn_.get())),
        ex_(conn_->Executor()),
        progress_(ex_),
        onEnd_(std::move(onEnd)),
        wait_(ex_) {
    progress_.expires_at(asio::steady_timer::time_point::max());
  }

  ~Session() {
    dead_ = true;
    if (ev_) {
      if (s_) ssh_event_remove_session(ev_, s_);
      ssh_event_free(ev_);
    }
    // Closes the descriptor libssh was given, when it still holds it.
    if (s_) ssh_free(s_);
    if (libFd_ >= 0 && !libOwnsFd_) ::close(libFd_);
  }

  asio::any_io_executor Executor() const { return ex_; }

  // Runs on the executor: handshake, host-key check and authentication.
  Task<Result<void>> Handshake(const ClientConfig& cfg) {
    initLibrary();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      co_return Fail(Errorf("ssh: socketpair: %s", std::strerror(errno)));
    }
    libFd_ = pair[0];
    UniqueFd peer(pair[1]);
    s_ = ssh_new();
    if (!s_) co_return Fail(Error::New("ssh: cannot create a session"));
    // Only what the configuration says: no ssh_config files, and known hosts from one file.
    bool no = false;
    unsigned port = unsigned(cfg.port);
    std::string knownHosts = KnownHostsPath();
    socket_t fd = libFd_;
    if (ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_USER, cfg.user.c_str()) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_HOST, cfg.host.c_str()) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_PORT, &port) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str()) < 0 ||
        ssh_options_set(s_, SSH_OPTIONS_FD, &fd) < 0) {
      co_return Fail(lastError("options"));
    }
    if (!cfg.hostKeyAlgorithms.empty() &&
        ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, cfg.hostKeyAlgorithms.c_str()) < 0) {
      co_return Fail(lastError("host-key-algorithms"));
    }
    ssh_set_blocking(s_, 0);

    // libssh's identification: written into the pair at once, before anything comes from the server.
    std::string line;
    for (int i = 0; i < 16 && line.find('\n') == std::string::npos; ++i) {
      int rc = ssh_connect(s_);
      if (i == 0) libOwnsFd_ = ssh_get_fd(s_) == libFd_;
      if (rc == SSH_ERROR) co_return Fail(lastError("handshake failed"));
      char buf[256];
      for (ssize_t n; (n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) line.append(buf, size_t(n));
    }
    const char* own = ssh_get_clientbanner(s_);
    if (!own || line != std::string(own) + "\r\n" || std::strlen(own) < cfg.banner.size()) {
      co_return Fail(Error::New("ssh: handshake failed: the library's identification did not come"));
    }
    // The string is libssh's own heap copy, at least as long as ours.
    std::memcpy(const_cast<char*>(own), cfg.banner.c_str(), cfg.banner.size() + 1);

    if (tcp_) {
      tcp_->NoteDuplicated();
      if (::dup2(tcp_->NativeHandle(), libFd_) < 0) co_return Fail(Errorf("ssh: dup2: %s", std::strerror(errno)));
      peer.reset();
    } else {
      error_code ec;
      relay_.emplace(ex_);
      relay_->assign(asio::local::stream_protocol(), peer.get(), ec);
      if (ec) co_return Fail(Errorf("ssh: socket pair: %s", ec.message()));
      peer.release();
    }
    // libssh made its descriptor blocking when it took it; its sends must never wait.
    if (int fl = ::fcntl(libFd_, F_GETFL); fl < 0 || ::fcntl(libFd_, F_SETFL, fl | O_NONBLOCK) < 0) {
      co_return Fail(Errorf("ssh: fcntl: %s", std::strerror(errno)));
    }
    int waitFd = ::fcntl(libFd_, F_DUPFD_CLOEXEC, 0);
    if (waitFd < 0) co_return Fail(Errorf("ssh: dup: %s", std::strerror(errno)));
    {
      error_code ec;
      wait_.assign(waitFd, ec);
      if (ec) {
        ::close(waitFd);
        co_return Fail(Errorf("ssh: %s", ec.message()));
      }
    }
    std::string id = cfg.banner + "\r\n";
    if (auto w = co_await conn_->Write(std::as_bytes(std::span(id))); !w) {
      co_return Fail(Errorf("ssh: handshake failed: %w", w.error()));
    }
    ev_ = ssh_event_new();
    if (!ev_ || ssh_event_add_session(ev_, s_) != SSH_OK) co_return Fail(Error::New("ssh: cannot create an event"));
    auto self = shared_from_this();
    if (relay_) {
      Spawn(ex_, relayDown(self));
      Spawn(ex_, relayUp(self));
    }
    Spawn(ex_, pumpLoop(self));

    if (int rc = co_await drive([this] { return ssh_connect(s_); }, SSH_AGAIN); rc != SSH_OK) {
      co_return Fail(lastError("handshake failed"));
    }
    if (auto r = checkHostKey(cfg); !r) co_return r;

    bool authed = false;
    if (!cfg.privateKey.empty()) {
      ssh_key key = nullptr;
      const char* pass = cfg.passphrase.empty() ? nullptr : cfg.passphrase.c_str();
      if (ssh_pki_import_privkey_base64(cfg.privateKey.c_str(), pass, nullptr, nullptr, &key) != SSH_OK) {
        co_return Fail(Error::New("ssh: public-key authentication: cannot parse private key"));
      }
      std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> hold(key, &ssh_key_free);
      int rc = co_await drive([&] { return ssh_userauth_publickey(s_, nullptr, key); }, SSH_AUTH_AGAIN);
      if (rc == SSH_AUTH_ERROR) co_return Fail(lastError("public-key authentication"));
      authed = rc == SSH_AUTH_SUCCESS;
    }
    if (!authed && !cfg.password.empty()) {
      int rc = co_await drive([&] { return ssh_userauth_password(s_, nullptr, cfg.password.c_str()); }, SSH_AUTH_AGAIN);
      if (rc == SSH_AUTH_ERROR) co_return Fail(lastError("password authentication"));
      authed = rc == SSH_AUTH_SUCCESS;
    }
    if (!authed) {
      co_return Fail(Error::New("ssh: unable to authenticate: the server accepted none of the configured methods"));
    }
    co_return Result<void>{};
  }

  // Runs on the executor: a "direct-tcpip" channel to host:port.
  Task<Result<std::shared_ptr<Channel>>> Open(std::string host, int port) {
    if (dead_) co_return Fail(deadError());
    auto c = std::make_shared<Channel>();
    c->ch = ssh_channel_new(s_);
    if (!c->ch) co_return Fail(lastError("open channel to " + host + ":" + std::to_string(port)));
    int rc =
        co_await drive([&] { return ssh_channel_open_forward(c->ch, host.c_str(), port, "0.0.0.0", 0); }, SSH_AGAIN);
    if (rc != SSH_OK) {
      auto err = lastError("open channel to " + host + ":" + std::to_string(port));
      c->closed = true;
      ssh_channel_free(c->ch);
      c->ch = nullptr;
      kick();
      co_return Fail(err);
    }
    co_return c;
  }

  // Every read from libssh takes all it holds for the channel. Each read that leaves its window
  // below half opens it again to its full size however much is still buffered, so reads smaller
  // than what arrives in between would let the buffer grow without bound (up to the library's
  // limit, where it drops the buffer and the next read finds none). Reading it empty keeps the
  // buffer within one window; what does not fit the caller's span waits in the channel's spill.
  Task<Result<size_t>> Read(std::shared_ptr<Channel> c, std::span<std::byte> b) {
    uint32_t want = uint32_t(std::min<size_t>(b.size(), std::numeric_limits<int>::max()));
    for (;;) {
      if (c->closed) co_return Fail(net::ErrClosed());
      if (c->spillAt < c->spillEnd) co_return takeSpill(*c, b);
      // Takes in what the socket has when nothing is buffered.
      int n = ssh_channel_poll(c->ch, 0);
      if (n > 0 && uint32_t(n) > want) {
        c->spill.reset(new std::byte[size_t(n)]);
        n = ssh_channel_read_nonblocking(c->ch, c->spill.get(), uint32_t(n), 0);
        c->spillAt = 0;
        c->spillEnd = size_t(std::max(n, 0));
        if (n <= 0) c->spill.reset();
      } else if (n > 0) {
        n = ssh_channel_read_nonblocking(c->ch, b.data(), uint32_t(n), 0);
      }
      kick();
      if (n > 0) co_return c->spill ? takeSpill(*c, b) : size_t(n);
      if (n == SSH_EOF || (n == 0 && (ssh_channel_is_eof(c->ch) || ssh_channel_is_closed(c->ch)))) {
        co_return Fail(net::ErrEOF());
      }
      if (dead_) co_return Fail(deadError());
      if (n < 0) co_return Fail(lastError("channel read"));
      if (!co_await waitProgress()) co_return Fail(ErrCanceled());
    }
  }

  Task<Result<size_t>> Write(std::shared_ptr<Channel> c, std::span<const std::byte> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (c->closed) co_return Fail(net::ErrClosed());
      if (dead_) co_return Fail(deadError());
      // What libssh has not sent yet stays below about one write.
      if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) {
        kick();
        if (!co_await waitProgress()) co_return Fail(ErrCanceled());
        continue;
      }
      auto len = uint32_t(std::min(b.size() - done, kWriteChunk));
      int n = ssh_channel_write(c->ch, b.data() + done, len);
      kick();
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0) co_return Fail(dead_ ? deadError() : lastError("channel write"));
      // No window left, or a key exchange holds writes back.
      if (!co_await waitProgress()) co_return Fail(ErrCanceled());
    }
    co_return done;
  }

  // On the executor: no more writes; the peer reads end of stream.
  // Static with the session in hand: the caller may let go of it before this runs.
  static Task<> SendEOF(std::shared_ptr<Session> self, std::shared_ptr<Channel> c) {
    if (c->closed || c->eofSent || self->dead_) co_return;
    c->eofSent = true;
    (void)ssh_channel_send_eof(c->ch);
    self->kick();
  }

  // On the executor: the channel is closed and freed; its pending reads and writes fail.
  static Task<> CloseChannel(std::shared_ptr<Session> self, std::shared_ptr<Channel> c) {
    if (c->closed) co_return;
    c->closed = true;
    self->notify();
    if (!self->dead_) (void)ssh_channel_close(c->ch);
    // libssh keeps it until the server's close arrives.
    ssh_channel_free(c->ch);
    c->ch = nullptr;
    c->spill.reset();
    c->spillAt = c->spillEnd = 0;
    self->kick();
  }

  // Any thread: ends the connection; the pump then ends the session.
  void Close() {
    auto self = shared_from_this();
    asio::post(ex_, [self] { self->endTransport(); });
  }

  bool Dead() const { return dead_; }

 private:
  // Burst of 4 KiB socket reads the pump makes before it lets other tasks run.
  static constexpr int kPumpBurst = 8;
  static constexpr size_t kWriteChunk = 256u << 10;

  // Hands out the front of the spill; a spill read to its end is let go (an idle channel keeps none).
  static size_t takeSpill(Channel& c, std::span<std::byte> b) {
    size_t n = std::min(b.size(), c.spillEnd - c.spillAt);
    std::memcpy(b.data(), c.spill.get() + c.spillAt, n);
    c.spillAt += n;
    if (c.spillAt == c.spillEnd) {
      c.spill.reset();
      c.spillAt = c.spillEnd = 0;
    }
    return n;
  }

  // The TCP socket under wrappers that pass reads and writes through, or null.
  static net::TcpConn* innermostSocket(net::Conn* c) {
    while (c) {
      if (auto* t = dynamic_cast<net::TcpConn*>(c)) return t->NeedHandshake() ? nullptr : t;
      if (!c->ReaderReplaceable() || !c->WriterReplaceable()) return nullptr;
      c = c->Upstream();
    }
    return nullptr;
  }

  template <class F>
  Task<int> drive(F f, int again) {
    for (;;) {
      int rc = f();
      kick();
      if (rc != again) co_return rc;
      if (dead_) co_return SSH_ERROR;
      (void)co_await waitProgress();
    }
  }

  // Wakes every waiter, whatever it is waiting for, and leaves no trace for later ones. Each
  // waiter therefore has to loop and test its own condition again.
  void notify() { progress_.cancel(); }

  // Waits until the session moved on; false when the waiting task itself was cancelled (then it
  // gives up, as a socket's read or write does, instead of waiting for the next progress).
  Task<bool> waitProgress() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none) (void)co_await progress_.async_wait(kUseTuple);
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

  // Starts the flush task when libssh holds bytes the socket has not taken.
  void kick() {
    if (writing_ || dead_ || !ev_ || !(ssh_get_poll_flags(s_) & SSH_WRITE_PENDING)) return;
    writing_ = true;
    Spawn(ex_, flushLoop(shared_from_this()));
  }

  bool ended() const { return dead_ || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0; }

  static Task<> flushLoop(std::shared_ptr<Session> self) {
    while (!self->ended() && (ssh_get_poll_flags(self->s_) & SSH_WRITE_PENDING)) {
      auto [ec] = co_await self->wait_.async_wait(asio::posix::descriptor_base::wait_write, kUseTuple);
      if (ec || self->dead_) break;
      // Sends what libssh holds (and takes in what has come).
      if (ssh_event_dopoll(self->ev_, 0) == SSH_ERROR) break;
      self->notify();
    }
    self->writing_ = false;
    self->notify();
  }

  // Reads until the socket has nothing more, then waits for it to become readable: its readiness
  // is reported on edges, so a wait starts only once libssh's poll found nothing to read.
  static Task<> pumpLoop(std::shared_ptr<Session> self) {
    for (;;) {
      int rc = SSH_OK, n = 0;
      while (n < kPumpBurst && (rc = ssh_event_dopoll(self->ev_, 0)) == SSH_OK) ++n;
      if (n) self->notify();
      if (rc == SSH_ERROR || self->ended()) break;
      self->kick();
      if (n == kPumpBurst) {
        co_await asio::post(self->ex_, asio::use_awaitable);
        continue;
      }
      auto [ec] = co_await self->wait_.async_wait(asio::posix::descriptor_base::wait_read, kUseTuple);
      if (ec || self->dead_) break;
    }
    self->dead_ = true;
    self->endTransport();
    self->notify();
    if (self->onEnd_) self->onEnd_(self.get());
  }

  // Relay mode: the server connection into the pair.
  static Task<> relayDown(std::shared_ptr<Session> self) {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto r = co_await self->conn_->Read(buf);
      if (!r) {
        if (!self->err_ && !r.error().Is(net::ErrEOF())) self->err_ = r.error();
        break;
      }
      auto [ec, n] = co_await asio::async_write(*self->relay_, asio::buffer(buf.data(), *r), kUseTuple);
      if (ec) break;
    }
    self->endTransport();
  }

  // Relay mode: the pair into the server connection.
  static Task<> relayUp(std::shared_ptr<Session> self) {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await self->relay_->async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
      auto w = co_await self->conn_->Write(std::span(buf.data(), n));
      if (!w) {
        if (!self->err_) self->err_ = w.error();
        break;
      }
    }
    self->endTransport();
  }

  // On the executor: the server connection ends, and libssh reads its end.
  void endTransport() {
    if (transportEnded_) return;
    transportEnded_ = true;
    if (tcp_ && !tcp_->IsClosed()) ::shutdown(tcp_->NativeHandle(), SHUT_RDWR);
    (void)conn_->Close();
    error_code ec;
    if (relay_) relay_->close(ec);
    wait_.cancel(ec);
    notify();
  }

  Error deadError() const {
    if (err_) return Errorf("ssh: connection lost: %w", *err_);
    const char* msg = s_ ? ssh_get_error(s_) : nullptr;
    if (msg && *msg) return Errorf("ssh: connection lost: %s", msg);
    return Error::New("ssh: connection lost");
  }

  Error lastError(std::string_view what) const {
    if (dead_ && transportEnded_) return Errorf("ssh: %s: %w", what, deadError());
    const char* msg = s_ ? ssh_get_error(s_) : nullptr;
    return Errorf("ssh: %s: %s", what, msg && *msg ? msg : "error");
  }

  Result<void> checkHostKey(const ClientConfig& cfg) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s_, &key) != SSH_OK || !key) return Fail(lastError("no host key"));
    std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> hold(key, &ssh_key_free);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return Fail(lastError("host key"));
    auto decoded = unbase64Std(b64);
    ssh_string_free_char(b64);
    if (!decoded) return Fail(Error::New("ssh: host key: cannot decode the server's key"));
    std::string wire = std::move(*decoded);
    if (!cfg.hostKeys.empty()) {
      for (const auto& k : cfg.hostKeys) {
        if (k == wire) return {};
      }
      return Fail(
          Errorf("host key mismatch, server send :%s %s", wireKeyType(wire).value_or("unknown"), base64Std(wire)));
    }
    // No pins: the known-hosts file decides, and a host it does not list is refused.
    std::string path = KnownHostsPath();
    switch (ssh_session_is_known_server(s_)) {
      case SSH_KNOWN_HOSTS_OK: return {};
      case SSH_KNOWN_HOSTS_CHANGED:
        return Fail(
            Errorf("ssh: known hosts: the host key of %s:%d differs from the one in %s", cfg.host, cfg.port, path));
      case SSH_KNOWN_HOSTS_OTHER:
      case SSH_KNOWN_HOSTS_UNKNOWN:
        return Fail(Errorf("ssh: known hosts: %s:%d is not listed in %s", cfg.host, cfg.port, path));
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        return Fail(Errorf("ssh: known hosts: cannot read %s: %s", path, std::strerror(ENOENT)));
      default: return Fail(lastError("known hosts check"));
    }
  }

  net::ConnPtr conn_;
  net::TcpConn* tcp_;  // inside conn_: the socket libssh works directly, or null (relay mode)
  asio::any_io_executor ex_;
  asio::steady_timer progress_;  // never expires: cancelling it wakes every waiter
  std::function<void(Session*)> onEnd_;
  ssh_session s_ = nullptr;
  ssh_event ev_ = nullptr;
  int libFd_ = -1;                                             // the descriptor libssh works
  bool libOwnsFd_ = false;                                     // libssh closes it (it does once it took it)
  asio::posix::stream_descriptor wait_;                        // another descriptor of the same socket, for readiness
  std::optional<asio::local::stream_protocol::socket> relay_;  // relay mode: our end of the pair
  bool writing_ = false;
  bool transportEnded_ = false;
  std::atomic<bool> dead_{false};  // read by Dead() from any thread
  std::optional<Error> err_;
};

namespace {

// A forwarded connection: one channel, worked on its session's executor.
class ChannelConn final : public net::Conn {
 public:
  ChannelConn(std::shared_ptr<Session> s, std::shared_ptr<Session::Channel> c, NetAddr local, NetAddr remote)
      : s_(std::move(s)), c_(std::move(c)), local_(std::move(local)), remote_(std::move(remote)) {}
  // Dropping the last reference closes the channel, so a forgotten connection does not leave it
  // open on the shared session.
  ~ChannelConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (net::InThread(s_->Executor())) co_return co_await s_->Read(c_, b);
    co_return co_await net::RunOn(s_->Executor(), s_, s_->Read(c_, b));
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (net::InThread(s_->Executor())) co_return co_await s_->Write(c_, b);
    co_return co_await net::RunOn(s_->Executor(), s_, s_->Write(c_, b));
  }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    Spawn(s_->Executor(), ssh::Session::CloseChannel(s_, c_));
    return {};
  }
  Result<void> CloseWrite() override {
    if (closed_) return Fail(net::ErrClosed());
    Spawn(s_->Executor(), ssh::Session::SendEOF(s_, c_));
    return {};
  }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  asio::any_io_executor Executor() const override { return s_->Executor(); }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<Session::Channel> c_;
  NetAddr local_, remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace
}  // namespace ssh

Ssh::Ssh(BaseOption base, SshOption option, ssh::ClientConfig config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {}

Ssh::~Ssh() { (void)Close(); }

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> Ssh::Close() {
  std::shared_ptr<ssh::Session> client;
  {
    std::lock_guard lk(clientMu_);
    // Moving the pointer out under the lock empties client_, so the next connect dials afresh, and
    // the session is closed without the lock held.
    client = std::move(client_);
  }
  // Once: a second Close (the destructor's) must not post to an executor that may be gone.
  if (client) client->Close();
  return {};
}

Task<Result<std::shared_ptr<ssh::Session>>> Ssh::connect(const Context& ctx, std::string addr) {
  if (auto locked = co_await cMutex_.Lock(ctx); !locked) co_return Fail(locked.error());
  struct Unlock {
    net::DialMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{cMutex_};
  {
    std::lock_guard lk(clientMu_);
    if (client_ && !client_->Dead()) co_return client_;
  }
  std::string network = "tcp";
  // Marked as holding the set-up: a dialer-proxy that leads back to this proxy fails at the lock.
  auto c = co_await dialer_->DialContext(cMutex_.Holding(ctx), network, addr);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = std::move(*c);

  // The waiting task: the end of the connection clears it, so the next dial reconnects.
  std::weak_ptr<Base> weak = weak_from_this();
  auto onEnd = [weak](ssh::Session* s) {
    auto self = std::static_pointer_cast<Ssh>(weak.lock());
    if (!self) return;
    std::lock_guard lk(self->clientMu_);
    if (self->client_.get() == s) self->client_.reset();
  };
  auto session = std::make_shared<ssh::Session>(conn, std::move(onEnd));
  // The context ending ends the session (closing the connection alone would leave libssh's
  // descriptor of the socket open).
  auto reg = ctx.OnCancel([session](const Error&) { session->Close(); });
  auto r = co_await net::RunOn(session->Executor(), session, session->Handshake(config_));
  reg.Stop();
  if (auto cerr = ctx.Err()) {
    session->Close();
    co_return Fail(*cerr);
  }
  if (!r) {
    session->Close();
    co_return Fail(r.error());
  }
  std::lock_guard lk(clientMu_);
  client_ = session;
  co_return session;
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto s = co_await connect(ctx, addr_);
  if (!s) co_return Fail(s.error());
  std::shared_ptr<ssh::Session> session = std::move(*s);
  std::string host = metadata.String();
  auto ch = co_await net::RunOn(session->Executor(), session, session->Open(host, metadata.DstPort));
  if (!ch) co_return Fail(ch.error());
  NetAddr remote = NetAddr::Tcp(metadata.AddrPort());
  // The channel has no local address of its own, so an empty one is given.
  auto conn = std::make_shared<ssh::ChannelConn>(session, std::move(*ch), NetAddr{}, remote);
  // ChannelConn defines no deadline methods; the wrapper adds them.
  co_return NewConn(std::make_shared<net::DeadlineConn>(std::move(conn)), *this);
}

Task<Result<constant::PacketConnPtr>> Ssh::ListenPacketContext(const Context&, const constant::Metadata&) {
  co_return Fail(ErrNoSupport());
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  std::string host = option.Server;
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(option.Port)
                                                         : host + ":" + std::to_string(option.Port);
  ssh::ClientConfig cfg;
  cfg.user = option.UserName;
  cfg.host = host;
  cfg.port = option.Port;
  for (size_t i = 0; i < option.HostKeyAlgorithms.size(); ++i) {
    if (i) cfg.hostKeyAlgorithms += ',';
    cfg.hostKeyAlgorithms += option.HostKeyAlgorithms[i];
  }
  cfg.banner = ssh::RandomClientVersion();

  if (!option.PrivateKey.empty()) {
    std::string text;
    if (option.PrivateKey.find("PRIVATE KEY") == std::string::npos) {
      auto& paths = constant::Path();
      std::string path = paths.Resolve(option.PrivateKey);
      if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
      std::ifstream f(path, std::ios::binary);
      if (!f) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
      std::ostringstream ss;
      ss << f.rdbuf();
      if (f.bad()) return Fail(Errorf("read %s: failed", path));
      text = ss.str();
    } else {
      text = option.PrivateKey;
    }
    // Checked here, so a wrong key or passphrase fails construction rather than every dial; the
    // handshake imports the text again when authenticating.
    ssh_key key = nullptr;
    const char* pass = option.PrivateKeyPassphrase.empty() ? nullptr : option.PrivateKeyPassphrase.c_str();
    int rc = ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &key);
    if (key) ssh_key_free(key);
    if (rc != SSH_OK) {
      return Fail(Error::New(pass ? "ssh: cannot parse private key: wrong passphrase or not a private key"
                                  : "ssh: cannot parse private key (encrypted keys need private-key-passphrase)"));
    }
    cfg.privateKey = std::move(text);
    cfg.passphrase = option.PrivateKeyPassphrase;
  }
  cfg.password = option.Password;

  for (const auto& line : option.HostKey) {
    auto k = ssh::ParseAuthorizedKey(line);
    if (!k) return Fail(k.error());
    cfg.hostKeys.push_back(std::move(*k));
  }

  BaseOption b = NewBaseOption(option, option.Name, addr, constant::AdapterType::Ssh, false);
  auto s = std::make_shared<Ssh>(std::move(b), option, std::move(cfg));
  s->SetDialer(option.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace vantorel::outbound
