#pragma once
// The face of a node card in the proxy tab's grid, drawn in one piece: the rounded ground with its
// border, the flag, the name, the speed icon with the latency and the selected mark. A grid of
// such faces draws one picture per card in a frame, where the same card of a dozen items drew
// each of them in every frame. The picture is painted off the UI thread as soon as the card's
// inputs are known (CardPictures), and the frame that shows the card copies it. It takes its own
// clicks (a pointing hand over it), so a card is one item.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include "ui/card_pictures.h"

namespace vantorel::app::ui {

class NodeCardFace : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  // "image://flags/cn", as UiHost.flagSource gives it; empty draws no flag.
  Q_PROPERTY(QUrl flagSource READ flagSource WRITE setFlagSource NOTIFY changed)
  Q_PROPERTY(int latency READ latency WRITE setLatency NOTIFY changed)
  Q_PROPERTY(QColor latencyColor READ latencyColor WRITE setLatencyColor NOTIFY changed)
  // Asset image names; a name the app does not hold takes no space.
  Q_PROPERTY(QString speedIcon READ speedIcon WRITE setSpeedIcon NOTIFY changed)
  Q_PROPERTY(bool selected READ selected WRITE setSelected NOTIFY changed)
  // Pixels per design unit (Scale.u(1)).
  Q_PROPERTY(double unit READ unit WRITE setUnit NOTIFY changed)

 public:
  explicit NodeCardFace(QQuickItem* parent = nullptr);
  ~NodeCardFace() override;

  const QString& name() const { return name_; }
  void setName(const QString& v);
  const QUrl& flagSource() const { return flagSource_; }
  void setFlagSource(const QUrl& v);
  int latency() const { return latency_; }
  void setLatency(int v);
  const QColor& latencyColor() const { return latencyColor_; }
  void setLatencyColor(const QColor& v);
  const QString& speedIcon() const { return speedIcon_; }
  void setSpeedIcon(const QString& v);
  bool selected() const { return selected_; }
  void setSelected(bool v);
  double unit() const { return unit_; }
  void setUnit(double v);

  // Paints the card of look over a transparent ground, as the frames show it (any thread).
  struct Art {
    QImage flag, speed, mark;
    QSizeF flagSize, speedSize, markSize;  // as drawn, in logical pixels
  };
  static QImage paintPicture(const CardLook& look, const Art& art);

 Q_SIGNALS:
  void changed();
  // A left click: pressed and released on the card.
  void tap();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void geometryChange(const QRectF& next, const QRectF& last) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  // The picture is asked for here, before the frame's sync: a delegate made ahead of the view
  // has its picture painting while the frames before it are drawn.
  void updatePolish() override;
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

 private:
  void lookChanged();
  // A picture of provider "flags" or "assets" at the size it is drawn in device pixels
  // (designWidth wide; a flag 4:3, an asset as tall as its aspect makes it); null when not held.
  QImage picture(const QString& provider, const QString& id, double designWidth, bool flag, QSizeF* drawn) const;
  template <class T>
  void set(T& field, const T& v) {
    if (field == v) return;
    field = v;
    lookChanged();
    Q_EMIT changed();
  }

  QString name_;
  QUrl flagSource_;
  int latency_ = 0;
  QColor latencyColor_ = QColor(0x02, 0xCE, 0x8D);
  QString speedIcon_ = QStringLiteral("pc_speed.png");
  bool selected_ = false;
  double unit_ = 1;

  std::shared_ptr<CardPictures> pictures_ = CardPictures::shared();
  bool lookDirty_ = true;
  CardLook look_;
  CardPictures::Ticket ticket_;
  // The flag and icons of the last picture asked for, and the look they were fetched for.
  Art art_;
  std::optional<CardLook> artFor_;
};

}  // namespace vantorel::app::ui
