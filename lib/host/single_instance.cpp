/*
 * Lets one process own a home directory and lets later launches pass it a message. The owner holds
 * a flock through a process-wide descriptor and listens on a socket whose name is derived from the
 * home path. A later launch computes the same path, writes one line and leaves. Sender and
 * receiver share the same link check, so a line the sender can build is one the receiver accepts.
 * Take the lock before creating a listener, because the listener removes whatever socket it finds.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>

#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::host {

namespace {
// Longest message line accepted (with its line feed); anything longer is dropped with its
// connection.
constexpr qint64 kMaxLine = qint64(kMaxInstanceLine);
constexpr std::string_view kOpenLink = "open-link ";

// The prefix takes 10 bytes and the line feed 1, so a link may have up to 4096 - 11 = 4085 bytes.
// The bytes are compared unsigned, so those of UTF-8 text from 0x80 up pass.
bool linkText(std::string_view link) {
  if (link.empty() || link.size() + kOpenLink.size() + 1 > kMaxInstanceLine) return false;
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The descriptor that holds the lock, or -1 when none does.
int& lockHandle() {
  static int fd = -1;
  return fd;
}

// Uses lstat, so a symbolic link fails the folder test whatever it leads to. Mode 0755 fails as
// well: 0755 & 077 leaves 055.
bool privateFolder(const QByteArray& path) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}
}  // namespace

bool InstanceLock::acquireInstanceLock(const QString& homeDir) {
  if (lockHandle() >= 0) return true;
  QByteArray path = QFile::encodeName(QDir(homeDir).filePath("Wendrix.lock"));
  int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once; without it a second launch would hang until the first
  // one ended.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lockHandle() = fd;
  return true;
}

void InstanceLock::releaseInstanceLock() {
  if (lockHandle() < 0) return;
  ::close(lockHandle());  // closing the only descriptor ends the flock
  lockHandle() = -1;
}

std::optional<InstanceMessage> parseInstanceMessage(std::string_view line) {
  if (line == "reopen") return InstanceMessage::reopen;
  // substr stops at the end of a shorter line, so the comparison is then simply false. A bare
  // "open-link " matches but is refused for its empty link.
  if (line.substr(0, kOpenLink.size()) == kOpenLink) {
    std::string_view link = line.substr(kOpenLink.size());
    if (!linkText(link)) return std::nullopt;
    return InstanceMessage::openLink(std::string(link));
  }
  return std::nullopt;
}

std::optional<std::string> instanceMessageLine(const InstanceMessage& message) {
  switch (message.kind) {
    case InstanceMessage::Kind::reopen: return std::string("reopen\n");
    case InstanceMessage::Kind::openLink:
      if (!linkText(message.link)) return std::nullopt;
      return std::string(kOpenLink) + message.link + "\n";
  }
  return std::nullopt;
}

QString runtimeFolder() {
  QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && privateFolder(xdg)) return QFile::decodeName(xdg);
  // A fixed name, so that a later launch finds the same socket; mkdir fails on anything already
  // there, and what is there is accepted only when it is ours and closed to others.
  QString dir = QDir(QDir::tempPath()).filePath(QStringLiteral("vantorel-%1").arg(::geteuid()));
  QByteArray path = QFile::encodeName(dir);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    throw AppError("cannot create the runtime folder " + path.toStdString());
  }
  if (!privateFolder(path)) throw AppError("the runtime folder " + path.toStdString() + " is not private");
  return dir;
}

QString instanceSocketPath(const QString& runtimeDir, const QString& homeDir) {
  QByteArray home = QFile::encodeName(QDir::cleanPath(QDir(homeDir).absolutePath()));
  // Sixteen hex digits keep the file name at 30 characters however long the home path is; Unix
  // socket paths have a small fixed limit.
  QByteArray digest = QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(16);
  return QDir(runtimeDir).filePath(QStringLiteral("vantorel-%1.sock").arg(QString::fromLatin1(digest)));
}

InstanceListener::InstanceListener(const QString& socketPath, Handler handler)
    : server_(std::make_unique<QLocalServer>()), handler_(std::move(handler)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A leftover socket file would make listen() fail with the address in use.
  QLocalServer::removeServer(socketPath);
  if (!server_->listen(socketPath)) {
    throw AppError("cannot listen on " + socketPath.toStdString() + ": " + server_->errorString().toStdString());
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
}

InstanceListener::~InstanceListener() = default;

void InstanceListener::accept() {
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    struct ucred peer {};
    socklen_t size = sizeof peer;
    // The kernel supplies these credentials, so they do not depend on anything the peer writes.
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::geteuid()) {
      consolePrint(QStringLiteral("instance: refused a message from uid %1").arg(peer.uid));
      socket->abort();
      continue;
    }
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (!socket->canReadLine()) {
        // A partial line waits for the next readyRead, unless it already has 4096 bytes and can no
        // longer fit with its line feed.
        if (socket->bytesAvailable() >= kMaxLine) socket->abort();
        return;
      }
      QByteArray line = socket->readLine(kMaxLine + 1);
      // One connection carries one message; anything after the first line is discarded. The socket
      // is deleted later, from the event loop, so this handler can still finish.
      socket->abort();
      // A line longer than the limit arrives cut off, without its line feed: dropped.
      if (!line.endsWith('\n')) {
        consolePrint("instance: dropped a message longer than 4096 bytes");
        return;
      }
      line.chop(1);
      auto message = parseInstanceMessage(std::string_view(line.constData(), size_t(line.size())));
      if (!message) {
        consolePrint("instance: dropped an unknown message");
        return;
      }
      handler_(*message);
    });
  }
}

// Blocks for up to 2 s on connecting and 2 s on writing. The waits need no running event loop, so
// a launch can call this before it has one.
bool forwardToInstance(const QString& socketPath, const InstanceMessage& message) {
  const auto line = instanceMessageLine(message);
  if (!line) return false;
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(2000)) return false;
  socket.write(line->data(), qint64(line->size()));
  if (!socket.waitForBytesWritten(2000)) return false;
  // The line is in the kernel's buffer now; the receiver reads it after our close.
  socket.disconnectFromServer();
  return true;
}

}  // namespace vantorel::app::host
