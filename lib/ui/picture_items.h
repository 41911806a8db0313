#pragma once
// The pictures the screens draw besides plain files: the decrypted asset images (image provider
// "assets", so QML says image://assets/pc_logo.png) and QR codes (QrCodeItem, libqrencode).
#include <QHash>
#include <QMutex>
#include <QQuickImageProvider>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>

#include <vector>

namespace vantorel::app::ui {

// Decoded pictures by name and size. Lists make the same few icons and flags for every row they
// create, so each is decoded once (QImage shares its pixels); bounded, it starts over when full.
class DecodedImageCache {
 public:
  template <class Decode>
  QImage get(const QString& id, const QSize& requested, QSize* size, Decode decode) {
    const QString key = id + QLatin1Char('@') + QString::number(requested.width()) + QLatin1Char('x') +
                        QString::number(requested.height());
    QMutexLocker lock(&mutex_);
    if (auto it = images_.constFind(key); it != images_.constEnd()) {
      if (size) *size = it->full;
      return it->image;
    }
    lock.unlock();
    Entry e;
    e.image = decode(&e.full);
    if (size) *size = e.full;
    lock.relock();
    if (images_.size() >= kMaxEntries) images_.clear();
    images_.insert(key, e);
    return e.image;
  }

 private:
  static constexpr qsizetype kMaxEntries = 512;
  struct Entry {
    QImage image;
    QSize full;
  };
  QMutex mutex_;
  QHash<QString, Entry> images_;
};

// The image format an asset's name says ("png" for "pc_logo.png"). A reader told it, with its
// detection from the content off, uses that decoder at once; otherwise Qt loads every image-format
// plug-in to ask each whether it knows the bytes (four libraries opened before the first frame).
QByteArray assetImageFormat(const QString& name);

// Decodes the named asset pictures (already decrypted, crypto::preloadImages) at their own size
// on the application's pool, for a page about to show them: its first request then takes the
// pixels, waiting for the rest of the decode if need be, instead of decoding on the loop before
// the first frame (the PC background, 1000 x 682, and the login window's title logo were most of
// its decoding). A request at another size takes them scaled; a picture not decoded ahead decodes
// as usual. Each is taken once.
void decodeAssetImagesAhead(const QStringList& names);
// The pictures the PC login window draws besides the background (its login and registration
// forms, the window buttons), for the above.
QStringList pcLoginPictures();

class AssetImageProvider final : public QQuickImageProvider {
 public:
  AssetImageProvider();
  // An image the decrypted map does not hold, or that does not decode, is a null image.
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  DecodedImageCache cache_;
};

// The folder of the flag set's SVG files (Debian's iso-flags-svg, 4:3).
QString flagDirectory();

// The country flags ("image://flags/hk"), drawn from the flag set's SVG files.
class FlagImageProvider final : public QQuickImageProvider {
 public:
  explicit FlagImageProvider(QString dir);
  // A code without a file is a null image.
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  QString dir_;
  DecodedImageCache cache_;
};

// The modules of a QR code: width x width, row-major, true for dark. Error correction level L,
// the smallest version that holds text (8-bit mode); empty for an empty text or one too long.
struct QrModules {
  int width = 0;
  std::vector<bool> dark;
};
QrModules encodeQr(const QByteArray& text);

// Square black modules on a transparent ground, inside a margin (pixels) on every side.
class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(double margin READ margin WRITE setMargin NOTIFY marginChanged)

 public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);
  const QString& text() const { return text_; }
  void setText(const QString& t);
  double margin() const { return margin_; }
  void setMargin(double m);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void textChanged();
  void marginChanged();

 private:
  QString text_;
  double margin_ = 0;
  QrModules modules_;
};

}  // namespace vantorel::app::ui
