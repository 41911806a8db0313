#pragma once
// The TV screens' rules that are more than layout, for QML as the singleton TvScreens
// (Vantorel.Ui.Native): the login button's look, a node tile's latency look, the back-to-top
// flag, the connect ring's turning, and the first wrapper of a page for a remote that has not
// focused anything yet.
#include <QObject>
#include <QQuickItem>
#include <QString>

#include <cstdint>

namespace vantorel::app::ui {

enum class TvButtonStatus { normal, active, focus, selected };
const char* nameOf(TvButtonStatus status);
// After a change of either login field: active with both filled, else normal.
TvButtonStatus loginButtonStatusAfterEdit(const QString& email, const QString& password);

// A node tile: the measured delay is shown (not halved), the boundaries where the halved display
// had them: below 300 ms, up to 1001 ms, above.
struct TvLatencyLook {
  const char* color;  // "#13C2C2" or "#FF6600"
  const char* image;  // "images/tv/tv_speed.png", "..._speed3.png" or "..._speed2.png"
};
TvLatencyLook tvLatencyLook(std::int64_t measuredMs);

// The node grid's back-to-top flag after a scroll to offset: on from 500 down, off above it.
constexpr double kBackToTopOffset = 500;
inline bool backToTopAfter(double offset) { return offset >= kBackToTopOffset; }

// The connect ring turns while connecting: a change to connecting starts it, a change to
// connected stops it, and so does a change to wait (a failed connect leaves no turning ring).
// Statuses are 0 wait, 1 connecting, 2 connected.
bool ringTurnsAfter(bool turning, int from, int to);

class TvScreens final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE QString loginButtonStatus(const QString& email, const QString& password) const {
    return QString::fromLatin1(nameOf(loginButtonStatusAfterEdit(email, password)));
  }
  Q_INVOKABLE QString latencyColor(double measuredMs) const {
    return QString::fromLatin1(tvLatencyLook(static_cast<std::int64_t>(measuredMs)).color);
  }
  Q_INVOKABLE QString latencyImage(double measuredMs) const {
    return QString::fromLatin1(tvLatencyLook(static_cast<std::int64_t>(measuredMs)).image);
  }
  Q_INVOKABLE bool backToTop(double offset) const { return backToTopAfter(offset); }
  Q_INVOKABLE bool ringTurns(bool turning, int from, int to) const { return ringTurnsAfter(turning, from, to); }
  // The reachable wrapper of page nearest its top left; focuses it and answers true, or false
  // when the page has none.
  Q_INVOKABLE bool focusFirstIn(QQuickItem* page) const;
  // Whether the window's focus sits in a wrapper inside page.
  Q_INVOKABLE bool hasWrapperFocus(QQuickItem* page) const;
  // The arrow keys' move from item (a wrapper or anything inside one): 0 left, 1 right, 2 up,
  // 3 down.
  Q_INVOKABLE bool moveFocus(QQuickItem* from, int direction) const;
  Q_INVOKABLE void scrollIntoView(QQuickItem* item) const;
};

// Makes TvFocusScope and TvScreens known to QML (Vantorel.Ui.Native 1.0). Calling it again does
// nothing.
void registerTvTypes();

}  // namespace vantorel::app::ui
