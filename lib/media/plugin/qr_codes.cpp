// zxing-cpp for QR codes, and the camera frames' way to it.
#include <QVideoFrameFormat>

#include <cstring>

// Must stand before the zxing-cpp header: it makes text() return a UTF-8 std::string, which
// QrCode::text takes, instead of a std::wstring.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "media/plugin/frames.h"

namespace vantorel::app::media {

std::vector<QrCode> readQrCodes(const QImage& picture, const QRect& region, bool tryHarder) {
  if (picture.isNull()) return {};
  QImage gray = picture;
  QPoint origin;
  if (!region.isEmpty()) {
    const QRect r = region.intersected(picture.rect());
    gray = gray.copy(r);
    // The decoder counts from the corner of the cut-out, so the offset is kept and added back
    // below: a corner at (7, 9) in a region starting at (100, 50) is reported as (107, 59).
    origin = r.topLeft();
  }
  if (gray.isNull()) return {};
  if (gray.format() != QImage::Format_Grayscale8) gray = gray.convertToFormat(QImage::Format_Grayscale8);
  // The view only points at gray's pixels, so gray must live until decoding ends. The stride is
  // passed because QImage pads its rows to four bytes: a row 10 pixels wide takes 12.
  ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                        int(gray.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(tryHarder);
  // Camera frames: normal detection speed, no extra effort on a frame.
  if (!tryHarder) hints.setTryRotate(false);
  std::vector<QrCode> out;
  for (const ZXing::Result& r : ZXing::ReadBarcodes(view, hints)) {
    if (!r.isValid()) continue;
    const auto& pos = r.position();
    // The smallest x and y are taken separately, since topLeft() is the code's own corner and
    // turns with it. Corners (30, 10), (50, 30), (30, 50) and (10, 30) give (10, 10), which is
    // none of them.
    int y = pos.topLeft().y, x = pos.topLeft().x;
    for (const auto& p : pos) {
      y = std::min(y, p.y);
      x = std::min(x, p.x);
    }
    QrCode code;
    if (!r.text().empty()) code.text = r.text();
    code.topLeft = origin + QPoint(x, y);
    out.push_back(std::move(code));
  }
  return out;
}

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
    // The Y plane comes first in these formats. The QImage only wraps the mapped memory, so copy()
    // has to take the pixels before unmap().
    case QVideoFrameFormat::Format_Y8: out = QImage(bits, w, h, stride, QImage::Format_Grayscale8).copy(); break;
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY: {
      out = QImage(w, h, QImage::Format_Grayscale8);
      // Both formats use two bytes a pixel with Y in every other one: YUYV has it at bytes 0, 2,
      // 4, UYVY at 1, 3, 5.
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
  std::vector<std::optional<std::string>> out;
  // A 1280x720 frame covering a 400x400 view is scaled by 0.556, so a 200x200 window at (100, 100)
  // becomes about 360x360 frame pixels at (460, 180).
  for (auto& code : readQrCodes(luma, frameRegionUnder(luma.size(), viewSize, window), false))
    out.push_back(std::move(code.text));
  return out;
}

QVideoFrame videoFrameOf(const QImage& image) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  QVideoFrame frame(QVideoFrameFormat(argb.size(), QVideoFrameFormat::Format_BGRA8888));
  if (!frame.map(QVideoFrame::WriteOnly)) return {};
  // The two row lengths may differ by padding, so rows are copied one by one, no further than the
  // shorter.
  const int rowBytes = std::min<int>(frame.bytesPerLine(0), int(argb.bytesPerLine()));
  for (int y = 0; y < argb.height(); ++y)
    std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), argb.constScanLine(y), size_t(rowBytes));
  frame.unmap();
  return frame;
}

}  // namespace vantorel::app::media
