#pragma once
// Inside libAppMedia.so: the scan pipeline of one camera frame, and zxing-cpp. The benchmark of
// the scan page links the library and calls these directly.
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QVideoFrame>

#include <optional>
#include <string>
#include <vector>

#include "media/media_api.h"

namespace vantorel::app::media {

std::vector<QrCode> readQrCodes(const QImage& picture, const QRect& region, bool tryHarder);

// The frame's luminance as an 8-bit grey picture: the Y plane of the YUV formats, converted from
// the RGB ones; a null picture for a format it cannot read.
QImage lumaOf(const QVideoFrame& frame);

// The codes of a frame shown in viewSize by cover, inside window: each a text or none.
std::vector<std::optional<std::string>> decodeVideoFrame(const QVideoFrame& frame, const QSizeF& viewSize,
                                                         const QRectF& window);

// A picture as a video frame (what the fake camera shows).
QVideoFrame videoFrameOf(const QImage& image);

}  // namespace vantorel::app::media
