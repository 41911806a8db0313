#pragma once
// The QR scan page's scanner: frames from a camera (or, in tests, from picture files) shown in a
// video sink and decoded off the UI thread, QR codes only, inside the detection region. The camera,
// its frames and the decoder are libAppMedia.so's (media/media_library.h), opened when the first
// scanner is made; this is their QObject face for the page.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media_api.h"

namespace vantorel::app::scan {

using media::frameRegionUnder;
using media::TorchState;
// "auto", "off", "on", "unavailable"
QString torchStateName(TorchState s);

// The QR codes of one frame inside region (pixels of the frame; empty: the whole frame), each a
// text or none (bytes that are not text). Normal detection speed: no extra effort on a frame.
// Fails with AppError when the media library cannot be opened.
std::vector<std::optional<std::string>> decodeQrFrame(const QImage& frame, const QRect& region = {});

// The scan window on a screen width wide: a square of min(0.67 x width, 400) logical pixels.
double scanWindowSide(double width);

class CodeScanner : public QObject {
  Q_OBJECT
 public:
  // The scanner behind backend; without one, a camera that cannot start: error says why.
  explicit CodeScanner(std::unique_ptr<media::Scanner> backend, QString error = {}, QObject* parent = nullptr);
  ~CodeScanner() override;

  // A start while it runs and a stop while it stands do nothing.
  void start();
  void stop();
  bool running() const;
  TorchState torchState() const;
  // Sent to the camera only while it runs and has a torch.
  void toggleTorch();
  // The camera's failure to start ("" while none).
  QString errorText() const;

  // Where the frames are shown (a QVideoSink); every frame shown there is offered to the decoder.
  void setVideoSink(QObject* sink);
  QObject* videoSink() const;
  // The camera view's size and the scan window inside it (the detection region).
  void setDetectionRegion(const QSizeF& viewSize, const QRectF& window);

 Q_SIGNALS:
  // The codes of one frame (never empty), in the order the decoder found them.
  void detected(const QList<std::optional<QString>>& codes);
  void stateChanged();
  // Frames the decoder finished (for the benchmark and tests).
  void frameDecoded();

 private:
  std::unique_ptr<media::Scanner> backend_;
  QString error_;
};

// The camera, or with VANTOREL_FAKE_CAMERA in test builds the fake that plays the picture files of
// that path (a file, or a folder's pictures in name order). When the media library cannot be
// opened, a scanner that says so in its errorText.
std::unique_ptr<CodeScanner> makeCodeScanner();

// The fake camera: shows the pictures one after another, about 15 a second, round and round.
// VANTOREL_FAKE_CAMERA_TORCH=none gives it no torch. Fails with AppError when the media library
// cannot be opened.
class FakeCodeScanner final : public CodeScanner {
  Q_OBJECT
 public:
  FakeCodeScanner(const QStringList& files, bool hasTorch, QObject* parent = nullptr);
};

}  // namespace vantorel::app::scan

Q_DECLARE_METATYPE(std::optional<QString>)
