/*
 * Reads the QR codes of a picture file and accepts the first one as a profile link. scanQrImage
 * wraps the reader in safeRun, the reader asks the picker for a path, and decodeQrCodes does the
 * synchronous decoding with Qt and ZXing. Bad pictures and unsuitable codes all throw the same
 * localized error, while a cancelled pick travels as an empty optional.
 */
#include "shell/qr_image_reader.h"

#include <QImage>
#include <QImageReader>

#include <algorithm>

// Has to precede the ZXing include: it makes Result::text() return a UTF-8 std::string, which the
// code below stores directly.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "control/app_exit.h"
#include "i18n/localized_messages.h"
#include "runtime/errors.h"
#include "shell/app_links.h"

namespace vantorel::app::shell {

namespace {
// Pictures larger than this are refused rather than decoded (memory).
constexpr qint64 kMaxPixels = 40'000'000;

AppError invalidQrCode() { return AppError(i18n::LocalizedMessages::current().pleaseUploadValidQrcode()); }
}  // namespace

std::vector<std::optional<std::string>> decodeQrCodes(const QString& path) {
  QImageReader reader(path);
  const QSize size = reader.size();
  // The size is asked for before the pixels are decoded. 8000 x 5000 is exactly the limit and
  // passes. The qint64 cast matters, as 50000 x 50000 would overflow int. A format that reports no
  // size goes on to read().
  if (size.isValid() && qint64(size.width()) * size.height() > kMaxPixels) throw invalidQrCode();
  QImage image = reader.read();
  if (image.isNull()) throw invalidQrCode();
  image = image.convertToFormat(QImage::Format_Grayscale8);
  // The view only points into the image's buffer, so image must stay alive and unchanged until
  // ReadBarcodes returns. Qt pads rows to four bytes, so the stride is passed: a row 101 pixels
  // wide takes 104 bytes.
  ZXing::ImageView view(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                        int(image.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  ZXing::Results results = ZXing::ReadBarcodes(view, hints);
  struct Found {
    int y, x;
    std::optional<std::string> text;
  };
  std::vector<Found> found;
  for (const ZXing::Result& r : results) {
    if (!r.isValid()) continue;
    const auto& pos = r.position();
    int y = pos.topLeft().y, x = pos.topLeft().x;
    // topLeft follows the code's own orientation; in an upside-down code it lies at the lower
    // right. The minimum over all corners gives the place on the page.
    for (const auto& p : pos) {
      y = std::min(y, p.y);
      x = std::min(x, p.x);
    }
    std::optional<std::string> text;
    // A code without text keeps its slot as none, so it still counts as the first code instead of
    // giving way to the next.
    if (!r.text().empty()) text = r.text();
    found.push_back({y, x, std::move(text)});
  }
  // Reading order; codes side by side count as one row when their tops are close.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (std::abs(a.y - b.y) > 8) return a.y < b.y;
    return a.x < b.x;
  });
  std::vector<std::optional<std::string>> out;
  for (auto& f : found) out.push_back(std::move(f.text));
  return out;
}

Task<std::optional<std::string>> QrImageReader::readQrCodeFromImage() {
  auto pick = picker_.pickImage();
  const std::optional<QString> path = co_await std::move(pick);
  if (!path) co_return std::nullopt;
  const auto codes = decodeQrCodes(*path);
  // Only the first code counts.
  if (codes.empty() || !codes.front() || !isUrl(*codes.front())) throw invalidQrCode();
  co_return *codes.front();
}

Task<std::optional<std::string>> scanQrImage(Shell& shell, QrImageReader& reader, std::function<void()> backToHome) {
  std::function<Task<std::optional<std::string>>()> read = [&reader] { return reader.readQrCodeFromImage(); };
  auto guarded = safeRun<std::optional<std::string>>(shell, std::move(read));
  const std::optional<std::optional<std::string>> result = co_await std::move(guarded);
  // The outer optional is empty when the read failed, the inner one when the user cancelled. Both
  // end as none, without going home.
  if (!result || !*result) co_return std::nullopt;
  if (backToHome) backToHome();
  co_return **result;
}

}  // namespace vantorel::app::shell
