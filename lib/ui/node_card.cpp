#include "ui/node_card.h"

#include <QCursor>
#include <QFont>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QMutex>
#include <QPainter>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>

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
  // Never destroyed: a worker may still paint while the process exits.
  static QMutex& mutex = *new QMutex;
  static std::vector<Made>& made = *new std::vector<Made>;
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

// The card in the software renderer: its picture copied straight into the window at render time.
// Only a card in view is rendered, so a picture a worker has not finished is waited for (or
// painted here) only when the card is on the screen; cards made ahead of the view never are.
class CardPictureNode final : public QSGRenderNode {
 public:
  CardPictureNode(QQuickWindow* window, std::shared_ptr<CardPictures> pictures)
      : window_(window), pictures_(std::move(pictures)) {}

  void set(CardPictures::Ticket ticket, QSizeF size) {
    ticket_ = std::move(ticket);
    size_ = size;
    markDirty(QSGNode::DirtyMaterial);
  }

  StateFlags changedStates() const override { return {}; }
  RenderingFlags flags() const override { return BoundedRectRendering; }
  QRectF rect() const override { return QRectF(QPointF(), size_); }

  void render(const RenderState* state) override {
    QSGRendererInterface* rif = window_->rendererInterface();
    auto* p = static_cast<QPainter*>(rif->getResource(window_, QSGRendererInterface::PainterResource));
    // The part of the window to draw, already cut by the clips above the card: a card the grid
    // made ahead of the view has none, and its picture is not asked for.
    const QRegion* clip = state->clipRegion();
    if (!p || !clip || clip->isEmpty()) return;
    const QImage image = pictures_->picture(ticket_);
    if (image.isNull()) return;
    // The clip goes before the transform: the region is in the window's coordinates.
    p->setClipRegion(*clip, Qt::ReplaceClip);
    p->setTransform(matrix()->toTransform());
    p->setOpacity(inheritedOpacity());
    // A picture that lands on the device pixel for pixel (unscaled, at any offset: the raster
    // engine puts it on whole pixels either way) draws the same without the filtering hint, and
    // the hint alone takes the engine off its direct blend (some 8% of a card's time in a frame).
    // A scaled one is filtered as before.
    const bool oneToOne = image.devicePixelRatio() == 1 && p->deviceTransform().type() <= QTransform::TxTranslate;
    p->setRenderHint(QPainter::SmoothPixmapTransform, !oneToOne);
    p->drawImage(QRectF(QPointF(), size_), image);
  }

 private:
  QQuickWindow* window_;
  std::shared_ptr<CardPictures> pictures_;
  CardPictures::Ticket ticket_;
  QSizeF size_;
};

}  // namespace

NodeCardFace::NodeCardFace(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setCursor(Qt::PointingHandCursor);
}

NodeCardFace::~NodeCardFace() = default;

void NodeCardFace::lookChanged() {
  lookDirty_ = true;
  polish();
}

void NodeCardFace::geometryChange(const QRectF& next, const QRectF& last) {
  QQuickItem::geometryChange(next, last);
  if (next.size() != last.size()) lookChanged();
}

void NodeCardFace::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) lookChanged();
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

namespace {

// The flag and icon pictures the cards were given, by engine, provider, name and size. A card
// that scrolls in with another flag or icon takes it from here instead of from the provider, whose
// lookup builds a text key under a lock, for every card of a flick. A few dozen at most (the
// flags and icons of the cards in view); polish runs on the UI thread only.
struct HeldPicture {
  QPointer<QQmlEngine> engine;  // null once that engine is gone: the entry no longer matches
  QString provider, id;
  QSize want;
  QImage image;
  QSize full;
};

std::vector<HeldPicture>& heldPictures() {
  thread_local std::vector<HeldPicture> held;
  return held;
}

}  // namespace

QImage NodeCardFace::picture(const QString& provider, const QString& id, double designWidth, bool flag,
                             QSizeF* drawn) const {
  *drawn = {};
  QQmlEngine* engine = qmlEngine(this);
  if (!engine || id.isEmpty()) return {};
  const double dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const double w = designWidth * unit_;
  // A flag is drawn 4:3; an asset as tall as its own aspect makes it.
  const QSize want = flag ? QSize(std::max(1, static_cast<int>(std::lround(w * dpr))),
                                  std::max(1, static_cast<int>(std::lround(w * 3 / 4 * dpr))))
                          : QSize(std::max(1, static_cast<int>(std::lround(w * dpr))), 0);
  std::vector<HeldPicture>& held = heldPictures();
  auto it = std::find_if(held.begin(), held.end(), [&](const HeldPicture& h) {
    return h.engine == engine && h.want == want && h.id == id && h.provider == provider;
  });
  if (it == held.end()) {
    auto* p = dynamic_cast<QQuickImageProvider*>(engine->imageProvider(provider));
    if (!p) return {};
    HeldPicture h{engine, provider, id, want, {}, {}};
    h.image = p->requestImage(id, &h.full, want);
    if (h.image.isNull()) return {};  // not held: it may come later
    if (held.size() >= 64) held.clear();
    it = held.insert(held.end(), std::move(h));
  }
  if (flag) {
    *drawn = {w, w * 3 / 4};
    return it->image;
  }
  if (it->full.width() <= 0 || it->full.height() <= 0) return {};
  *drawn = {w, w * it->full.height() / it->full.width()};
  return it->image;
}

void NodeCardFace::updatePolish() {
  if (!lookDirty_ || !window() || width() <= 0 || height() <= 0) return;
  lookDirty_ = false;
  CardLook k;
  k.size = QSizeF(width(), height());
  k.dpr = window()->effectiveDevicePixelRatio();
  // The picture is the card's size in whole device pixels.
  k.px = QSize(std::max(1, static_cast<int>(std::lround(width() * k.dpr))),
               std::max(1, static_cast<int>(std::lround(height() * k.dpr))));
  k.unit = unit_;
  k.name = name_;
  k.flagId = flagSource_.scheme() == QLatin1String("image") && flagSource_.host() == QLatin1String("flags")
                 ? flagSource_.path().mid(1)
                 : QString();
  k.speedIcon = speedIcon_;
  k.latency = latency_;
  k.latencyColor = latencyColor_.rgba();
  k.selected = selected_;
  if (ticket_ && k == look_) return;
  look_ = k;
  const auto make = [this, &k]() -> CardPictures::Paint {
    // A reused card keeps the pictures its new inputs share with its last ones.
    const bool sameScale = artFor_ && artFor_->unit == k.unit && artFor_->dpr == k.dpr;
    if (!sameScale || artFor_->flagId != k.flagId)
      art_.flag = picture(QStringLiteral("flags"), k.flagId, 32, true, &art_.flagSize);
    if (!sameScale || artFor_->speedIcon != k.speedIcon)
      art_.speed = picture(QStringLiteral("assets"), k.speedIcon, 14, false, &art_.speedSize);
    if (!sameScale || artFor_->selected != k.selected) {
      const QString markName =
          k.selected ? QStringLiteral("pc_proxy_selected.png") : QStringLiteral("pc_proxy_unselected.png");
      art_.mark = picture(QStringLiteral("assets"), markName, 20, false, &art_.markSize);
    }
    artFor_ = k;
    return [k, art = art_] { return paintPicture(k, art); };
  };
  ticket_ = pictures_->request(k, make);
  update();
}

QSGNode* NodeCardFace::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  if (!ticket_) {
    delete old;
    return nullptr;
  }
  const QSizeF size = QSizeF(look_.px) / look_.dpr;
  if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
    auto* node = static_cast<CardPictureNode*>(old);
    if (!node) node = new CardPictureNode(window(), pictures_);
    node->set(ticket_, size);
    return node;
  }
  // The hardware renderers draw a texture, made from the picture when the card changes.
  auto* node = static_cast<QSGImageNode*>(old);
  if (!node) {
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
  }
  node->setTexture(window()->createTextureFromImage(pictures_->picture(ticket_)));
  node->setRect(QRectF(QPointF(), size));
  return node;
}

QImage NodeCardFace::paintPicture(const CardLook& look, const Art& art) {
  const double u = look.unit;
  const double w = look.size.width(), h = look.size.height();
  const double dpr = look.dpr;
  const QSize px = look.px;
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  QPainter p(&img);
  QPainter* painter = &p;
  painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);

  // The ground fills the picture, and is copied over whatever the new image holds.
  painter->setCompositionMode(QPainter::CompositionMode_Source);
  painter->drawImage(QRectF(0, 0, px.width() / dpr, px.height() / dpr), ground(px, dpr, 12 * u, look.selected));
  painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
  // Pictures and text lines start on whole pixels, as the items of a card of Qt Quick items did.
  const auto snap = [dpr](double v) { return std::round(v * dpr) / dpr; };

  // The row at 24 from the left, centred: flag, then the name over the speed icon and latency.
  const QImage &flag = art.flag, &speed = art.speed, &mark = art.mark;
  const QSizeF &flagSize = art.flagSize, &speedSize = art.speedSize, &markSize = art.markSize;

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
                    nameMetrics.elidedText(look.name, Qt::ElideRight, std::max(0.0, nameW)));
  const double lineY = columnY + nameH + 6 * u;
  double lx = x;
  if (!speed.isNull()) {
    painter->drawImage(QRectF(QPointF(snap(lx), snap(lineY + (lineH - speedSize.height()) / 2)), speedSize), speed);
    lx += speedSize.width() + 4 * u;
  }
  painter->setFont(latencyFont);
  painter->setPen(QColor::fromRgba(look.latencyColor));
  painter->drawText(QPointF(snap(lx), snap(lineY + (lineH - latencyH) / 2) + latencyMetrics.ascent()),
                    QString::number(std::max(0, look.latency)) + QStringLiteral("ms"));

  // The selected mark, 24 from the right, centred.
  if (!mark.isNull()) {
    painter->drawImage(
        QRectF(QPointF(snap(w - 24 * u - markSize.width()), snap((h - markSize.height()) / 2)), markSize), mark);
  }
  p.end();
  return img;
}

}  // namespace vantorel::app::ui
