#pragma once
// The QR scan page's scanner: frames from a camera (or, in tests, from picture files) shown in a
// video sink and decoded off the UI thread, QR codes only, inside the detection region.
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QStringList>
#include <QVideoFrame>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QThread>
#include <QVideoSink>

namespace vantorel::app::scan {

enum class TorchState { automatic, off, on, unavailable };
// "auto", "off", "on", "unavailable"
QString torchStateName(TorchState s);

// The QR codes of one frame inside region (pixels of the frame; empty: the whole frame), each a
// text or none (bytes that are not text). Normal detection speed: no extra effort on a frame.
std::vector<std::optional<std::string>> decodeQrFrame(const QImage& frame, const QRect& region = {});

// The part of a frame under window, when the frame fills view (frame size fsize) by cover: scaled
// up until both sides fill it, centred, the overflow cut.
QRect frameRegionUnder(const QSize& frameSize, const QSizeF& viewSize, const QRectF& window);

// The scan window on a screen width wide: a square of min(0.67 x width, 400) logical pixels.
double scanWindowSide(double width);

// The frame's luminance as an 8-bit grey picture: the Y plane of the YUV formats, converted from
// the RGB ones; a null picture for a format it cannot read.
QImage lumaOf(const QVideoFrame& frame);

// The codes of a frame shown in viewSize by cover, inside window (the scan pipeline of a frame).
std::vector<std::optional<std::string>> decodeVideoFrame(const QVideoFrame& frame, const QSizeF& viewSize,
                                                         const QRectF& window);

// A picture as a video frame (what the fake camera shows).
QVideoFrame videoFrameOf(const QImage& image);

class CodeScanner : public QObject {
  Q_OBJECT
 public:
  explicit CodeScanner(QObject* parent = nullptr);
  ~CodeScanner() override;

  // A start while it runs and a stop while it stands do nothing.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  virtual TorchState torchState() const = 0;
  // Sent to the camera only while it runs and has a torch.
  virtual void toggleTorch() = 0;
  // The camera's failure to start ("" while none).
  virtual QString errorText() const { return {}; }

  // Where the frames are shown; every frame shown there is offered to the decoder.
  void setVideoSink(QVideoSink* sink);
  QVideoSink* videoSink() const { return sink_; }
  // The camera view's size and the scan window inside it (the detection region).
  void setDetectionRegion(const QSizeF& viewSize, const QRectF& window);

 Q_SIGNALS:
  // The codes of one frame (never empty), in the order the decoder found them.
  void detected(const QList<std::optional<QString>>& codes);
  void stateChanged();
  // Frames the decoder finished (for the benchmark and tests).
  void frameDecoded();

 protected:
  virtual void sinkChanged() {}
  // Hands the frame to the decoder unless it is still busy with the one before.
  void offerFrame(const QVideoFrame& frame);

 private:
  struct Decoder;
  QPointer<QVideoSink> sink_;
  QMetaObject::Connection sinkConnection_;
  std::unique_ptr<QThread> thread_;
  QObject* worker_ = nullptr;  // lives on thread_
  std::shared_ptr<std::atomic<bool>> busy_;
  QSizeF viewSize_;
  QRectF window_;
};

// The camera (Qt Multimedia), or with VANTOREL_FAKE_CAMERA in test builds the fake that plays
// the picture files of that path (a file, or a folder's pictures in name order).
std::unique_ptr<CodeScanner> makeCodeScanner();

// The fake camera: shows the pictures one after another, about 15 a second, round and round.
// VANTOREL_FAKE_CAMERA_TORCH=none gives it no torch.
class FakeCodeScanner final : public CodeScanner {
  Q_OBJECT
 public:
  FakeCodeScanner(QStringList files, bool hasTorch, QObject* parent = nullptr);
  void start() override;
  void stop() override;
  bool running() const override { return running_; }
  TorchState torchState() const override { return torch_; }
  void toggleTorch() override;

 private:
  void showNext();

  std::vector<QImage> frames_;
  size_t next_ = 0;
  bool running_ = false;
  TorchState torch_;
  QObject* timer_ = nullptr;
};

}  // namespace vantorel::app::scan

Q_DECLARE_METATYPE(std::optional<QString>)
