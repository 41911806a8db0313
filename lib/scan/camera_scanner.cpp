// The real camera: Qt Multimedia's default video input, its frames into the camera view's sink.
#include <QCamera>
#include <QDir>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoSink>

#include "scan/code_scanner.h"

namespace vantorel::app::scan {

namespace {

class CameraCodeScanner final : public CodeScanner {
 public:
  // With no default device camera_ stays null, and the methods below check for that: start() and
  // stop() do nothing, running() is false and the torch is unavailable. The text is set without
  // stateChanged, as nothing can be connected yet during construction.
  CameraCodeScanner() {
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
      error_ = QStringLiteral("No camera available");
      return;
    }
    camera_ = std::make_unique<QCamera>(device);
    session_.setCamera(camera_.get());
    connect(camera_.get(), &QCamera::activeChanged, this, &CodeScanner::stateChanged);
    connect(camera_.get(), &QCamera::torchModeChanged, this, &CodeScanner::stateChanged);
    connect(camera_.get(), &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& text) {
      // Stored before the signal, so a slot that calls errorText() already sees the new text.
      error_ = text;
      Q_EMIT stateChanged();
    });
  }

  void start() override {
    if (camera_ && !camera_->isActive()) camera_->start();
  }
  void stop() override {
    if (camera_ && camera_->isActive()) camera_->stop();
  }
  bool running() const override { return camera_ && camera_->isActive(); }
  TorchState torchState() const override {
    if (!camera_ || !camera_->isTorchModeSupported(QCamera::TorchOn)) return TorchState::unavailable;
    switch (camera_->torchMode()) {
      case QCamera::TorchAuto: return TorchState::automatic;
      case QCamera::TorchOn: return TorchState::on;
      case QCamera::TorchOff: break;
    }
    return TorchState::off;
  }
  void toggleTorch() override {
    if (!running() || torchState() == TorchState::unavailable) return;
    // Automatic counts as not on: from TorchAuto the first toggle asks for TorchOn, the next for
    // TorchOff.
    camera_->setTorchMode(torchState() == TorchState::on ? QCamera::TorchOff : QCamera::TorchOn);
  }
  QString errorText() const override { return error_; }

 protected:
  void sinkChanged() override { session_.setVideoSink(videoSink()); }

 private:
  QMediaCaptureSession session_;
  // Declared after session_, so it is destroyed first, while the session it is set on still
  // exists.
  std::unique_ptr<QCamera> camera_;
  QString error_;
};

}  // namespace

std::unique_ptr<CodeScanner> makeCodeScanner() {
#ifdef VANTOREL_FAKE_CAMERA_ALLOWED
  const QString fake = qEnvironmentVariable("VANTOREL_FAKE_CAMERA");
  if (!fake.isEmpty()) {
    QStringList files;
    const QDir dir(fake);
    if (dir.exists()) {
      // Sorted by name, so a directory with b.png and a.jpg gives a.jpg, then b.png; a path that
      // is no directory goes in as the single file.
      for (const QString& name : dir.entryList({"*.png", "*.jpg", "*.jpeg", "*.bmp"}, QDir::Files, QDir::Name))
        files << dir.filePath(name);
    } else {
      files << fake;
    }
    // Unset, or any value but "none", gives the fake a torch.
    const bool torch = qEnvironmentVariable("VANTOREL_FAKE_CAMERA_TORCH") != QLatin1String("none");
    return std::make_unique<FakeCodeScanner>(files, torch);
  }
#endif
  return std::make_unique<CameraCodeScanner>();
}

}  // namespace vantorel::app::scan
