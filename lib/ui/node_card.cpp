#include "ui/node_card.h"

#include <QCursor>
#include <QFont>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QMutex>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vantorel::app::ui {

namespace {

// The screens' text face (AppText): "SourceHanSansCN" at size design units.
QFont textFont(double size, double unit) {
  QFont f(QStringLiteral("SourceHanSansCN"));
  f.setPixelSize(std::max(1, static_cast<int>(size * unit)));
  return f;
}

// The card's ground: radius 12, a 1 px border inside its edge. Every card of a grid has the same
// size, so the ground is drawn once per size and state (an antialiased outline costs more than
// the rest of the card) and copied after.
QImage ground(QSize px, double dpr, double radius, bool selected) {
  struct Made {
    QSize px;
    double dpr, radius;
    bool selected;
    QImage image;
  };
  static QMutex mutex;
  static std::vector<Made> made;
  QMutexLocker lock(&mutex);
  for (const Made& m : made) {
    if (m.px == px && m.dpr == dpr && m.radius == radius && m.selected == selected) return m.image;
  }
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double w = px.width() / dpr, h = px.height() / dpr;
    const double r = std::min(radius, std::min(w, h) / 2);
    p.setPen(QPen(selected ? QColor(0xFD, 0xD6, 0x3A) : QColor::fromRgbF(1, 1, 1, 0.08), 1));
    p.setBrush(selected ? QColor::fromRgbF(1, 1, 1, 0.12) : QColor::fromRgbF(1, 1, 1, 0.06));
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), std::max(0.0, r - 0.5), std::max(0.0, r - 0.5));
  }
  if (made.size() >= 16) made.clear();  // sizes of past window sizes
  made.push_back({px, dpr, radius, selected, img});
  return img;
}

}  // namespace

NodeCardFace::NodeCardFace(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setCursor(Qt::PointingHandCursor);
}

void NodeCardFace::mousePressEvent(QMouseEvent* e) { e->accept(); }

void NodeCardFace::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (contains(e->position())) Q_EMIT tap();
}

void NodeCardFace::setName(const QString& v) { set(name_, v); }
void NodeCardFace::setFlagSource(const QUrl& v) { set(flagSource_, v); }
void NodeCardFace::setLatency(int v) { set(latency_, v); }
void NodeCardFace::setLatencyColor(const QColor& v) { set(latencyColor_, v); }
void NodeCardFace::setSpeedIcon(const QString& v) { set(speedIcon_, v); }
void NodeCardFace::setSelected(bool v) { set(selected_, v); }
void NodeCardFace::setUnit(double v) { set(unit_, v); }

QImage NodeCardFace::picture(const QString& provider, const QString& id, double designWidth, bool flag,
                             QSizeF* drawn) const {
  *drawn = {};
  QQmlEngine* engine = qmlEngine(this);
  if (!engine || id.isEmpty()) return {};
  auto* p = dynamic_cast<QQuickImageProvider*>(engine->imageProvider(provider));
  if (!p) return {};
  const double dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const double w = designWidth * unit_;
  QSize full;
  if (flag) {
    const QSize want(std::max(1, static_cast<int>(std::lround(w * dpr))), std::max(1, static_cast<int>(std::lround(w * 3 / 4 * dpr))));
    QImage img = p->requestImage(id, &full, want);
    if (img.isNull()) return {};
    *drawn = {w, w * 3 / 4};
    return img;
  }
  QImage img = p->requestImage(id, &full, QSize(std::max(1, static_cast<int>(std::lround(w * dpr))), 0));
  if (img.isNull() || full.width() <= 0 || full.height() <= 0) return {};
  *drawn = {w, w * full.height() / full.width()};
  return img;
}

void NodeCardFace::paint(QPainter* painter) {
  const double u = unit_;
  const double w = width(), h = height();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);

  // The ground fills the picture the card is drawn into, which is the card's size in whole pixels.
  double dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  QSize px(std::max(1, static_cast<int>(std::lround(w * dpr))), std::max(1, static_cast<int>(std::lround(h * dpr))));
  if (const QPaintDevice* dev = painter->device()) {
    const double r = dev->devicePixelRatioF();
    if (std::abs(dev->width() / r - w) < 2 && std::abs(dev->height() / r - h) < 2) {
      dpr = r;
      px = QSize(dev->width(), dev->height());
    }
  }
  painter->drawImage(QRectF(0, 0, px.width() / dpr, px.height() / dpr), ground(px, dpr, 12 * u, selected_));
  // Pictures and text lines start on whole pixels, as the items of a card of Qt Quick items did.
  const auto snap = [dpr](double v) { return std::round(v * dpr) / dpr; };

  // The row at 24 from the left, centred: flag, then the name over the speed icon and latency.
  QSizeF flagSize, speedSize, markSize;
  const QString flagId = flagSource_.scheme() == QLatin1String("image") && flagSource_.host() == QLatin1String("flags")
                             ? flagSource_.path().mid(1)
                             : QString();
  const QImage flag = picture(QStringLiteral("flags"), flagId, 32, true, &flagSize);
  const QImage speed = picture(QStringLiteral("assets"), speedIcon_, 14, false, &speedSize);
  const QString markName = selected_ ? QStringLiteral("pc_proxy_selected.png") : QStringLiteral("pc_proxy_unselected.png");
  const QImage mark = picture(QStringLiteral("assets"), markName, 20, false, &markSize);

  const QFont nameFont = textFont(15, u), latencyFont = textFont(12, u);
  const QFontMetricsF nameMetrics(nameFont), latencyMetrics(latencyFont);
  const double nameH = nameMetrics.height(), latencyH = latencyMetrics.height();
  const double lineH = std::max(speed.isNull() ? 0.0 : speedSize.height(), latencyH);
  const double columnH = nameH + 6 * u + lineH;
  const double rowH = std::max(flag.isNull() ? 0.0 : flagSize.height(), columnH);
  const double rowY = (h - rowH) / 2;
  double x = 24 * u;
  if (!flag.isNull()) {
    painter->drawImage(QRectF(QPointF(snap(x), snap(rowY + (rowH - flagSize.height()) / 2)), flagSize), flag);
    x += flagSize.width() + 12 * u;
  }
  const double columnY = rowY + (rowH - columnH) / 2;
  const double nameW = w - u * (24 + 32 + 12 + 24 + 20 + 12);
  painter->setFont(nameFont);
  painter->setPen(QColor(0xFF, 0xFF, 0xFF));
  painter->drawText(QPointF(snap(x), snap(columnY) + nameMetrics.ascent()),
                    nameMetrics.elidedText(name_, Qt::ElideRight, std::max(0.0, nameW)));
  const double lineY = columnY + nameH + 6 * u;
  double lx = x;
  if (!speed.isNull()) {
    painter->drawImage(QRectF(QPointF(snap(lx), snap(lineY + (lineH - speedSize.height()) / 2)), speedSize), speed);
    lx += speedSize.width() + 4 * u;
  }
  painter->setFont(latencyFont);
  painter->setPen(latencyColor_);
  painter->drawText(QPointF(snap(lx), snap(lineY + (lineH - latencyH) / 2) + latencyMetrics.ascent()),
                    QString::number(std::max(0, latency_)) + QStringLiteral("ms"));

  // The selected mark, 24 from the right, centred.
  if (!mark.isNull()) {
    painter->drawImage(QRectF(QPointF(snap(w - 24 * u - markSize.width()), snap((h - markSize.height()) / 2)), markSize), mark);
  }
}

}  // namespace vantorel::app::ui
