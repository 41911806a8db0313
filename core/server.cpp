/*
 * Connects to the app, splits what it sends into requests and writes the lines sent back. Send may
 * be called from any thread: it queues a line under the mutex and posts flush if no write chain is
 * running. flush then writes batch after batch, each completion starting the next, until the queue
 * is empty or a write fails. ReadLoop decodes one request per line and closes the socket when it
 * ends.
 */
#include "core/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "common/asio.h"
#include "hub/bridge/bridge.h"

namespace vantorel::core {

LineWriter::LineWriter(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

// Only a hint, since the queue can change once the lock is released; Send tests the limits again
// itself.
bool LineWriter::Full() const {
  std::lock_guard lk(mu_);
  return queue_.size() >= kMaxDroppable || queuedBytes_ >= kMaxDroppableBytes;
}

bool LineWriter::Send(std::string line, bool droppable) {
  line.push_back('\n');
  std::lock_guard lk(mu_);
  if (failed_) return false;
  // Replies count toward both limits although they are never refused. The size is tested before
  // the line is added, so the last accepted push may take the queue past the byte limit by its own
  // length.
  if (droppable && (queue_.size() >= kMaxDroppable || queuedBytes_ >= kMaxDroppableBytes)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  // Set under the same lock as the push, and cleared by flush only when it finds nothing to write.
  // So no line is left waiting without a flush, and two chains never share batch_.
  if (!scheduled_) {
    scheduled_ = true;
    asio::post(socket_->get_executor(), [self = shared_from_this()] { self->flush(); });
  }
  return true;
}

// Runs on the socket's executor only, one write at a time. Whole lines are gathered into one
// write, so a burst of small replies costs one system call.
void LineWriter::flush() {
  static constexpr size_t kBatch = 256u << 10;
  {
    std::lock_guard lk(mu_);
    batch_.clear();
    if (queue_.empty() || failed_) {
      queue_.clear();
      queuedBytes_ = 0;
      scheduled_ = false;
      return;
    }
    // A lone or very large line is moved instead of copied. A line above kBatch would also never
    // fit in the loop below, which would leave an empty batch. Lines of 1,001 bytes go out 261 at
    // a time (261,261 of 262,144 bytes).
    if (queue_.size() == 1 || queue_.front().size() >= kBatch) {
      batch_ = std::move(queue_.front());
      queue_.pop_front();
    } else {
      while (!queue_.empty() && batch_.size() + queue_.front().size() <= kBatch) {
        batch_ += queue_.front();
        queue_.pop_front();
      }
    }
    queuedBytes_ -= batch_.size();
  }
  // batch_ is a member because its bytes must stay unchanged until the write completes; self keeps
  // the writer alive for as long.
  asio::async_write(*socket_, asio::buffer(batch_), [self = shared_from_this()](error_code ec, size_t) {
    if (ec) {
      std::lock_guard lk(self->mu_);
      self->failed_ = true;  // ignored: the read side notices the end of the app
    }
    // Called after the lock above is released, since flush takes the same mutex. After an error
    // this call empties the queue and ends the chain.
    self->flush();
  });
}

namespace {

// An optional sign, then digits only.
bool isDecimal(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // A lone sign is not a number, so "+" is dialled as a socket path.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The unix socket and the process at its other end belong to the real user.
Result<void> checkPeer(Socket& s, const std::string& path) {
  const uid_t uid = ::getuid();
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path is refused even when it leads to
  // a socket.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid)
    return Fail(Errorf("refusing socket %s: not a socket owned by the invoking user", path));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid)
    return Fail(Errorf("refusing socket %s: its peer is not the invoking user", path));
  return {};
}

}  // namespace

Result<std::shared_ptr<Socket>> Dial(asio::io_context& io, std::string_view endpoint) {
  const bool privileged = !hub::bridge::EnvironmentTrusted();
  auto sock = std::make_shared<Socket>(io);
  error_code ec;
  if (isDecimal(endpoint)) {
    if (privileged) return Fail(Error::New("refusing TCP: the core runs with more privilege than its caller"));
    int port = -1;
    // from_chars accepts a minus but no plus, so only the plus is cut off: "+8080" gives 8080,
    // while "-5" parses and then fails the range test.
    std::string_view digits = endpoint[0] == '+' ? endpoint.substr(1) : endpoint;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size() || port < 0 || port > 65535)
      return Fail(Errorf("dial tcp: address 127.0.0.1:%s: invalid port", endpoint));
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
    sock->connect(asio::generic::stream_protocol::endpoint(ep), ec);
    if (ec) return Fail(Errorf("dial tcp 127.0.0.1:%s: %s", endpoint, ec.message()));
    return sock;
  }
  std::string path(endpoint);
  // The path needs room for its closing NUL; Asio's endpoint constructor throws on a longer one.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Fail(Errorf("dial unix %s: socket path too long", path));
  sock->connect(asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path)), ec);
  if (ec) return Fail(Errorf("dial unix %s: %s", path, ec.message()));
  // Comes after connect because the peer's credentials exist only on a connected socket.
  if (privileged) {
    if (auto r = checkPeer(*sock, path); !r) return Fail(r.error());
  }
  return sock;
}

Task<void> ReadLoop(std::shared_ptr<Socket> socket, std::function<void(Action)> dispatch) {
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buf), '\n', kUseTuple);
    if (ec) break;  // end of stream or a read error: bytes after the last line feed are dropped
    auto action = DecodeAction(std::string_view(buf.data(), n));
    if (!action) break;
    // Removes just the line that was decoded, after its view into buf is done with. A read may
    // bring more than one line: with "A\nB" n is 2, and "B" stays for the next round.
    buf.erase(0, n);
    dispatch(std::move(*action));
  }
  error_code ignored;
  socket->close(ignored);
}

namespace {
// No lock guards this pointer, so it has to be set before other threads send.
std::shared_ptr<LineWriter>& connectionSlot() {
  static std::shared_ptr<LineWriter> c;
  return c;
}
}  // namespace

void SetConnection(std::shared_ptr<LineWriter> writer) { connectionSlot() = std::move(writer); }
const std::shared_ptr<LineWriter>& Connection() { return connectionSlot(); }

void SendLine(std::string line, bool droppable) {
  if (const auto& c = Connection()) c->Send(std::move(line), droppable);
}

}  // namespace vantorel::core
