#pragma once
// The remote control's focus: TvFocusScope is the C++ base of the TvFocusable wrapper (a focus
// scope that runs its action on a key-down of the select key and moves the focus with the
// direction keys). Qt Quick has no geometric traversal of its own, so nearestInDirection picks
// the wrapper the arrow points at from the scene geometry: reachable wrappers (shown, enabled,
// not cut away by a clipping parent) beyond the current one that way; those overlapping it
// across the arrow first, then the nearest. A target cut off by a scrolling view is scrolled into
// it. Inside an item whose property tvModal is true (a dialog) the focus stays inside it.
#include <QKeyEvent>
#include <QQuickItem>
#include <QVariant>

#include <optional>
#include <vector>

namespace vantorel::app::ui {

enum class TvDirection { left, right, up, down };

// The remote's select key (Qt::Key_Select, or the X11 Select key, which Qt leaves without a key).
bool isSelectKey(const QKeyEvent& event);

class TvFocusScope : public QQuickItem {
  Q_OBJECT

 public:
  explicit TvFocusScope(QQuickItem* parent = nullptr);
  ~TvFocusScope() override;

  // The wrappers alive now, in no particular order.
  static const std::vector<TvFocusScope*>& all();

  // The wrapper an arrow from `from` lands on (none when there is none that way).
  static TvFocusScope* nearestInDirection(const QQuickItem* from, TvDirection direction);
  // Moves the focus from `from` that way, scrolling the target into view; false when none.
  static bool moveFocus(QQuickItem* from, TvDirection direction);
  // Whether the wrapper can take the focus now (shown, enabled, not clipped away); for a move,
  // also out of a scrolling view's sight along the move's direction.
  static bool reachable(const QQuickItem* item, std::optional<TvDirection> move = std::nullopt);

  // Scrolls every vertical scrolling view around item so that item is in it.
  static void scrollIntoView(QQuickItem* item);

 Q_SIGNALS:
  // A key-down of the select key (Return and Enter count as well on the desktop); never its
  // repeats. The argument is {"key": the key code}.
  void selected(const QVariant& event);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  // With VANTOREL_TV_FOCUS_LOG=1 each wrapper that takes the focus says so on the console.
  void focusInEvent(QFocusEvent* event) override;
};

}  // namespace vantorel::app::ui
