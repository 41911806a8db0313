#include "shell/qr_image_reader.h"

#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstdlib>

#include "control/app_exit.h"
#include "i18n/localized_messages.h"
#include "media/media_library.h"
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
  if (size.isValid() && qint64(size.width()) * size.height() > kMaxPixels) throw invalidQrCode();
  QImage image = reader.read();
  if (image.isNull()) throw invalidQrCode();
  // zxing-cpp (the media library), trying harder than on a camera frame.
  std::vector<media::QrCode> found = media::mediaApi().readQrCodes(image, {}, true);
  // Reading order; codes side by side count as one row when their tops are close.
  std::stable_sort(found.begin(), found.end(), [](const media::QrCode& a, const media::QrCode& b) {
    if (std::abs(a.topLeft.y() - b.topLeft.y()) > 8) return a.topLeft.y() < b.topLeft.y();
    return a.topLeft.x() < b.topLeft.x();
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
