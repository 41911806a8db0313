// The scan page's scanners: Qt Multimedia's default camera, and the fake that plays picture
// files; both hand the frames of their video sink to one decoder thread.
#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVideoSink>

#include <atomic>

#include "media/plugin/frames.h"
#include "media/plugin/scanners.h"

namespace vantorel::app::media {

namespace {

// Carries frames from the sink to the decoder and the results back. The sink's signal calls
// offerFrame on the scanner's thread, worker_ decodes on thread_, and the codes return as a queued
// call on context_. Only busy_ is shared between the two threads' work; the view size and window
// travel as copies.
class ScannerBase : public Scanner {
 public:
  ScannerBase() : thread_(std::make_unique<QThread>()), busy_(std::make_shared<std::atomic<bool>>(false)) {
    // The worker has no parent, as an object with one cannot move to another thread. It is deleted
    // on its own thread when that finishes.
    worker_ = new QObject;
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
    thread_->setObjectName(QStringLiteral("qr decoder"));
    thread_->start();
  }
  ~ScannerBase() override {
    // The order matters: first no new frame can come in, then the thread ends and wait() lasts
    // until a decode under way is over. Only then may context_ go, because the worker still posts
    // its result to it.
    QObject::disconnect(sinkConnection_);
    thread_->quit();
    thread_->wait();
    delete context_;  // with it the decoded frames not yet delivered
  }

  void setEvents(Events events) override { events_ = std::move(events); }

  void setVideoSink(QObject* sink) override {
    QVideoSink* video = qobject_cast<QVideoSink*>(sink);
    if (video == sink_) return;
    QObject::disconnect(sinkConnection_);
    sink_ = video;
    if (video)
      sinkConnection_ = QObject::connect(video, &QVideoSink::videoFrameChanged, context_,
                                         [this](const QVideoFrame& frame) { offerFrame(frame); });
    // Runs after sink_ has changed, so an override reads the new sink through sink().
    sinkChanged();
  }
  QObject* videoSink() const override { return sink_.data(); }

  // Takes effect with the next frame offered; one already handed over keeps the values it was
  // given.
  void setDetectionRegion(const QSizeF& viewSize, const QRectF& window) override {
    viewSize_ = viewSize;
    window_ = window;
  }

 protected:
  virtual void sinkChanged() {}
  QVideoSink* sink() const { return sink_.data(); }
  QObject* context() const { return context_; }
  void changed() const {
    if (events_.stateChanged) events_.stateChanged();
  }

 private:
  // Hands the frame to the decoder unless it is still busy with the one before.
  void offerFrame(const QVideoFrame& frame) {
    // The validity test comes first so that an invalid frame never sets the flag. exchange(true)
    // returns the old value: the first frame gets false and goes on, later ones get true and are
    // dropped until the worker stores false.
    if (!frame.isValid() || busy_->exchange(true)) return;  // a slow decoder skips frames
    const QSizeF view = viewSize_;
    const QRectF window = window_;
    QPointer<QObject> back(context_);
    auto busy = busy_;
    QMetaObject::invokeMethod(worker_, [this, back, frame, view, window, busy] {
      auto codes = decodeVideoFrame(frame, view, window);
      // Cleared before the result is delivered, so the next frame can be decoded while these codes
      // still wait in the event queue.
      busy->store(false);
      QMetaObject::invokeMethod(
          back.data(),
          [this, back, codes = std::move(codes)]() mutable {
            if (!back) return;
            if (events_.frameDecoded) events_.frameDecoded();
            // frameDecoded may have destroyed the scanner. That deletes context_ and so clears
            // back, and events_ must not be touched any more.
            if (!back) return;
            if (!codes.empty() && events_.detected) events_.detected(std::move(codes));
          },
          Qt::QueuedConnection);
    });
  }

  QObject* context_ = new QObject;  // this object's end of the connections, on its own thread
  Events events_;
  QPointer<QVideoSink> sink_;
  QMetaObject::Connection sinkConnection_;
  std::unique_ptr<QThread> thread_;
  QObject* worker_ = nullptr;  // lives on thread_
  std::shared_ptr<std::atomic<bool>> busy_;
  QSizeF viewSize_;
  QRectF window_;
};

// Loads its pictures up front, skipping files that QImage cannot read, and sends them through the
// sink, so they take the same way to the decoder as camera frames.
class FakeScanner final : public ScannerBase {
 public:
  FakeScanner(const QStringList& files, bool hasTorch) : torch_(hasTorch ? TorchState::off : TorchState::unavailable) {
    for (const QString& f : files) {
      QImage image(f);
      if (!image.isNull()) frames_.push_back(std::move(image));
    }
    // A child of the context, which deletes it in the base class's destructor.
    timer_ = new QTimer(context());
    // 66 ms between pictures gives 1000 / 66, about 15 a second.
    timer_->setInterval(66);
    QObject::connect(timer_, &QTimer::timeout, context(), [this] { showNext(); });
  }

  void start() override {
    if (running_) return;
    running_ = true;
    timer_->start();
    // The first picture is shown at once instead of one interval later.
    showNext();
    changed();
  }
  void stop() override {
    if (!running_) return;
    running_ = false;
    timer_->stop();
    changed();
  }
  bool running() const override { return running_; }
  TorchState torchState() const override { return torch_; }
  void toggleTorch() override {
    if (!running_ || torch_ == TorchState::unavailable) return;
    torch_ = torch_ == TorchState::on ? TorchState::off : TorchState::on;
    changed();
  }
  QString errorText() const override { return {}; }

 private:
  void showNext() {
    if (frames_.empty() || !sink()) return;
    // next_ only grows and the remainder picks the picture: with three files 0, 1, 2, 3 show 0, 1,
    // 2, 0. stop() does not reset it, so a new start goes on where the last one ended.
    const QImage& image = frames_[next_++ % frames_.size()];
    sink()->setVideoFrame(videoFrameOf(image));
  }

  std::vector<QImage> frames_;
  size_t next_ = 0;
  bool running_ = false;
  TorchState torch_;
  QTimer* timer_ = nullptr;
};

// Qt Multimedia's default video input, its frames into the camera view's sink.
class CameraScanner final : public ScannerBase {
 public:
  CameraScanner() {
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
      // Leaves camera_ null for good, so the other methods test it first; start() then does
      // nothing and errorText() keeps this reason.
      error_ = QStringLiteral("No camera available");
      return;
    }
    camera_ = std::make_unique<QCamera>(device);
    session_.setCamera(camera_.get());
    QObject::connect(camera_.get(), &QCamera::activeChanged, context(), [this] { changed(); });
    QObject::connect(camera_.get(), &QCamera::torchModeChanged, context(), [this] { changed(); });
    QObject::connect(camera_.get(), &QCamera::errorOccurred, context(), [this](QCamera::Error, const QString& text) {
      error_ = text;
      changed();
    });
  }
  ~CameraScanner() override {
    // The camera's signals reach this object's context, which the base class deletes last.
    session_.setVideoSink(nullptr);
    // The session does not own the camera, so it lets go of it before camera_ is destroyed.
    session_.setCamera(nullptr);
    camera_.reset();
  }

  void start() override {
    // Does not call changed() itself: activeChanged reports the new state once the camera has
    // really switched.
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
    // Anything but on turns on, so automatic goes to on as well. The change is reported through
    // torchModeChanged.
    camera_->setTorchMode(torchState() == TorchState::on ? QCamera::TorchOff : QCamera::TorchOn);
  }
  QString errorText() const override { return error_; }

 protected:
  // The session writes the camera's frames into this sink, whose videoFrameChanged then feeds
  // offerFrame.
  void sinkChanged() override { session_.setVideoSink(sink()); }

 private:
  QMediaCaptureSession session_;
  std::unique_ptr<QCamera> camera_;
  QString error_;
};

}  // namespace

std::unique_ptr<Scanner> makeCamera() { return std::make_unique<CameraScanner>(); }

std::unique_ptr<Scanner> makeFakeCamera(const QStringList& files, bool hasTorch) {
  return std::make_unique<FakeScanner>(files, hasTorch);
}

}  // namespace vantorel::app::media
