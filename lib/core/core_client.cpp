#include "core/core_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iterator>

#include <boost/json/serializer.hpp>

#include "core/core_message_stream.h"
#include "core/json_text.h"
#include "core/reply_kind.h"
#include "runtime/console.h"

namespace vantorel::app::core {

namespace {

using namespace std::chrono_literals;

// A member coroutine resumed after its client was destroyed (a timer, or a child process going
// down with it) must not touch the client.
void throwIfGone(const std::weak_ptr<int>& alive) {
  if (alive.expired()) throw AppError("the core client is gone");
}

// A core gone away must not end the app with SIGPIPE (macOS: the socket's SO_NOSIGPIPE, see admit).
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

// Lines kept for a core that has not connected yet; older ones go first when a core never comes.
constexpr std::size_t kOutboxLimit = 4096;

// The process id at the other end of a unix-domain connection, or 0 when it cannot be read.
std::int64_t peerPid(qintptr fd) {
#ifdef __APPLE__
  pid_t pid = 0;
  socklen_t len = sizeof pid;
  if (::getsockopt(static_cast<int>(fd), SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0) return 0;
  return pid;
#else
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
#endif
}

// A base folder fit for the socket's private folder: an existing directory of ours that we may write.
bool usableBase(const QString& base) {
  if (base.isEmpty()) return false;
  struct stat st {};
  const QByteArray p = QFile::encodeName(base);
  return ::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         ::access(p.constData(), W_OK | X_OK) == 0;
}

// A fresh folder only we can enter (mode 0700): the runtime folder of the session when there is
// one, else the temporary folder. The socket's name in it need not be secret.
QString makePrivateDir() {
  QStringList bases;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && usableBase(QFile::decodeName(xdg)))
    bases << QFile::decodeName(xdg);
  bases << QDir::tempPath() << QStringLiteral("/tmp");
  for (const auto& base : bases) {
    QByteArray tmpl = QFile::encodeName(base) + "/vantorel-XXXXXX";
    // The whole socket path must fit a unix-domain address.
    if (tmpl.size() + 16 >= static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) continue;
    if (::mkdtemp(tmpl.data()) != nullptr) {
      ::chmod(tmpl.constData(), 0700);
      return QFile::decodeName(tmpl);
    }
  }
  return {};
}

// The JSON text of a value (or of a text, as a JSON string) after out, as boost::json::serialize
// writes it.
template <class V>
void appendJson(std::string& out, const V& v) {
  boost::json::serializer sr;
  sr.reset(v);
  while (!sr.done()) {
    const std::size_t at = out.size();
    out.resize(at + std::max<std::size_t>(64, at));
    out.resize(at + sr.read(out.data() + at, out.size() - at).size());
  }
}

// The server hands over each accepted descriptor as it is: no socket object is made for it.
class CoreServer final : public QLocalServer {
 public:
  using QLocalServer::QLocalServer;
  std::function<void(int)> accepted;

 protected:
  void incomingConnection(quintptr fd) override {
    if (accepted)
      accepted(static_cast<int>(fd));
    else
      ::close(static_cast<int>(fd));
  }
};

}  // namespace

struct CoreClient::Link {
  static constexpr std::size_t kBufferSize = 64 * 1024;

  Link(int descriptor, QObject* owner)
      : fd(descriptor),
        readable(new QSocketNotifier(static_cast<qintptr>(descriptor), QSocketNotifier::Read, owner)),
        writable(new QSocketNotifier(static_cast<qintptr>(descriptor), QSocketNotifier::Write, owner)),
        buffer(std::make_unique<char[]>(kBufferSize)) {
    writable->setEnabled(false);
  }
  ~Link() {
    close();
    // Later: the link may go while one of them is delivering.
    readable->deleteLater();
    writable->deleteLater();
    ::close(fd);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Out now rather than on a later turn of the loop: a request's answer is awaited at once. What
  // the socket buffer has no room for waits, in order, for the descriptor to take more.
  void write(std::string_view bytes) {
    if (!open || failedWrite) return;
    std::size_t sent = 0;
    if (unsentAt == unsent.size()) {
      const ssize_t n = sendSome(bytes);
      if (n < 0) return;
      sent = static_cast<std::size_t>(n);
    }
    if (sent < bytes.size()) {
      unsent.append(bytes.substr(sent));
      writable->setEnabled(true);
    }
  }
  void flush() {
    while (open && unsentAt < unsent.size()) {
      const ssize_t n = sendSome(std::string_view(unsent).substr(unsentAt));
      if (n <= 0) break;
      unsentAt += static_cast<std::size_t>(n);
    }
    if (unsentAt == unsent.size()) {
      unsent.clear();
      unsentAt = 0;
      writable->setEnabled(false);
    }
  }
  // The bytes taken (0 when the buffer is full); -1 once the connection has failed, which drops
  // what is unsent: the core reads nothing more, and the requests end at their time-outs.
  ssize_t sendSome(std::string_view bytes) {
    for (;;) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      // Reading goes on: what the core wrote before it went is still read, up to its end.
      unsent.clear();
      unsentAt = 0;
      failedWrite = true;
      writable->setEnabled(false);
      return -1;
    }
  }
  // The core's end has closed: nothing more is read or written.
  void close() {
    open = false;
    readable->setEnabled(false);
    writable->setEnabled(false);
  }

  int fd;
  QSocketNotifier* readable;
  QSocketNotifier* writable;
  std::unique_ptr<char[]> buffer;
  LineSplitter splitter;
  std::string unsent;
  std::size_t unsentAt = 0;
  bool open = true;
  bool failedWrite = false;
};

std::string requestLine(ActionMethod method, const boost::json::value& data, const boost::json::value& defaultValue,
                        std::string_view id) {
  // The keys in the order of the record's own object, so the text is the one its serialising gives.
  std::string line;
  line.reserve(64 + id.size());
  line += R"({"method":)";
  appendJson(line, boost::json::string_view(EnumInfo<ActionMethod>::jsonTexts[static_cast<std::size_t>(method)]));
  line += R"(,"data":)";
  appendJson(line, &data);
  line += R"(,"default-value":)";
  appendJson(line, &defaultValue);
  line += R"(,"id":)";
  appendJson(line, boost::json::string_view(id));
  line += "}\n";
  return line;
}

QString coreProgramPath() { return coreProgramPathIn(QCoreApplication::applicationDirPath()); }

QString coreProgramPathIn(const QString& dir) {
  const QString beside = dir + QStringLiteral("/VantorelCore");
  if (QFileInfo::exists(beside)) return beside;
  return QDir::cleanPath(dir + QStringLiteral("/../Resources/VantorelCore"));
}

CoreClient& CoreClient::instance(Start start) {
  static CoreClient* client = new CoreClient({}, nullptr, start);  // lives as long as the process
  return *client;
}

CoreClient::CoreClient(QString program, QObject* parent, Start start)
    : QObject(parent), program_(program.isEmpty() ? coreProgramPath() : std::move(program)) {
  startDone_.complete({});
  bindServer();
  if (start == Start::now) spawn(startCore(), "startCore");
}

CoreClient::CoreClient(Offline) {
  startDone_.complete({});
  serverReady_.fail(std::make_exception_ptr(AppError("core socket: an offline client has none")));
}

CoreClient::~CoreClient() {
  if (sweepTimer_) sweepTimer_->cancel();
  if (child_) {
    child_->disconnect(this);
    child_->kill();
    child_->waitForFinished(2000);
  }
  link_.reset();
  if (server_) server_->close();
  forgetFiles();
}

std::string CoreClient::textForm() const { return "CoreClient(" + socketPath_.toStdString() + ")"; }

void CoreClient::bindServer() {
  dir_ = makePrivateDir();
  if (dir_.isEmpty()) {
    serverReady_.fail(std::make_exception_ptr(AppError("core socket: no private folder could be made")));
    return;
  }
  socketPath_ = dir_ + QStringLiteral("/core.sock");
  QFile::remove(socketPath_);
  auto* server = new CoreServer(this);
  server->accepted = [this](int fd) { spawn(admit(fd), "core connection"); };
  server_ = server;
  if (!server_->listen(socketPath_)) {
    const std::string why = server_->errorString().toStdString();
    consolePrint("core socket: cannot bind " + socketPath_.toStdString() + ": " + why);
    serverReady_.fail(
        std::make_exception_ptr(AppError("core socket: cannot bind " + socketPath_.toStdString() + ": " + why)));
    return;
  }
  ::chmod(QFile::encodeName(socketPath_).constData(), 0600);
  consolePrint(QStringLiteral("MacOS 绑定server：") + socketPath_ + QStringLiteral(" ---- port:0"));
  serverReady_.complete(socketPath_);
}

Task<> CoreClient::admit(int fd) {
  // The child's pid is known only once its start has been recorded.
  std::weak_ptr<int> alive = life_;
  Signal started = startDone_;
  co_await started;
  if (alive.expired()) {
    ::close(fd);
    co_return;
  }
  const std::int64_t pid = peerPid(fd);
  if (pid <= 0 || pid != childPid_) {
    consolePrint("core socket: refused a connection from process " + std::to_string(pid));
    ::close(fd);
    co_return;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  dropConnection();
  link_ = std::make_unique<Link>(fd, this);
  connected_ = true;
  Link* link = link_.get();
  connect(link->readable, &QSocketNotifier::activated, this, [this, link] { onReadable(link); });
  connect(link->writable, &QSocketNotifier::activated, this, [this, link] {
    if (link == link_.get()) link->flush();
  });
  for (auto& line : std::exchange(outbox_, {})) link->write(line);
}

void CoreClient::onReadable(Link* link) {
  if (link != link_.get() || !link->open) return;
  // One read a wake-up, as much as the buffer takes: what is left wakes the loop again.
  const ssize_t n = ::read(link->fd, link->buffer.get(), Link::kBufferSize);
  std::vector<std::string> lines;
  std::optional<std::string> last;
  if (n > 0) {
    lines = link->splitter.feed(std::string_view(link->buffer.get(), static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // The core's end closed (or failed): a line it left without a break is its last.
    link->close();
    last = link->splitter.finish();
  }
  // The lines are the handler's own: a reply may resume a request that drops this connection.
  for (const auto& line : lines) handleLine(line);
  if (last) handleLine(*last);
}

void CoreClient::dropConnection() {
  link_.reset();
  connected_ = false;
}

void CoreClient::send(std::string line) {
  if (connected_) {
    // A connection that has ended stays current: the line goes nowhere.
    if (link_ && link_->open) link_->write(line);
    return;
  }
  if (outbox_.size() >= kOutboxLimit) outbox_.erase(outbox_.begin());
  outbox_.push_back(std::move(line));
}

std::string CoreClient::requestId(ActionMethod method) const {
  std::string id(nameOf(method));
  id += '#';
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), clock().nowMicros()).ptr;
  id.append(digits, end);
  // Eight letters from one draw (26^8 is below 2^38).
  std::uint64_t r = QRandomGenerator::global()->generate64();
  for (int i = 0; i < 8; ++i, r /= 26) id += static_cast<char>('a' + r % 26);
  return id;
}

void CoreClient::addPending(const std::string& id, std::function<void(const boost::json::value&)> deliver,
                            std::chrono::milliseconds removeAfter) {
  sweep();
  auto [it, fresh] = pending_.try_emplace(id);
  if (!fresh) {
    // The same id once more (never from requestId): the entry starts over, its old removal goes.
    auto [from, to] = removals_.equal_range(it->second.removeAt);
    for (auto r = from; r != to; ++r)
      if (r->second == &it->first) {
        removals_.erase(r);
        break;
      }
  }
  it->second = Pending{std::move(deliver), false, clock().monotonicMillis() + removeAfter.count()};
  removals_.emplace(it->second.removeAt, &it->first);
  armSweep();
}

void CoreClient::armSweep() {
  if (removals_.empty()) {
    if (sweepTimer_) sweepTimer_->cancel();
    return;
  }
  const std::int64_t first = removals_.begin()->first;
  if (sweepTimer_ && sweepTimer_->active()) {
    if (first == sweepAt_) return;
    sweepTimer_->cancel();
  }
  sweepAt_ = first;
  std::weak_ptr<int> alive = life_;
  sweepTimer_ = clock().singleShot(
      std::chrono::milliseconds(std::max<std::int64_t>(0, first - clock().monotonicMillis())), [this, alive] {
        if (alive.lock()) {
          sweep();
          armSweep();
        }
      });
}

void CoreClient::sweep() {
  const std::int64_t now = clock().monotonicMillis();
  // An answered entry only waits to tell a second reply apart: due soon, it goes with this sweep.
  constexpr std::int64_t kAnsweredEarly = 500;
  for (auto r = removals_.begin(); r != removals_.end() && r->first <= now + kAnsweredEarly;) {
    auto it = pending_.find(*r->second);
    if (r->first <= now || it->second.answered) {
      r = removals_.erase(r);
      pending_.erase(it);
    } else {
      ++r;
    }
  }
}

void CoreClient::handleLine(std::string_view line) {
  ActionResult reply;
  try {
    const auto* ws = " \t\n\r\f\v";
    const auto first = line.find_first_not_of(ws);
    line = first == std::string_view::npos ? std::string_view()
                                           : line.substr(first, line.find_last_not_of(ws) - first + 1);
    boost::json::value v = parseJson(line);
    if (!v.is_object()) throw TypeError("not a JSON object");
    // The data (a reply's bulk) is moved into the record, not copied.
    boost::json::value data;
    if (auto* d = v.get_object().if_contains("data")) data = std::move(*d);
    reply = ActionResult::fromJson(v);
    reply.data = std::move(data);
  } catch (...) {
    reportUncaught("core reply", std::current_exception());
    return;
  }
  const ReplyKind kind = replyKindOf(reply.method);
  try {
    if (kind == ReplyKind::Message) {
      if (!reply.data.is_string()) throw TypeError("a message's data must be a text");
    } else if (kind == ReplyKind::Truth && !reply.data.is_bool()) {
      throw TypeError("the data must be a truth value");
    } else if (kind == ReplyKind::Text && !reply.data.is_string()) {
      throw TypeError("the data must be a text");
    }
    if (auto it = reply.id ? pending_.find(*reply.id) : pending_.end();
        it != pending_.end() && kind != ReplyKind::Message) {
      Pending& entry = it->second;
      if (entry.answered) throw AppError("a second reply");
      // The answer resumes its request, whose next request sweeps the table: the entry may be gone
      // when deliver returns, so it is marked and its handler taken out first.
      entry.answered = true;
      auto deliver = std::move(entry.deliver);
      try {
        deliver(reply.data);
      } catch (...) {
        // Refused before anything was resumed: the entry stays and waits for a usable reply.
        entry.answered = false;
        entry.deliver = std::move(deliver);
        throw;
      }
    }
  } catch (const std::exception& e) {
    consolePrint("core reply dropped: " + reply.id.value_or("") + ": " + e.what());
    return;
  }
  if (kind == ReplyKind::Message) {
    try {
      CoreMessageStream::instance().add(std::string_view(reply.data.get_string()));
    } catch (...) {
      reportUncaught("core message", std::current_exception());
    }
  }
}

Task<> CoreClient::startCore() {
  // One start at a time: a second waits for the first to record its child, then replaces it.
  std::weak_ptr<int> alive = life_;
  for (Signal busy = startDone_; !busy.isCompleted(); busy = startDone_) {
    co_await busy;
    throwIfGone(alive);
  }
  if (child_) {
    co_await stopCore();
    throwIfGone(alive);
  }
  // The connection of a core that ended on its own: requests from here on wait for the new core.
  if (connected_ && (!link_ || !link_->open || link_->failedWrite)) dropConnection();
  Signal done;
  startDone_ = done;
  std::exception_ptr failure;
  try {
    co_await launchChild();
  } catch (...) {
    failure = std::current_exception();
  }
  done.complete({});
  if (failure) std::rethrow_exception(failure);
}

Task<> CoreClient::launchChild() {
  std::weak_ptr<int> alive = life_;
  Completer<QString> ready = serverReady_;
  const QString path = co_await ready;
  throwIfGone(alive);

  auto* p = new QProcess(this);
  p->setProgram(program_);
  p->setArguments({path});
  // The core's output is not used; its errors go where the app's go.
  p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  connect(p, &QProcess::readyReadStandardOutput, p, [p] { p->readAllStandardOutput(); });
  Completer<bool> started;
  connect(p, &QProcess::started, p, [started]() mutable { started.complete(true); });
  connect(p, &QProcess::errorOccurred, p, [started](QProcess::ProcessError e) mutable {
    if (e == QProcess::FailedToStart) started.complete(false);
  });
  p->start();
  const bool ok = co_await started;
  throwIfGone(alive);
  if (!ok) {
    const std::string why = p->errorString().toStdString();
    p->deleteLater();
    throw AppError("cannot start the core program " + program_.toStdString() + ": " + why);
  }
  child_ = p;
  childPid_ = p->processId();
  connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus) {
    if (p != child_) return;
    consolePrint("core exited on its own (exit code " + std::to_string(code) + ")");
    child_ = nullptr;
    childPid_ = 0;
    p->deleteLater();
    Q_EMIT coreExited(code);
  });
}

Task<bool> CoreClient::stopCore() {
  std::weak_ptr<int> alive = life_;
  co_await invoke<bool>(ActionMethod::shutdown);
  throwIfGone(alive);
  // Later requests wait for the next core.
  if (connected_) dropConnection();
  if (QProcess* p = std::exchange(child_, nullptr)) {
    childPid_ = 0;
    p->disconnect(this);
    if (p->state() != QProcess::NotRunning) {
      // Without its connection the core ends by itself; one that hangs is killed.
      Signal ended;
      connect(p, &QProcess::finished, p, [ended]() mutable { ended.complete({}); });
      const bool endedInTime = (co_await withTimeout([](Signal s) -> Task<> { co_await s; }(ended), 2s)).has_value();
      throwIfGone(alive);
      if (!endedInTime) {
        consolePrint(std::string_view("core did not end within 2 s: killed"));
        p->kill();
      }
    }
    p->deleteLater();
  }
  co_return true;
}

Task<bool> CoreClient::closeServer() {
  std::weak_ptr<int> alive = life_;
  try {
    Completer<QString> ready = serverReady_;
    co_await ready;
  } catch (...) {
    // Never bound: only the folder is left to remove.
  }
  throwIfGone(alive);
  if (server_) server_->close();
  forgetFiles();
  co_return true;
}

void CoreClient::forgetFiles() {
  if (!socketPath_.isEmpty()) QFile::remove(socketPath_);
  if (!dir_.isEmpty()) QDir().rmdir(dir_);
}

}  // namespace vantorel::app::core

namespace vantorel::app::core {

qintptr CoreClient::connectionDescriptor() const { return link_ ? link_->fd : -1; }

}  // namespace vantorel::app::core
