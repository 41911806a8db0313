#include "net/profile_download.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "runtime/errors.h"

namespace vantorel::app::net {

DownloadClient::DownloadClient(HttpTransport& transport, HttpOptions base)
    : transport_(transport), base_(std::move(base)) {}

Task<HttpResponse> DownloadClient::fetchProfileBytes(std::string url, std::optional<HttpCancel> cancel) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", "VantorelApp/1.0.0"});
  // A copy, so the limits set here hold for this request and base_ stays unchanged for the next.
  HttpOptions options = base_;
  options.totalTimeout = kTimeLimit;
  options.connectTimeout = kTimeLimit;
  options.sendTimeout = options.receiveTimeout = kTimeLimit;
  options.followRedirects = true;
  options.maxRedirects = kMaxRedirects;
  options.maxBodyBytes = kMaxProfileBytes;
  options.cancel = std::move(cancel);
  co_return co_await transport_.send(std::move(request), std::move(options));
}

Task<ProfileDownload> DownloadClient::downloadProfileBytes(std::string url, std::string currentLabel,
                                                           std::string profileId) {
  HttpResponse response = co_await fetchProfileBytes(std::move(url));
  auto single = [&](std::string_view name) -> std::optional<std::string> {
    auto values = response.headerValues(name);
    if (values.size() > 1) throw AppError("the subscription answer has more than one " + std::string(name) + " header");
    if (values.empty()) return std::nullopt;
    return values.front();
  };
  auto disposition = single("content-disposition");
  auto userinfo = single("subscription-userinfo");

  ProfileDownload out;
  out.status = response.status;
  out.subscription = parseSubscriptionUserinfo(userinfo);
  // The file name is parsed only when there is no current label, so a malformed filename* cannot
  // fail the download for a profile that already has one.
  if (!currentLabel.empty()) {
    out.label = std::move(currentLabel);
  } else if (auto name = filenameFromContentDisposition(disposition); name && !name->empty()) {
    out.label = std::move(*name);
  } else {
    out.label = std::move(profileId);
  }
  out.bytes = std::move(response.body);
  co_return out;
}

void writeFileAtomically(const std::string& path, std::string_view bytes) {
  auto fail = [&](const QString& why) { throw AppError("cannot write " + path + ": " + why.toStdString()); };
  QString file = QString::fromStdString(path);
  QDir parent = QFileInfo(file).absoluteDir();
  if (!parent.exists() && !QDir().mkpath(parent.absolutePath())) fail("cannot create its directory");
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) fail(out.errorString());
  if (out.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) || !out.flush())
    fail(out.errorString());
  // On disk before the rename, so a crash leaves the old file or the whole new one.
  if (::fsync(out.handle()) != 0) fail("fsync failed");
  if (!out.commit()) fail(out.errorString());
}

}  // namespace vantorel::app::net
