#include "ui/tv/tv_focus.h"

#include <QKeyEvent>

#include <QQuickWindow>
#include "runtime/console.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vantorel::app::ui {

namespace {

std::vector<TvFocusScope*>& registry() {
  static std::vector<TvFocusScope*> items;
  return items;
}

constexpr double kEdgeSlack = 1.0;  // rounding of scaled sizes

bool isScrollView(const QQuickItem* item) { return item->inherits("QQuickFlickable"); }

// The part of the scene where item may be seen: the window, cut by every clipping parent. For a
// move along a scrolling view's direction the view does not cut that way (what it holds can be
// scrolled in); a move across it reaches only what is in view.
QRectF visibleArea(const QQuickItem* item, bool vertical, bool horizontal) {
  // Once inside a view that scrolls along the move, nothing around it cuts that way either: the
  // scroll brings the item into the view, which those parents show.
  bool openV = false, openH = false;
  auto open = [&](QRectF r) {
    if (openV) {
      r.setTop(-1e9);
      r.setBottom(1e9);
    }
    if (openH) {
      r.setLeft(-1e9);
      r.setRight(1e9);
    }
    return r;
  };
  QRectF area(-1e9, -1e9, 2e9, 2e9);
  for (const QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (isScrollView(p)) {
      openV = openV || (vertical && p->property("contentHeight").toReal() > p->height());
      openH = openH || (horizontal && p->property("contentWidth").toReal() > p->width());
    }
    if (!p->clip()) continue;
    area = area.intersected(open(p->mapRectToScene(QRectF(0, 0, p->width(), p->height()))));
    if (area.isEmpty()) return area;
  }
  if (const QQuickWindow* window = item->window()) area = area.intersected(open(QRectF(QPointF(0, 0), window->size())));
  return area;
}

QRectF sceneRect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

double overlapAcross(const QRectF& a, const QRectF& b, bool horizontalMove) {
  if (horizontalMove) return std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
  return std::min(a.right(), b.right()) - std::max(a.left(), b.left());
}

}  // namespace

bool isSelectKey(const QKeyEvent& event) {
  if (event.key() == Qt::Key_Select) return true;
  // Qt's X11 key table has no entry for the Select key sym (0xff60): it arrives as key 0.
  return event.key() == 0 && event.nativeVirtualKey() == 0xff60;
}

TvFocusScope::TvFocusScope(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemIsFocusScope);
  setActiveFocusOnTab(true);
  registry().push_back(this);
}

TvFocusScope::~TvFocusScope() {
  auto& items = registry();
  items.erase(std::remove(items.begin(), items.end(), this), items.end());
}

const std::vector<TvFocusScope*>& TvFocusScope::all() { return registry(); }

bool TvFocusScope::reachable(const QQuickItem* item, std::optional<TvDirection> move) {
  if (!item->window() || !item->isVisible() || !item->isEnabled() || item->width() <= 0 || item->height() <= 0)
    return false;
  for (const QQuickItem* p = item; p; p = p->parentItem())
    if (p->opacity() <= 0) return false;
  const QRectF r = sceneRect(item);
  const bool vertical = move == TvDirection::up || move == TvDirection::down;
  const bool horizontal = move == TvDirection::left || move == TvDirection::right;
  const QRectF seen = visibleArea(item, vertical, horizontal).intersected(r);
  return seen.width() > kEdgeSlack && seen.height() > kEdgeSlack;
}

TvFocusScope* TvFocusScope::nearestInDirection(const QQuickItem* from, TvDirection d) {
  if (!from || !from->window()) return nullptr;
  const QRectF here = sceneRect(from);
  const bool horizontal = d == TvDirection::left || d == TvDirection::right;
  // Inside a dialog (an item with tvModal set) the focus stays in it.
  const QQuickItem* modal = nullptr;
  for (const QQuickItem* p = from->parentItem(); p && !modal; p = p->parentItem())
    if (p->property("tvModal").toBool()) modal = p;
  TvFocusScope* best = nullptr;
  bool bestOverlaps = false;
  double bestAlong = std::numeric_limits<double>::infinity();
  double bestAcross = bestAlong;
  for (TvFocusScope* c : registry()) {
    if (c == from || c->window() != from->window()) continue;
    // A wrapper holding the current one (or inside it) is no neighbour.
    if (c->isAncestorOf(from) || from->isAncestorOf(c)) continue;
    if (modal && !modal->isAncestorOf(c)) continue;
    const QRectF r = sceneRect(c);
    // Strictly further that way: its near edge past ours, its centre past ours.
    double along = 0;
    switch (d) {
      case TvDirection::right:
        if (r.center().x() <= here.center().x() || r.left() < here.left() + kEdgeSlack) continue;
        along = r.left() - here.right();
        break;
      case TvDirection::left:
        if (r.center().x() >= here.center().x() || r.right() > here.right() - kEdgeSlack) continue;
        along = here.left() - r.right();
        break;
      case TvDirection::down:
        if (r.center().y() <= here.center().y() || r.top() < here.top() + kEdgeSlack) continue;
        along = r.top() - here.bottom();
        break;
      case TvDirection::up:
        if (r.center().y() >= here.center().y() || r.bottom() > here.bottom() - kEdgeSlack) continue;
        along = here.top() - r.bottom();
        break;
    }
    along = std::max(along, 0.0);
    const bool overlaps = overlapAcross(here, r, horizontal) > kEdgeSlack;
    const double across =
        horizontal ? std::abs(r.center().y() - here.center().y()) : std::abs(r.center().x() - here.center().x());
    // Overlap first; then the distance that way, then across (for the non-overlapping ones
    // the straight distance between the boxes).
    double key1 = along, key2 = across;
    if (!overlaps) {
      const double gapAcross = horizontal ? std::max({0.0, r.top() - here.bottom(), here.top() - r.bottom()})
                                          : std::max({0.0, r.left() - here.right(), here.left() - r.right()});
      key1 = std::hypot(along, gapAcross);
    }
    const bool better = best == nullptr || (overlaps && !bestOverlaps) ||
                        (overlaps == bestOverlaps &&
                         (key1 < bestAlong - 0.5 || (std::abs(key1 - bestAlong) <= 0.5 && key2 < bestAcross)));
    if (!better) continue;
    if (!reachable(c, d)) continue;  // the costlier test last
    best = c;
    bestOverlaps = overlaps;
    bestAlong = key1;
    bestAcross = key2;
  }
  return best;
}

void TvFocusScope::scrollIntoView(QQuickItem* item) {
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!isScrollView(p)) continue;
    const qreal viewH = p->height();
    const qreal contentH = p->property("contentHeight").toReal();
    if (contentH <= viewH) continue;
    const QRectF r = item->mapRectToItem(p, QRectF(0, 0, item->width(), item->height()));
    const qreal y = p->property("contentY").toReal();
    const qreal originY = p->property("originY").toReal();
    qreal target = y;
    if (r.top() < 0)
      target = y + r.top();
    else if (r.bottom() > viewH)
      target = y + (r.bottom() - viewH);
    target = std::clamp(target, originY, originY + contentH - viewH);
    if (target != y) p->setProperty("contentY", target);
  }
}

bool TvFocusScope::moveFocus(QQuickItem* from, TvDirection d) {
  TvFocusScope* next = nearestInDirection(from, d);
  if (!next) return false;
  scrollIntoView(next);
  next->forceActiveFocus(Qt::OtherFocusReason);
  return true;
}

void TvFocusScope::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (isSelectKey(*event) || key == Qt::Key_Return || key == Qt::Key_Enter) {
    if (!event->isAutoRepeat()) Q_EMIT selected(QVariantMap{{QStringLiteral("key"), key}});
    // Not consumed: the key goes on to the handlers around.
    event->ignore();
    return;
  }
  std::optional<TvDirection> d;
  if (key == Qt::Key_Left) d = TvDirection::left;
  if (key == Qt::Key_Right) d = TvDirection::right;
  if (key == Qt::Key_Up) d = TvDirection::up;
  if (key == Qt::Key_Down) d = TvDirection::down;
  if (d && moveFocus(this, *d)) {
    event->accept();
    return;
  }
  event->ignore();
}

void TvFocusScope::keyReleaseEvent(QKeyEvent* event) { event->ignore(); }

void TvFocusScope::focusInEvent(QFocusEvent* event) {
  static const bool log = qEnvironmentVariable("VANTOREL_TV_FOCUS_LOG") == QLatin1String("1");
  if (log) consolePrint(QStringLiteral("tv focus: ") + objectName());
  QQuickItem::focusInEvent(event);
}

}  // namespace vantorel::app::ui
