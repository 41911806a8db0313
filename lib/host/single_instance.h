#pragma once
// One running app per home directory: an exclusive lock on a file in the home held for the life of
// the process, and a unix socket through which a refused launch asks the running one to reopen.
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QLocalServer;

namespace vantorel::app::host {

// The lock on "Wendrix.lock" in the home directory. The handle is kept open (close-on-exec, so the
// core child does not inherit it) and never unlocked: the lock ends with the process, also with a
// crashed one.
class InstanceLock {
 public:
  // True when this process now holds the lock (again true when it already did); false on any
  // failure, above all a lock that another process holds.
  static bool acquireInstanceLock(const QString& homeDir);
  // Gives the lock back (nothing when this process does not hold it); the file stays.
  static void releaseInstanceLock();
};

// Messages a launch may send to the running instance: "reopen", or "open-link <link>" for a
// launch that was given an app link. One line of at most kMaxInstanceLine bytes with its line feed.
struct InstanceMessage {
  enum class Kind { reopen, openLink };
  Kind kind = Kind::reopen;
  std::string link;  // openLink: 1 to kMaxInstanceLine - 11 bytes, no control characters

  static const InstanceMessage reopen;
  static InstanceMessage openLink(std::string link) { return {Kind::openLink, std::move(link)}; }
  bool operator==(const InstanceMessage&) const = default;
};
inline const InstanceMessage InstanceMessage::reopen{};

inline constexpr std::size_t kMaxInstanceLine = 4096;

// One message line as read from the socket (the line feed already removed).
std::optional<InstanceMessage> parseInstanceMessage(std::string_view line);
// The line of a message with its line feed; none when it would not fit in one line.
std::optional<std::string> instanceMessageLine(const InstanceMessage& message);

// The user's private runtime folder: $XDG_RUNTIME_DIR, else "vantorel-<uid>" in the temporary
// folder, created 0700 and accepted only when it is a real folder owned by this user with no access
// for others. Fails with AppError when neither is usable.
QString runtimeFolder();

// The socket of the instance that owns homeDir, inside runtimeDir.
QString instanceSocketPath(const QString& runtimeDir, const QString& homeDir);

// The running instance's end: a socket only this user can open, and a peer check on top, since
// root and a loose runtime folder bypass the file mode.
class InstanceListener {
 public:
  using Handler = std::function<void(const InstanceMessage&)>;
  // Replaces a socket left by a crashed instance (only the lock holder listens, so any socket
  // there is stale). Fails with AppError when the socket cannot be made.
  InstanceListener(const QString& socketPath, Handler handler);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  void accept();
  std::unique_ptr<QLocalServer> server_;
  Handler handler_;
};

// A refused launch's message to the running instance; false when it could not be delivered.
bool forwardToInstance(const QString& socketPath, const InstanceMessage& message);

}  // namespace vantorel::app::host
