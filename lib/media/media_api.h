#pragma once
// What libAppMedia.so offers libApp: one table of entry points (MediaApi) and the interfaces of
// what they make. The library holds everything that needs Qt Multimedia or zxing-cpp (the scan
// page's camera and decoder, QR codes in pictures, the TV button sound); libApp opens it at the
// first use (media/media_library.h) and links none of its types. Both sides are built together:
// the table carries its version and size, and a library of another build is refused.
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::app::media {

// The export that hands out the table.
inline constexpr const char* kMediaApiExport = "vantorel_media_api";
inline constexpr int kMediaApiVersion = 1;

// One QR code found in a picture: its text, or none (bytes that are not text), and the smallest x
// and y of its corners (pixels of the whole picture).
struct QrCode {
  std::optional<std::string> text;
  QPoint topLeft;
};

enum class TorchState { automatic, off, on, unavailable };

// The part of a frame under window, when the frame fills view (frame size frameSize) by cover:
// scaled up until both sides fill it, centred, the overflow cut.
inline QRect frameRegionUnder(const QSize& frameSize, const QSizeF& viewSize, const QRectF& window) {
  if (frameSize.isEmpty() || viewSize.isEmpty() || window.isEmpty()) return {};
  const double s = std::max(viewSize.width() / frameSize.width(), viewSize.height() / frameSize.height());
  const double ox = (viewSize.width() - frameSize.width() * s) / 2;
  const double oy = (viewSize.height() - frameSize.height() * s) / 2;
  const QRectF r((window.x() - ox) / s, (window.y() - oy) / s, window.width() / s, window.height() / s);
  return r.toAlignedRect().intersected(QRect(QPoint(0, 0), frameSize));
}

// A camera (or the fake that plays picture files) with its decoder: every frame shown in the video
// sink is offered to one decoder thread (a busy decoder skips frames), QR codes only, inside the
// detection region. Lives on the thread that made it; the events run there too, never after it is
// destroyed.
class Scanner {
 public:
  struct Events {
    // The codes of one frame (never empty), in the order the decoder found them.
    std::function<void(std::vector<std::optional<std::string>>)> detected;
    std::function<void()> stateChanged;
    // Every frame the decoder finished.
    std::function<void()> frameDecoded;
  };
  virtual ~Scanner() = default;
  virtual void setEvents(Events events) = 0;
  // A start while it runs and a stop while it stands do nothing.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  virtual TorchState torchState() const = 0;
  // Sent to the camera only while it runs and has a torch.
  virtual void toggleTorch() = 0;
  // The camera's failure to start ("" while none).
  virtual QString errorText() const = 0;
  // Where the frames are shown: a QVideoSink (the camera view's), or null.
  virtual void setVideoSink(QObject* sink) = 0;
  virtual QObject* videoSink() const = 0;
  // The camera view's size and the scan window inside it.
  virtual void setDetectionRegion(const QSizeF& viewSize, const QRectF& window) = 0;
};

// A prepared sound (Qt Multimedia's low-latency player), read on a thread of its own.
class SoundEffect {
 public:
  virtual ~SoundEffect() = default;
  virtual bool loading() const = 0;
  virtual bool playing() const = 0;
};

struct MediaApi {
  int version = kMediaApiVersion;
  size_t size = sizeof(MediaApi);
  // The QR codes of picture inside region (empty: all of it), in the decoder's order. tryHarder
  // also looks for rotated and smaller codes (pictures, not camera frames).
  std::vector<QrCode> (*readQrCodes)(const QImage& picture, const QRect& region, bool tryHarder) = nullptr;
  // The default camera; one that cannot start says why in errorText.
  std::unique_ptr<Scanner> (*makeCamera)() = nullptr;
  // Shows the pictures one after another, about 15 a second, round and round; without a torch
  // when hasTorch is false.
  std::unique_ptr<Scanner> (*makeFakeCamera)(const QStringList& files, bool hasTorch) = nullptr;
  // The low-latency player given file at volume (0 to 1); none when it refuses the file at once.
  std::unique_ptr<SoundEffect> (*makeSoundEffect)(const QString& file, float volume) = nullptr;
};

}  // namespace vantorel::app::media
