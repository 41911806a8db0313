#include "ui/picture_items.h"

#include <qrencode.h>
#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QThreadPool>

#include <future>
#include <memory>
#include <optional>

#include "crypto/asset_images.h"
#include "pages/country_region_table.h"

namespace vantorel::app::ui {

AssetImageProvider::AssetImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

namespace {

// The size readScaled decodes a picture of size full to for a request: full itself when the
// request gives none or the same, a box less than a pixel wide as it is.
QSize decodedSize(const QSize& full, const QSize& requestedSize) {
  if (!requestedSize.isValid() || !full.isValid() || requestedSize == full) return full;
  // A picture laid out before its box has a size asks for next to nothing: never below 1 x 1.
  return full
      .scaled(requestedSize.width() > 0 ? requestedSize.width() : full.width(),
              requestedSize.height() > 0 ? requestedSize.height() : full.height(), Qt::KeepAspectRatio)
      .expandedTo(QSize(1, 1));
}

// Premultiplied, the form the painter blends, so no frame converts it again.
QImage readScaled(QImageReader& reader, QSize* size, const QSize& requestedSize) {
  const QSize full = reader.size();
  if (size) *size = full;
  const QSize target = decodedSize(full, requestedSize);
  if (target != full) {
    // Such a box is less than a pixel wide (it asks again once laid out), so nothing it could show
    // is worth decoding the whole picture for: every picture of a page was decoded twice before
    // its first frame, the background (1000 x 682) taking as long the first time as the second.
    if ((target.width() == 1 || target.height() == 1) && full.width() > 1 && full.height() > 1) {
      QImage blank(target, QImage::Format_ARGB32_Premultiplied);
      blank.fill(Qt::transparent);
      return blank;
    }
    reader.setScaledSize(target);
  }
  return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void openAsset(QImageReader& reader, QBuffer& buffer, const QString& id) {
  buffer.open(QIODevice::ReadOnly);
  reader.setDevice(&buffer);
  reader.setFormat(assetImageFormat(id));
  reader.setAutoDetectImageFormat(false);
}

// decodeAssetImagesAhead's pictures by name, until a request takes them.
struct AheadImages {
  QMutex mutex;
  QHash<QString, std::shared_future<QImage>> images;
};

AheadImages& aheadImages() {
  static AheadImages ahead;
  return ahead;
}

std::optional<std::shared_future<QImage>> takeAhead(const QString& id) {
  auto& ahead = aheadImages();
  QMutexLocker lock(&ahead.mutex);
  auto it = ahead.images.find(id);
  if (it == ahead.images.end()) return std::nullopt;
  std::shared_future<QImage> image = std::move(*it);
  ahead.images.erase(it);
  return image;
}

}  // namespace

QByteArray assetImageFormat(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QByteArray() : name.sliced(dot + 1).toLower().toLatin1();
}

void decodeAssetImagesAhead(const QStringList& names) {
  const auto& images = crypto::assetImageBytes();
  auto& ahead = aheadImages();
  for (const QString& id : names) {
    auto it = images.constFind(id);
    if (it == images.constEnd()) continue;
    auto promise = std::make_shared<std::promise<QImage>>();
    {
      QMutexLocker lock(&ahead.mutex);
      if (ahead.images.contains(id)) continue;
      ahead.images.insert(id, promise->get_future().share());
    }
    QThreadPool::globalInstance()->start([id, bytes = *it, promise] {
      QByteArray data = bytes;
      QBuffer buffer(&data);
      QImageReader reader;
      openAsset(reader, buffer, id);
      promise->set_value(readScaled(reader, nullptr, QSize()));
    });
  }
}

QStringList pcLoginPictures() {
  // The title logo first: it is most of their decoding.
  return {QStringLiteral("pc_logo_title.png"),          QStringLiteral("pc_window_min.png"),
          QStringLiteral("pc_window_close.png"),        QStringLiteral("pc_login_touxiang.png"),
          QStringLiteral("pc_login_suo.png"),           QStringLiteral("pc_clear.png"),
          QStringLiteral("pc_right_qrcode.png"),        QStringLiteral("pc_scan_success.png"),
          QStringLiteral("pc_qr_refresh.png"),          QStringLiteral("pc_login_back.png"),
          QStringLiteral("pc_register_email_icon.png"), QStringLiteral("pc_register_verify_icon.png"),
          QStringLiteral("pc_register_pwd_icon.png"),   QStringLiteral("pc_register_selected_icon.png")};
}

QImage AssetImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const auto& images = crypto::assetImageBytes();
  auto it = images.constFind(id);
  if (it == images.constEnd()) return {};
  return cache_.get(id, requestedSize, size, [&](QSize* full) {
    QByteArray bytes = *it;
    QBuffer buffer(&bytes);
    QImageReader reader;
    openAsset(reader, buffer, id);
    // The header alone gives the size asked for. The picture decoded ahead serves it as it is, or
    // scaled as the reader scales (smoothly, from the premultiplied pixels), which costs the loop
    // a fraction of the decode. A box still without a size gets its blank and leaves the picture
    // for the request that follows once it is laid out.
    const QSize own = reader.size();
    const QSize target = decodedSize(own, requestedSize);
    const bool sized = target == own || (target.width() > 1 && target.height() > 1);
    if (own.isValid() && sized) {
      if (auto ahead = takeAhead(id)) {
        QImage image = ahead->get();
        if (!image.isNull() && image.size() == own) {
          *full = own;
          return target == own ? image : image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
      }
    }
    return readScaled(reader, full, requestedSize);
  });
}

QString flagDirectory() { return QStringLiteral("/usr/share/iso-flags-svg/country-4x3/"); }

FlagImageProvider::FlagImageProvider(QString dir)
    : QQuickImageProvider(QQuickImageProvider::Image), dir_(std::move(dir)) {}

QImage FlagImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  // Ids come from UiHost::flagSource: two lower-case letters, or the blank flag.
  if (id != QLatin1String(pages::kBlankFlag) && (id.size() != 2 || !id[0].isLower() || !id[1].isLower())) return {};
  return cache_.get(id, requestedSize, size, [&](QSize* full) {
    QImageReader reader(dir_ + id + QStringLiteral(".svg"));
    return readScaled(reader, full, requestedSize);
  });
}

QrModules encodeQr(const QByteArray& text) {
  QrModules m;
  if (text.isEmpty()) return m;
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()),
                                   reinterpret_cast<const unsigned char*>(text.constData()), 0, QR_ECLEVEL_L);
  if (!code) return m;
  m.width = code->width;
  m.dark.resize(static_cast<size_t>(code->width) * code->width);
  // Only the lowest bit of a libqrencode module byte says dark; the other bits describe the
  // module's role.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return m;
}

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void QrCodeItem::setText(const QString& t) {
  if (t == text_) return;
  text_ = t;
  modules_ = encodeQr(t.toUtf8());
  update();
  Q_EMIT textChanged();
}

void QrCodeItem::setMargin(double m) {
  if (m == margin_) return;
  margin_ = m;
  update();
  Q_EMIT marginChanged();
}

void QrCodeItem::paint(QPainter* painter) {
  if (modules_.width == 0) return;
  // The largest centred square: an item of 220 x 200 with margin 10 gives side 180, x0 20 and y0
  // 10.
  const double side = std::min(width(), height()) - 2 * margin_;
  if (side <= 0) return;
  const double cell = side / modules_.width;
  const double x0 = (width() - side) / 2;
  const double y0 = (height() - side) / 2;
  painter->setPen(Qt::NoPen);
  painter->setBrush(Qt::black);
  painter->setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < modules_.width; ++y) {
    for (int x = 0; x < modules_.width; ++x) {
      if (!modules_.dark[static_cast<size_t>(y) * modules_.width + x]) continue;
      // Cells overlap by rounding outward, so no hairline gaps show between neighbours.
      const QRectF r(x0 + x * cell, y0 + y * cell, cell, cell);
      // Clipping to the square keeps the half-pixel overlap of the last row and column out of the
      // margin.
      painter->drawRect(r.adjusted(0, 0, 0.5, 0.5) & QRectF(x0, y0, side, side));
    }
  }
}

}  // namespace vantorel::app::ui
