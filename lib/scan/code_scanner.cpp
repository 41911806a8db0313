#include "scan/code_scanner.h"

#include <QDir>
#include <QImageReader>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <algorithm>
#include <cstring>

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace vantorel::app::scan {

QString torchStateName(TorchState s) {
  switch (s) {
    case TorchState::automatic: return QStringLiteral("auto");
    case TorchState::off: return QStringLiteral("off");
    case TorchState::on: return QStringLiteral("on");
    case TorchState::unavailable: break;
  }
  return QStringLiteral("unavailable");
}

std::vector<std::optional<std::string>> decodeQrFrame(const QImage& frame, const QRect& region) {
  if (frame.isNull()) return {};
  QImage gray = frame;
  if (!region.isEmpty()) gray = gray.copy(region.intersected(frame.rect()));
  if (gray.isNull()) return {};
  if (gray.format() != QImage::Format_Grayscale8) gray = gray.convertToFormat(QImage::Format_Grayscale8);
  ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                        int(gray.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(false);
  hints.setTryRotate(false);
  std::vector<std::optional<std::string>> out;
  for (const ZXing::Result& r : ZXing::ReadBarcodes(view, hints)) {
    if (!r.isValid()) continue;
    if (r.text().empty())
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(r.text());
  }
  return out;
}

QRect frameRegionUnder(const QSize& frameSize, const QSizeF& viewSize, const QRectF& window) {
  if (frameSize.isEmpty() || viewSize.isEmpty() || window.isEmpty()) return {};
  const double s = std::max(viewSize.width() / frameSize.width(), viewSize.height() / frameSize.height());
  const double ox = (viewSize.width() - frameSize.width() * s) / 2;
  const double oy = (viewSize.height() - frameSize.height() * s) / 2;
  const QRectF r((window.x() - ox) / s, (window.y() - oy) / s, window.width() / s, window.height() / s);
  return r.toAlignedRect().intersected(QRect(QPoint(0, 0), frameSize));
}

double scanWindowSide(double width) { return std::min(0.67 * width, 400.0); }

QImage lumaOf(const QVideoFrame& source) {
  QVideoFrame f = source;
  if (!f.isValid() || !f.map(QVideoFrame::ReadOnly)) return {};
  const int w = f.width(), h = f.height();
  QImage out;
  const auto format = f.pixelFormat();
  const uchar* bits = f.bits(0);
  const int stride = f.bytesPerLine(0);
  switch (format) {
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YUV422P:
    case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_IMC1:
    case QVideoFrameFormat::Format_IMC2:
    case QVideoFrameFormat::Format_IMC3:
    case QVideoFrameFormat::Format_IMC4:
    case QVideoFrameFormat::Format_Y8: out = QImage(bits, w, h, stride, QImage::Format_Grayscale8).copy(); break;
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY: {
      out = QImage(w, h, QImage::Format_Grayscale8);
      const int first = format == QVideoFrameFormat::Format_YUYV ? 0 : 1;
      for (int y = 0; y < h; ++y) {
        const uchar* in = bits + y * stride + first;
        uchar* line = out.scanLine(y);
        for (int x = 0; x < w; ++x) line[x] = in[2 * x];
      }
      break;
    }
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRA8888_Premultiplied:
    case QVideoFrameFormat::Format_BGRX8888:
      out = QImage(bits, w, h, stride, QImage::Format_RGB32).convertToFormat(QImage::Format_Grayscale8);
      break;
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_RGBX8888:
      out = QImage(bits, w, h, stride, QImage::Format_RGBX8888).convertToFormat(QImage::Format_Grayscale8);
      break;
    default: break;
  }
  f.unmap();
  return out;
}

std::vector<std::optional<std::string>> decodeVideoFrame(const QVideoFrame& frame, const QSizeF& viewSize,
                                                         const QRectF& window) {
  const QImage luma = lumaOf(frame);
  if (luma.isNull()) return {};
  return decodeQrFrame(luma, frameRegionUnder(luma.size(), viewSize, window));
}

QVideoFrame videoFrameOf(const QImage& image) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  QVideoFrame frame(QVideoFrameFormat(argb.size(), QVideoFrameFormat::Format_BGRA8888));
  if (!frame.map(QVideoFrame::WriteOnly)) return {};
  const int rowBytes = std::min<int>(frame.bytesPerLine(0), int(argb.bytesPerLine()));
  for (int y = 0; y < argb.height(); ++y)
    std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), argb.constScanLine(y), size_t(rowBytes));
  frame.unmap();
  return frame;
}

CodeScanner::CodeScanner(QObject* parent)
    : QObject(parent), thread_(std::make_unique<QThread>()), busy_(std::make_shared<std::atomic<bool>>(false)) {
  static const int registered = qRegisterMetaType<QList<std::optional<QString>>>();
  (void)registered;
  worker_ = new QObject;
  worker_->moveToThread(thread_.get());
  connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
  thread_->setObjectName(QStringLiteral("qr decoder"));
  thread_->start();
}

CodeScanner::~CodeScanner() {
  disconnect(sinkConnection_);
  thread_->quit();
  thread_->wait();
}

void CodeScanner::setVideoSink(QVideoSink* sink) {
  if (sink == sink_) return;
  disconnect(sinkConnection_);
  sink_ = sink;
  if (sink) sinkConnection_ = connect(sink, &QVideoSink::videoFrameChanged, this, &CodeScanner::offerFrame);
  sinkChanged();
}

void CodeScanner::setDetectionRegion(const QSizeF& viewSize, const QRectF& window) {
  viewSize_ = viewSize;
  window_ = window;
}

void CodeScanner::offerFrame(const QVideoFrame& frame) {
  if (!frame.isValid() || busy_->exchange(true)) return;  // a slow decoder skips frames
  const QSizeF view = viewSize_;
  const QRectF window = window_;
  QPointer<CodeScanner> self(this);
  auto busy = busy_;
  QMetaObject::invokeMethod(worker_, [self, frame, view, window, busy] {
    const auto codes = decodeVideoFrame(frame, view, window);
    busy->store(false);
    QList<std::optional<QString>> texts;
    for (const auto& c : codes) texts.push_back(c ? std::optional<QString>(QString::fromStdString(*c)) : std::nullopt);
    QMetaObject::invokeMethod(
        self.data(),
        [self, texts] {
          if (!self) return;
          Q_EMIT self->frameDecoded();
          if (!texts.isEmpty()) Q_EMIT self->detected(texts);
        },
        Qt::QueuedConnection);
  });
}

FakeCodeScanner::FakeCodeScanner(QStringList files, bool hasTorch, QObject* parent)
    : CodeScanner(parent), torch_(hasTorch ? TorchState::off : TorchState::unavailable) {
  for (const QString& f : files) {
    QImage image(f);
    if (!image.isNull()) frames_.push_back(std::move(image));
  }
  auto* timer = new QTimer(this);
  timer->setInterval(66);
  connect(timer, &QTimer::timeout, this, &FakeCodeScanner::showNext);
  timer_ = timer;
}

void FakeCodeScanner::start() {
  if (running_) return;
  running_ = true;
  static_cast<QTimer*>(timer_)->start();
  showNext();
  Q_EMIT stateChanged();
}

void FakeCodeScanner::stop() {
  if (!running_) return;
  running_ = false;
  static_cast<QTimer*>(timer_)->stop();
  Q_EMIT stateChanged();
}

void FakeCodeScanner::toggleTorch() {
  if (!running_ || torch_ == TorchState::unavailable) return;
  torch_ = torch_ == TorchState::on ? TorchState::off : TorchState::on;
  Q_EMIT stateChanged();
}

void FakeCodeScanner::showNext() {
  if (frames_.empty() || !videoSink()) return;
  const QImage& image = frames_[next_++ % frames_.size()];
  videoSink()->setVideoFrame(videoFrameOf(image));
}

}  // namespace vantorel::app::scan
