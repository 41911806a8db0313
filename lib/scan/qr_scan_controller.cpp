/*
 * Drives a CodeScanner from QML properties and the application's state, and hands what it detects
 * to onQrCodeScanned(), which may ask for a page. The setters pass the sink and the region down;
 * componentComplete() hooks up the lifecycle, subscribes and starts the scanner. A stop for the
 * background also drops the subscription, so a late detection finds no handler. Pages go to push_
 * if it is set, else to the Shell found through the QML engine. scanImage() is a separate path
 * that reads a picture file and leaves the scanner alone.
 */
#include "scan/qr_scan_controller.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QQmlEngine>

#include "control/shell.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "scan/code_scanner.h"
#include "scan/qr_scan_result.h"
#include "shell/qr_image_reader.h"

namespace vantorel::app::scan {

namespace {

const char* const kHostProperty = "vantorelUiHost";

// ApplicationSuspended breaks out to the common return, so it and a value outside the enum both
// give "paused".
QString lifecycleOf(Qt::ApplicationState s) {
  switch (s) {
    case Qt::ApplicationActive: return QStringLiteral("resumed");
    case Qt::ApplicationInactive: return QStringLiteral("inactive");
    case Qt::ApplicationHidden: return QStringLiteral("hidden");
    case Qt::ApplicationSuspended: break;
  }
  return QStringLiteral("paused");
}

// The desktop's picture picker: a file dialog.
class FileDialogPicker final : public shell::ImagePicker {
 public:
  Task<std::optional<QString>> pickImage() override {
    const QString path = QFileDialog::getOpenFileName(nullptr, QString(), QString(),
                                                      QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif *.webp)"));
    if (path.isEmpty()) co_return std::nullopt;
    co_return path;
  }
};

// The screens' host the page's engine carries, and the Shell it is (the port to the pages).
QObject* hostOf(const QObject* o) {
  // An object that was not made by QML has no engine, so callers must expect null here.
  QQmlEngine* engine = qmlEngine(o);
  return engine ? engine->property(kHostProperty).value<QObject*>() : nullptr;
}
Shell* shellOf(QObject* host) { return dynamic_cast<Shell*>(host); }

}  // namespace

QrScanController::QrScanController(QObject* parent) : QrScanController(makeCodeScanner(), parent) {}

QrScanController::QrScanController(std::unique_ptr<CodeScanner> scanner, QObject* parent)
    : QObject(parent), scanner_(std::move(scanner)) {
  connect(scanner_.get(), &CodeScanner::stateChanged, this, &QrScanController::stateChanged);
}

QrScanController::~QrScanController() {
  // The application's signals are cut first, so that no state change can start the scanner again
  // during the teardown.
  disconnect(lifecycle_);
  disconnect(quitting_);
  cancelSubscription();
  scanner_->stop();
  scanner_.reset();  // waits for the decoder
}

// QML calls this once the initial property values are set, so a sink and region given there reach
// the scanner before it starts.
void QrScanController::componentComplete() {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    lifecycle_ = connect(app, &QGuiApplication::applicationStateChanged, this,
                         [this](Qt::ApplicationState s) { handleLifecycle(lifecycleOf(s)); });
  if (auto* app = QCoreApplication::instance())
    quitting_ =
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { handleLifecycle(QStringLiteral("detached")); });
  subscribe();
  scanner_->start();
}

QObject* QrScanController::videoSink() const { return scanner_->videoSink(); }

void QrScanController::setVideoSink(QObject* sink) {
  if (sink == scanner_->videoSink()) return;
  scanner_->setVideoSink(sink);
  Q_EMIT videoSinkChanged();
}

void QrScanController::setViewSize(const QSizeF& s) {
  if (s == viewSize_) return;
  viewSize_ = s;
  // The scanner takes both values together: until scanWindow is set, this sends the new size with
  // an empty rectangle.
  scanner_->setDetectionRegion(viewSize_, window_);
  Q_EMIT regionChanged();
}

void QrScanController::setScanWindow(const QRectF& r) {
  if (r == window_) return;
  window_ = r;
  scanner_->setDetectionRegion(viewSize_, window_);
  Q_EMIT regionChanged();
}

QString QrScanController::torchState() const { return torchStateName(scanner_->torchState()); }
bool QrScanController::running() const { return scanner_->running(); }
QString QrScanController::errorText() const { return scanner_->errorText(); }

double QrScanController::windowSide(double screenWidth) const { return scanWindowSide(screenWidth); }

void QrScanController::toggleTorch() { scanner_->toggleTorch(); }

void QrScanController::handleLifecycle(const QString& state) {
  consolePrint(QStringLiteral("扫码的状态--------------------AppLifecycleState.") + state);
  // Subscribing comes before the start, so that the first detection already has a handler.
  // "paused" matches neither branch and leaves the camera and the subscription as they are.
  if (state == QLatin1String("resumed")) {
    subscribe();
    scanner_->start();
  } else if (state == QLatin1String("inactive") || state == QLatin1String("hidden") ||
             state == QLatin1String("detached")) {
    // The camera stays off in the background; resumed turns it back on.
    cancelSubscription();
    scanner_->stop();
  }
}

void QrScanController::subscribe() {
  // Without this, a second "resumed" in a row would connect the handler twice and each code would
  // be handled twice.
  cancelSubscription();
  subscription_ =
      connect(scanner_.get(), &CodeScanner::detected, this, [this](const QList<std::optional<QString>>& codes) {
        std::vector<std::optional<std::string>> texts;
        for (const auto& c : codes) texts.push_back(c ? std::optional<std::string>(c->toStdString()) : std::nullopt);
        onQrCodeScanned(texts, [this](const QString& name, const QVariantMap& props) { pushPage(name, props); });
      });
  Q_EMIT stateChanged();
}

void QrScanController::cancelSubscription() {
  // A Connection tests true only while it is connected, so a repeated cancel emits no
  // stateChanged.
  if (!subscription_) return;
  disconnect(subscription_);
  subscription_ = {};
  Q_EMIT stateChanged();
}

void QrScanController::pushPage(const QString& name, const QVariantMap& properties) {
  if (push_) {
    push_(name, properties);
    return;
  }
  // Without a host the page request is dropped silently.
  if (Shell* shell = shellOf(hostOf(this))) shell->pushPage(name, properties);
}

void QrScanController::scanImage() {
  QObject* host = hostOf(this);
  Shell* shell = shellOf(host);
  if (!shell) {
    consolePrint("scanImage: no UI host");
    return;
  }
  // shell is a raw pointer to the same object as host, so the guard also tells whether shell may
  // still be used once the picture has been read.
  QPointer<QObject> guard(host);
  // host and shell are parameters, not captures: a coroutine keeps its parameters in its own
  // frame, while captures would die with the temporary lambda at the end of this statement.
  spawn(
      [](QPointer<QObject> host, Shell* shell) -> Task<> {
        // The picker and the reader live in the coroutine's frame, so references to them hold
        // across the await below.
        FileDialogPicker picker;
        shell::QrImageReader reader(picker);
        auto run = shell::scanQrImage(*shell, reader, [host, shell] {
          if (host) shell->popToRoot();
        });
        co_await std::move(run);
      }(guard, shell),
      "scanQrImage");
}

void registerScanQmlTypes() { qmlRegisterType<QrScanController>("Vantorel.Ui.Native", 1, 0, "QrScanController"); }

}  // namespace vantorel::app::scan
