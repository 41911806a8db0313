#include "protocol/ssh/outbound.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "common/net/deadline_conn.h"
#include "common/runtime.h"
#include "constant/path.h"

namespace vantorel::outbound {
namespace ssh {

namespace {

// Bytes read from the server and not yet taken by the library: past this the reader pauses
// until the library takes some (the channel windows keep an honest server well below it).
constexpr size_t kMaxIn = 16u << 20;
// Bytes the library has sent and the socket not yet taken: channel writes wait past this.
constexpr size_t kMaxOut = 1u << 20;

void initLibrary() {
  static const int rc = libssh2_init(0);
  (void)rc;
}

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
  size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(size_t(n) - pad);
  return out;
}

// The key type name a wire encoding starts with (an SSH string).
std::optional<std::string> wireKeyType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (n == 0 || n > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, n));
}

int knownHostKeyType(int hostkeyType) {
  switch (hostkeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

}  // namespace

std::string RandomClientVersion() {
  uint8_t r[2];
  if (RAND_bytes(r, sizeof r) != 1) r[0] = r[1] = 0;
  // Rejection sampling keeps the digit uniform.
  auto digit = [](unsigned bound) {
    for (;;) {
      uint8_t b;
      if (RAND_bytes(&b, 1) != 1) return 0u;
      if (b < 256 / bound * bound) return unsigned(b % bound);
    }
  };
  if (r[0] & 1) return "SSH-2.0-OpenSSH_7." + std::to_string(digit(10));
  return "SSH-2.0-OpenSSH_8." + std::to_string(digit(9));
}

Result<std::string> ParseAuthorizedKey(std::string_view line) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  auto field = [&](std::string_view& s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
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
  std::string h = home && *home ? home : constant::Path().HomeDir();
  return h + "/.ssh/known_hosts";
}

// One SSH connection. libssh2 runs non-blocking on the executor of the server connection: its
// socket I/O goes through callbacks into two buffers that a reader and a writer task move to and
// from the connection, and every operation retries after the next progress of either.
class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Channel {
    LIBSSH2_CHANNEL* ch = nullptr;
    bool closed = false;
  };

  Session(net::ConnPtr conn, std::function<void(Session*)> onEnd)
      : conn_(std::move(conn)), ex_(conn_->Executor()), progress_(ex_), onEnd_(std::move(onEnd)) {
    progress_.expires_at(asio::steady_timer::time_point::max());
  }

  ~Session() {
    dead_ = true;
    if (s_) {
      // Sends fail from here on, so freeing never waits for the socket.
      for (int i = 0; i < 100 && libssh2_session_free(s_) == LIBSSH2_ERROR_EAGAIN; ++i) {
      }
    }
    if (fd_ >= 0) ::close(fd_);
  }

  asio::any_io_executor Executor() const { return ex_; }

  // Runs on the executor: handshake, host-key check and authentication.
  Task<Result<void>> Handshake(const ClientConfig& cfg) {
    initLibrary();
    // libssh2 insists on a descriptor it can switch to non-blocking; its I/O goes through the
    // callbacks, so one that is already non-blocking and never read stands in.
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) co_return Fail(Errorf("ssh: eventfd: %s", std::strerror(errno)));
    s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!s_) co_return Fail(Error::New("ssh: cannot create a session"));
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&sendCb));
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&recvCb));
    libssh2_session_set_blocking(s_, 0);
    if (libssh2_session_banner_set(s_, cfg.banner.c_str()) != 0) co_return Fail(lastError("banner"));
    if (!cfg.hostKeyAlgorithms.empty() &&
        libssh2_session_method_pref(s_, LIBSSH2_METHOD_HOSTKEY, cfg.hostKeyAlgorithms.c_str()) != 0) {
      co_return Fail(lastError("host-key-algorithms"));
    }
    Spawn(ex_, readLoop(shared_from_this()));

    auto handshake = [this] { return libssh2_session_handshake(s_, fd_); };
    if (int rc = co_await drive(handshake); rc != 0) co_return Fail(lastError("handshake failed", rc));
    if (auto r = checkHostKey(cfg); !r) co_return r;

    auto* user = cfg.user.c_str();
    auto ulen = unsigned(cfg.user.size());
    if (!cfg.privateKey.empty()) {
      const char* pass = cfg.passphrase.empty() ? nullptr : cfg.passphrase.c_str();
      auto pk = [&] {
        return libssh2_userauth_publickey_frommemory(s_, user, ulen, nullptr, 0, cfg.privateKey.data(),
                                                     cfg.privateKey.size(), pass);
      };
      int rc = co_await drive(pk);
      if (rc != 0 && rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
        co_return Fail(lastError("public-key authentication", rc));
      }
    }
    if (!libssh2_userauth_authenticated(s_) && !cfg.password.empty()) {
      auto pw = [&] {
        return libssh2_userauth_password_ex(s_, user, ulen, cfg.password.c_str(), unsigned(cfg.password.size()),
                                            nullptr);
      };
      int rc = co_await drive(pw);
      if (rc != 0 && rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED)
        co_return Fail(lastError("password authentication", rc));
    }
    if (!libssh2_userauth_authenticated(s_)) {
      co_return Fail(Error::New("ssh: unable to authenticate: the server accepted none of the configured methods"));
    }
    co_return Result<void>{};
  }

  // Runs on the executor: a "direct-tcpip" channel to host:port.
  Task<Result<std::shared_ptr<Channel>>> Open(std::string host, int port) {
    // The library keeps one opening state per session: openings take turns.
    while (opening_ && !dead_) co_await waitProgress();
    if (dead_) co_return Fail(deadError());
    opening_ = true;
    LIBSSH2_CHANNEL* ch = nullptr;
    for (;;) {
      ch = libssh2_channel_direct_tcpip_ex(s_, host.c_str(), port, "0.0.0.0", 0);
      kick();
      if (ch || libssh2_session_last_errno(s_) != LIBSSH2_ERROR_EAGAIN || dead_) break;
      co_await waitProgress();
    }
    opening_ = false;
    notify();
    if (!ch) co_return Fail(lastError("open channel to " + host + ":" + std::to_string(port)));
    auto c = std::make_shared<Channel>();
    c->ch = ch;
    co_return c;
  }

  Task<Result<size_t>> Read(std::shared_ptr<Channel> c, std::span<std::byte> b) {
    for (;;) {
      if (c->closed) co_return Fail(net::ErrClosed());
      ssize_t n = libssh2_channel_read(c->ch, reinterpret_cast<char*>(b.data()), b.size());
      kick();
      if (n > 0) co_return size_t(n);
      if (n == 0 && libssh2_channel_eof(c->ch)) co_return Fail(net::ErrEOF());
      if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) co_return Fail(lastError("channel read", int(n)));
      if (dead_) co_return Fail(deadError());
      co_await waitProgress();
    }
  }

  Task<Result<size_t>> Write(std::shared_ptr<Channel> c, std::span<const std::byte> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (c->closed) co_return Fail(net::ErrClosed());
      if (dead_) co_return Fail(deadError());
      if (out_.size() >= kMaxOut) {
        co_await waitProgress();
        continue;
      }
      ssize_t n = libssh2_channel_write(c->ch, reinterpret_cast<const char*>(b.data() + done), b.size() - done);
      kick();
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) co_return Fail(lastError("channel write", int(n)));
      co_await waitProgress();
    }
    co_return done;
  }

  // On the executor: no more writes; the peer reads end of stream.
  // Static with the session in hand: the caller may let go of it before this runs.
  static Task<> SendEOF(std::shared_ptr<Session> self, std::shared_ptr<Channel> c) {
    auto op = [&] { return c->closed ? 0 : libssh2_channel_send_eof(c->ch); };
    (void)co_await self->drive(op);
  }

  // On the executor: the channel is closed and freed; its pending reads and writes fail.
  static Task<> CloseChannel(std::shared_ptr<Session> self, std::shared_ptr<Channel> c) {
    if (c->closed) co_return;
    c->closed = true;
    self->notify();
    auto close = [&] { return libssh2_channel_close(c->ch); };
    if (!self->dead_) (void)co_await self->drive(close);
    auto free = [&] { return libssh2_channel_free(c->ch); };
    (void)co_await self->drive(free);
    c->ch = nullptr;
  }

  // Any thread: ends the connection; the reader then ends the session.
  void Close() {
    auto self = shared_from_this();
    asio::post(ex_, [self] { (void)self->conn_->Close(); });
  }

  bool Dead() const { return dead_; }

 private:
  static ssize_t sendCb(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Session*>(*abstract);
    if (self->dead_) return -ECONNRESET;
    // Always taken whole: a partly sent packet would pin the library's send state to it.
    self->out_.append(static_cast<const char*>(buffer), length);
    return ssize_t(length);
  }

  static ssize_t recvCb(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Session*>(*abstract);
    size_t avail = self->in_.size() - self->inOff_;
    if (avail == 0) return self->dead_ ? 0 : -EAGAIN;
    size_t n = std::min(avail, length);
    std::memcpy(buffer, self->in_.data() + self->inOff_, n);
    self->inOff_ += n;
    if (self->inOff_ == self->in_.size()) {
      self->in_.clear();
      self->inOff_ = 0;
    }
    if (self->readerPaused_) self->notify();
    return ssize_t(n);
  }

  template <class F>
  Task<int> drive(F& f) {
    for (;;) {
      int rc = f();
      kick();
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (dead_) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      co_await waitProgress();
    }
  }

  void notify() { progress_.cancel(); }

  Task<> waitProgress() { (void)co_await progress_.async_wait(kUseTuple); }

  void kick() {
    if (out_.empty() || writing_ || dead_) return;
    writing_ = true;
    Spawn(ex_, writeLoop(shared_from_this()));
  }

  static Task<> writeLoop(std::shared_ptr<Session> self) {
    while (!self->out_.empty() && !self->dead_) {
      std::string chunk;
      chunk.swap(self->out_);
      auto r = co_await self->conn_->Write(std::as_bytes(std::span(chunk)));
      if (!r) {
        if (!self->err_) self->err_ = r.error();
        (void)self->conn_->Close();
        break;
      }
      self->notify();
    }
    self->writing_ = false;
    self->notify();
  }

  static Task<> readLoop(std::shared_ptr<Session> self) {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      if (self->in_.size() - self->inOff_ > kMaxIn) {
        self->readerPaused_ = true;
        co_await self->waitProgress();
        self->readerPaused_ = false;
        continue;
      }
      auto r = co_await self->conn_->Read(buf);
      if (!r) {
        if (!self->err_) self->err_ = r.error();
        break;
      }
      self->in_.append(reinterpret_cast<const char*>(buf.data()), *r);
      self->notify();
    }
    self->dead_ = true;
    (void)self->conn_->Close();
    self->notify();
    if (self->onEnd_) self->onEnd_(self.get());
  }

  Error deadError() const {
    if (err_ && !err_->Is(net::ErrEOF())) return Errorf("ssh: connection lost: %w", *err_);
    return Error::New("ssh: connection lost");
  }

  Error lastError(std::string_view what, int rc = 0) const {
    char* msg = nullptr;
    int len = 0;
    int code = s_ ? libssh2_session_last_error(s_, &msg, &len, 0) : rc;
    if (dead_ && (code == LIBSSH2_ERROR_SOCKET_DISCONNECT || code == LIBSSH2_ERROR_SOCKET_RECV ||
                  code == LIBSSH2_ERROR_SOCKET_SEND || code == LIBSSH2_ERROR_EAGAIN)) {
      return Errorf("ssh: %s: %w", what, deadError());
    }
    std::string text = msg && len > 0 ? std::string(msg, size_t(len)) : "error " + std::to_string(code ? code : rc);
    return Errorf("ssh: %s: %s", what, text);
  }

  Result<void> checkHostKey(const ClientConfig& cfg) {
    size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(s_, &len, &type);
    if (!key) return Fail(lastError("no host key"));
    std::string_view wire(key, len);
    if (!cfg.hostKeys.empty()) {
      for (const auto& k : cfg.hostKeys) {
        if (k == wire) return {};
      }
      return Fail(
          Errorf("host key mismatch, server send :%s %s", wireKeyType(wire).value_or("unknown"), base64Std(wire)));
    }
    // No pins: the known-hosts file decides, and a host it does not list is refused.
    std::string path = KnownHostsPath();
    std::unique_ptr<LIBSSH2_KNOWNHOSTS, void (*)(LIBSSH2_KNOWNHOSTS*)> kh(libssh2_knownhost_init(s_),
                                                                          &libssh2_knownhost_free);
    if (!kh) return Fail(lastError("known hosts"));
    if (libssh2_knownhost_readfile(kh.get(), path.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
      return Fail(Errorf("ssh: known hosts: cannot read %s: %s", path, lastError("read").Message()));
    }
    int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | knownHostKeyType(type);
    switch (libssh2_knownhost_checkp(kh.get(), cfg.host.c_str(), cfg.port, key, len, mask, nullptr)) {
      case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
      case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        return Fail(
            Errorf("ssh: known hosts: the host key of %s:%d differs from the one in %s", cfg.host, cfg.port, path));
      case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
        return Fail(Errorf("ssh: known hosts: %s:%d is not listed in %s", cfg.host, cfg.port, path));
      default: return Fail(lastError("known hosts check"));
    }
  }

  net::ConnPtr conn_;
  asio::any_io_executor ex_;
  asio::steady_timer progress_;  // never expires: cancelling it wakes every waiter
  std::function<void(Session*)> onEnd_;
  LIBSSH2_SESSION* s_ = nullptr;
  int fd_ = -1;
  std::string in_;
  size_t inOff_ = 0;
  std::string out_;
  bool writing_ = false;
  bool readerPaused_ = false;
  bool opening_ = false;
  bool dead_ = false;
  std::optional<Error> err_;
};

namespace {

// A forwarded connection: one channel, worked on its session's executor.
class ChannelConn final : public net::Conn {
 public:
  ChannelConn(std::shared_ptr<Session> s, std::shared_ptr<Session::Channel> c, NetAddr local, NetAddr remote)
      : s_(std::move(s)), c_(std::move(c)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~ChannelConn() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_return co_await net::RunOn(s_->Executor(), s_, s_->Read(c_, b));
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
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
    client = std::move(client_);
  }
  // Once: a second Close (the destructor's) must not post to an executor that may be gone.
  if (client) client->Close();
  return {};
}

Task<Result<std::shared_ptr<ssh::Session>>> Ssh::connect(const Context& ctx, std::string addr) {
  co_await cMutex_.Lock();
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{cMutex_};
  {
    std::lock_guard lk(clientMu_);
    if (client_ && !client_->Dead()) co_return client_;
  }
  std::string network = "tcp";
  auto c = co_await dialer_->DialContext(ctx, network, addr);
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
  HandshakeGuard guard(ctx, conn);
  auto r = co_await net::RunOn(session->Executor(), session, session->Handshake(config_));
  if (auto cerr = guard.Finish()) {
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
  auto conn = std::make_shared<ssh::ChannelConn>(session, std::move(*ch), NetAddr{}, remote);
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
    // text itself is handed to the SSH library when authenticating.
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
