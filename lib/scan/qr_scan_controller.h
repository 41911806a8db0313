#pragma once
// The QR scan page's state as a QML type (QrScanController of Vantorel.Ui.Native): the scanner,
// its detection subscription and the app-lifecycle handling. Made with the page: it registers for
// lifecycle changes, subscribes the detection handler and starts the scanner; removed with it:
// unregisters, cancels the subscription and disposes of the scanner.
#include <QObject>
#include <QQmlParserStatus>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

namespace vantorel::app::scan {

class CodeScanner;

class QrScanController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  // The camera view's QVideoSink.
  Q_PROPERTY(QObject* videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
  Q_PROPERTY(QSizeF viewSize READ viewSize WRITE setViewSize NOTIFY regionChanged)
  Q_PROPERTY(QRectF scanWindow READ scanWindow WRITE setScanWindow NOTIFY regionChanged)
  // "auto", "off", "on", "unavailable"
  Q_PROPERTY(QString torchState READ torchState NOTIFY stateChanged)
  Q_PROPERTY(bool running READ running NOTIFY stateChanged)
  Q_PROPERTY(bool subscribed READ subscribed NOTIFY stateChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)

 public:
  explicit QrScanController(QObject* parent = nullptr);
  // Takes this scanner instead of makeCodeScanner()'s (tests).
  QrScanController(std::unique_ptr<CodeScanner> scanner, QObject* parent = nullptr);
  ~QrScanController() override;

  void classBegin() override {}
  void componentComplete() override;

  QObject* videoSink() const;
  void setVideoSink(QObject* sink);
  QSizeF viewSize() const { return viewSize_; }
  void setViewSize(const QSizeF& s);
  QRectF scanWindow() const { return window_; }
  void setScanWindow(const QRectF& r);
  QString torchState() const;
  bool running() const;
  bool subscribed() const { return static_cast<bool>(subscription_); }
  QString errorText() const;

  // The side of the scan window on a screen this wide (logical pixels).
  Q_INVOKABLE double windowSide(double screenWidth) const;
  Q_INVOKABLE void toggleTorch();
  // "resumed", "inactive", "hidden", "paused", "detached".
  Q_INVOKABLE void handleLifecycle(const QString& state);
  // The gallery button: a QR code read from a picked picture (the app's scanQrImage).
  Q_INVOKABLE void scanImage();

  // Where a login code's page goes (default: the UI host's pushPage).
  void setPagePusher(std::function<void(const QString&, const QVariantMap&)> push) { push_ = std::move(push); }
  CodeScanner& scanner() { return *scanner_; }

 Q_SIGNALS:
  void videoSinkChanged();
  void regionChanged();
  void stateChanged();

 private:
  void subscribe();
  void cancelSubscription();
  void pushPage(const QString& name, const QVariantMap& properties);

  std::unique_ptr<CodeScanner> scanner_;
  QMetaObject::Connection subscription_;
  QMetaObject::Connection lifecycle_;
  QMetaObject::Connection quitting_;
  std::function<void(const QString&, const QVariantMap&)> push_;
  QSizeF viewSize_;
  QRectF window_;
};

// Registers QrScanController with the QML engine's types.
void registerScanQmlTypes();

}  // namespace vantorel::app::scan
