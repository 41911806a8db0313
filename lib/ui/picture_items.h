#pragma once
// The pictures the screens draw besides plain files: the decrypted asset images (image provider
// "assets", so QML says image://assets/pc_logo.png) and QR codes (QrCodeItem, libqrencode).
#include <QQuickImageProvider>
#include <QQuickPaintedItem>
#include <QString>

#include <vector>

namespace vantorel::app::ui {

class AssetImageProvider final : public QQuickImageProvider {
 public:
  AssetImageProvider();
  // An image the decrypted map does not hold, or that does not decode, is a null image.
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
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
