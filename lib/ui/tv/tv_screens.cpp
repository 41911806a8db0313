/*
 * Turns plain values and the live list of TvFocusScope wrappers into answers for the TV pages. The
 * look functions and the ring rule keep no state, so the caller passes in the previous value where
 * it matters. registerTvTypes has to run before any QML that imports the module is loaded.
 */
#include "ui/tv/tv_screens.h"

#include <QQuickWindow>
#include <QtQml>

#include <cmath>
#include <limits>

#include "ui/tv/tv_focus.h"

namespace vantorel::app::ui {

const char* nameOf(TvButtonStatus status) {
  switch (status) {
    case TvButtonStatus::normal: return "normal";
    case TvButtonStatus::active: return "active";
    case TvButtonStatus::focus: return "focus";
    case TvButtonStatus::selected: return "selected";
  }
  return "normal";
}

TvButtonStatus loginButtonStatusAfterEdit(const QString& email, const QString& password) {
  return email.isEmpty() || password.isEmpty() ? TvButtonStatus::normal : TvButtonStatus::active;
}

TvLatencyLook tvLatencyLook(std::int64_t measuredMs) {
  // Negative measurements count as 0, so -1 gets the same look as 0.
  const std::int64_t ms = measuredMs > 0 ? measuredMs : 0;
  if (ms < 300) return {"#13C2C2", "images/tv/tv_speed.png"};
  if (ms <= 1001) return {"#13C2C2", "images/tv/tv_speed3.png"};
  return {"#FF6600", "images/tv/tv_speed2.png"};
}

bool ringTurnsAfter(bool turning, int from, int to) {
  // A repeated status leaves the ring as it is: 1 to 1 goes on turning.
  if (from == to) return turning;
  if (to == 1) return true;
  return false;
}

bool TvScreens::focusFirstIn(QQuickItem* page) const {
  if (!page) return false;
  TvFocusScope* best = nullptr;
  double bestKey = std::numeric_limits<double>::infinity();
  for (TvFocusScope* w : TvFocusScope::all()) {
    if (!page->isAncestorOf(w) || !TvFocusScope::reachable(w)) continue;
    const QPointF p = w->mapToScene(QPointF(0, 0));
    // Rows first (a 10-pixel band), then left to right.
    const double key = std::floor(p.y() / 10) * 1e6 + p.x();
    // With x below 1e6 the band always outweighs it: (600, 300) gives 30000600 and (100, 100)
    // gives 10000100, so the second wins.
    if (key < bestKey) {
      bestKey = key;
      best = w;
    }
  }
  if (!best) return false;
  best->forceActiveFocus(Qt::OtherFocusReason);
  return true;
}

bool TvScreens::hasWrapperFocus(QQuickItem* page) const {
  if (!page || !page->window()) return false;
  for (QQuickItem* f = page->window()->activeFocusItem(); f && f != page; f = f->parentItem())
    if (qobject_cast<TvFocusScope*>(f)) return true;
  return false;
}

bool TvScreens::moveFocus(QQuickItem* from, int direction) const {
  if (!from || direction < 0 || direction > 3) return false;
  // The order is the numbering QML passes in; the range check above keeps the index inside the
  // array.
  static constexpr TvDirection directions[] = {TvDirection::left, TvDirection::right, TvDirection::up,
                                               TvDirection::down};
  return TvFocusScope::moveFocus(from, directions[direction]);
}

void TvScreens::scrollIntoView(QQuickItem* item) const {
  if (item) TvFocusScope::scrollIntoView(item);
}

void registerTvTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  qmlRegisterType<TvFocusScope>("Vantorel.Ui.Native", 1, 0, "TvFocusScope");
  // The factory runs once per QML engine, and that engine owns the object it returns.
  qmlRegisterSingletonType<TvScreens>("Vantorel.Ui.Native", 1, 0, "TvScreens",
                                      [](QQmlEngine*, QJSEngine*) -> QObject* { return new TvScreens; });
}

}  // namespace vantorel::app::ui
