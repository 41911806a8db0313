#pragma once
// The app's end of the core socket: a private unix-domain server the core child connects back to,
// one JSON object per line in both directions. Requests wait in a pending table keyed by id;
// replies come in any order. A request never fails because the core did not answer: it ends at its
// time-out with a default (or the caller's on-time-out value).
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/line_splitter.h"
#include "model/enums.h"
#include "model/exchange_records.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/completer.h"
#include "runtime/errors.h"

class QLocalServer;
class QProcess;

namespace vantorel::app::core {

// The core program beside the app's executable, else in the bundle's resources folder.
QString coreProgramPath();
// The same for an executable in dir.
QString coreProgramPathIn(const QString& dir);

// A request as the core reads it: the JSON text of its Action record and a line feed, written
// without building the record's object.
std::string requestLine(ActionMethod method, const boost::json::value& data, const boost::json::value& defaultValue,
                        std::string_view id);

class CoreClient : public QObject {
  Q_OBJECT
 public:
  // When the client starts its core: at once, or at the first startCore() (the app's start-up
  // starts it after the first frame, which the child's own start held back on a busy machine).
  enum class Start { now, later };

  // The process's client, made at first use: binds the socket and starts the core as start says
  // (the first use decides).
  static CoreClient& instance(Start start = Start::now);

  // Binds the socket at once and starts program (coreProgramPath() when empty) without waiting,
  // or, with Start::later, leaves the start to startCore().
  explicit CoreClient(QString program = {}, QObject* parent = nullptr, Start start = Start::now);
  // A client with neither socket nor core: lines reach it only through handleLine (fuzzing).
  struct Offline {};
  explicit CoreClient(Offline);
  ~CoreClient() override;

  // Sends one request and returns the reply's data, or onTimeout() (the default: "" for text,
  // false for a truth value, null otherwise) when no usable reply comes within timeout.
  template <class T>
  Task<T> invoke(ActionMethod method, boost::json::value data = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(1), std::function<T()> onTimeout = {});

  // Starts the core child (stopping the current one first); returns once it runs. Fails when the
  // socket could not be bound or the program does not start.
  Task<> startCore();
  // Sends shutdown, drops the connection, gives the child 2 s to end and then kills it.
  Task<bool> stopCore();
  // Closes the server and removes the socket and its folder.
  Task<bool> closeServer();

  // One line from the core (without its break). Public for the fuzz target.
  void handleLine(std::string_view line);

  const QString& socketPath() const { return socketPath_; }
  std::int64_t corePid() const { return childPid_; }
  // A core connection is current (it may have ended since).
  bool connected() const { return connected_; }
  bool hasPending(const std::string& id) const { return pending_.count(id) != 0; }
  std::size_t pendingCount() const { return pending_.size(); }
  // The id the last invoke used (tests follow a request through the table).
  const std::string& lastRequestId() const { return lastId_; }
  std::string textForm() const;
  // The current connection's socket descriptor, -1 without one (benchmarks compare against it).
  qintptr connectionDescriptor() const;

 Q_SIGNALS:
  // The core child ended on its own (not through stopCore).
  void coreExited(int exitCode);

 private:
  struct Pending {
    // Checks the data against the caller's type (throws TypeError) and hands it over.
    std::function<void(const boost::json::value&)> deliver;
    bool answered = false;
    std::int64_t removeAt = 0;  // monotonic ms: the entry goes at the first sweep from then on
  };
  using PendingTable = std::unordered_map<std::string, Pending>;

  void bindServer();
  Task<> launchChild();
  // A connection's descriptor, taken as the server accepted it: the core's if its process is the child.
  Task<> admit(int fd);
  struct Link;
  void onReadable(Link* link);
  void dropConnection();
  // Writes one whole line (its break included).
  void send(std::string line);
  std::string requestId(ActionMethod method) const;
  // Enters a request in the table, to be removed at the first sweep once removeAfter has passed.
  // Entries already due go first: a request is a sweep that costs no wake-up of its own.
  void addPending(const std::string& id, std::function<void(const boost::json::value&)> deliver,
                  std::chrono::milliseconds removeAfter);
  void armSweep();
  // Removes the entries that are due (answered ones a little early).
  void sweep();
  void forgetFiles();

  QString program_;
  QString dir_;
  QString socketPath_;
  QLocalServer* server_ = nullptr;
  Completer<QString> serverReady_;  // the bound path, or the bind's failure
  // The core's connection, read and written on its descriptor: a socket object's buffering, size
  // query before each read and signals cost each request more than its own bytes do.
  std::unique_ptr<Link> link_;
  bool connected_ = false;
  std::vector<std::string> outbox_;  // lines written once a core connects
  PendingTable pending_;
  // The table's entries by the time they go (the key is the entry's own, which lives as long as it).
  std::multimap<std::int64_t, const std::string*> removals_;
  // Entries are removed together by one timer, not one each: polling sends several requests a
  // second, and each timer of its own would wake the loop once more. While requests keep coming,
  // each removes what is due and the timer is moved on, so it fires only once they stop.
  TimerPtr sweepTimer_;  // cancelled when the client goes first
  std::int64_t sweepAt_ = 0;  // monotonic ms the armed sweep runs at
  QProcess* child_ = nullptr;
  std::int64_t childPid_ = 0;
  Signal startDone_;  // unresolved while a start is recording its child
  std::string lastId_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

template <class T>
Task<T> CoreClient::invoke(ActionMethod method, boost::json::value data, std::chrono::milliseconds timeout,
                           std::function<T()> onTimeout) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, boost::json::value>,
                "invoke: the result is a text, a truth value or a JSON value");
  T fallback{};
  boost::json::value defaultValue;  // null
  if constexpr (std::is_same_v<T, std::string>) defaultValue = "";
  if constexpr (std::is_same_v<T, bool>) defaultValue = false;

  std::string id = requestId(method);
  // Out before the entry is made: the answer is handled on this loop, so it cannot come before the
  // entry, and the core starts on the request while the table is kept.
  send(requestLine(method, data, defaultValue, id));
  Completer<std::optional<T>> result;
  addPending(
      id,
      [result](const boost::json::value& v) mutable {
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) throw TypeError("reply: the data must be a text");
          result.complete(std::string(v.get_string()));
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_bool()) throw TypeError("reply: the data must be a truth value");
          result.complete(v.get_bool());
        } else {
          result.complete(v);
        }
      },
      timeout + std::chrono::milliseconds(300));
  lastId_ = std::move(id);

  auto timer = clock().singleShot(timeout, [result]() mutable { result.complete(std::nullopt); });
  auto got = co_await result;
  timer->cancel();
  if (got) co_return std::move(*got);
  if (onTimeout) co_return onTimeout();
  co_return fallback;
}

}  // namespace vantorel::app::core
