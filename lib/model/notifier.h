#pragma once
// A change-notifying holder: listeners (plain callbacks, and the Qt signal changed()) run
// synchronously on the UI thread, once per real change.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <QObject>

namespace vantorel::app {

class Notifier : public QObject {
  Q_OBJECT

 public:
  using ListenerId = std::uint64_t;
  explicit Notifier(QObject* parent = nullptr) : QObject(parent) {}

  ListenerId addListener(std::function<void()> listener);
  void removeListener(ListenerId id);
  std::size_t listenerCount() const { return listeners_.size(); }

  // Calls every listener, then emits changed().
  void notifyListeners();

 Q_SIGNALS:
  void changed();

 private:
  std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
  ListenerId next_ = 1;
};

}  // namespace vantorel::app
