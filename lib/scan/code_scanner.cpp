/*
 * Puts a QObject around a media backend, so that a page has the same signals and calls whether or
 * not there is a camera. Calls go down to backend_, and its events come back up as signals, with
 * the texts turned from std::string into QString on the way. A null backend is a valid state: each
 * call then does nothing or gives a resting value, and errorText() gives the stored reason.
 * makeCodeScanner() picks the camera, the fake or that empty state.
 */
#include "scan/code_scanner.h"

#include <QDir>

#include <algorithm>

#include "media/media_library.h"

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
  std::vector<std::optional<std::string>> out;
  for (auto& code : media::mediaApi().readQrCodes(frame, region, false)) out.push_back(std::move(code.text));
  return out;
}

// The two limits meet at a width of about 597: 375 gives 251.25, while 800 would give 536 and is
// held at 400.
double scanWindowSide(double width) { return std::min(0.67 * width, 400.0); }

CodeScanner::CodeScanner(std::unique_ptr<media::Scanner> backend, QString error, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), error_(std::move(error)) {
  // The function-local static runs the registration once, when the first scanner is made.
  static const int registered = qRegisterMetaType<QList<std::optional<QString>>>();
  (void)registered;
  if (!backend_) return;
  media::Scanner::Events events;
  events.detected = [this](std::vector<std::optional<std::string>> codes) {
    QList<std::optional<QString>> texts;
    // A code without text keeps its place as nullopt, so the list has one entry for each code.
    for (const auto& c : codes) texts.push_back(c ? std::optional<QString>(QString::fromStdString(*c)) : std::nullopt);
    Q_EMIT detected(texts);
  };
  events.stateChanged = [this] { Q_EMIT stateChanged(); };
  events.frameDecoded = [this] { Q_EMIT frameDecoded(); };
  backend_->setEvents(std::move(events));
}

// The event callbacks hold this, so the backend goes while the object is still whole; left to
// member order it would go after error_.
CodeScanner::~CodeScanner() { backend_.reset(); }  // waits for the decoder

void CodeScanner::start() {
  if (backend_) backend_->start();
}
void CodeScanner::stop() {
  if (backend_) backend_->stop();
}
bool CodeScanner::running() const { return backend_ && backend_->running(); }
TorchState CodeScanner::torchState() const { return backend_ ? backend_->torchState() : TorchState::unavailable; }
void CodeScanner::toggleTorch() {
  if (backend_) backend_->toggleTorch();
}
QString CodeScanner::errorText() const { return backend_ ? backend_->errorText() : error_; }

void CodeScanner::setVideoSink(QObject* sink) {
  if (backend_) backend_->setVideoSink(sink);
}
QObject* CodeScanner::videoSink() const { return backend_ ? backend_->videoSink() : nullptr; }

void CodeScanner::setDetectionRegion(const QSizeF& viewSize, const QRectF& window) {
  if (backend_) backend_->setDetectionRegion(viewSize, window);
}

FakeCodeScanner::FakeCodeScanner(const QStringList& files, bool hasTorch, QObject* parent)
    : CodeScanner(media::mediaApi().makeFakeCamera(files, hasTorch), {}, parent) {}

std::unique_ptr<CodeScanner> makeCodeScanner() {
  try {
#ifdef VANTOREL_FAKE_CAMERA_ALLOWED
    const QString fake = qEnvironmentVariable("VANTOREL_FAKE_CAMERA");
    if (!fake.isEmpty()) {
      QStringList files;
      const QDir dir(fake);
      if (dir.exists()) {
        for (const QString& name : dir.entryList({"*.png", "*.jpg", "*.jpeg", "*.bmp"}, QDir::Files, QDir::Name))
          files << dir.filePath(name);
      } else {
        files << fake;
      }
      // An unset variable reads as an empty string, which is not "none", so the fake has a torch
      // by default.
      const bool torch = qEnvironmentVariable("VANTOREL_FAKE_CAMERA_TORCH") != QLatin1String("none");
      return std::make_unique<FakeCodeScanner>(files, torch);
    }
#endif
    return std::make_unique<CodeScanner>(media::mediaApi().makeCamera());
  } catch (const std::exception& e) {
    // A std::exception thrown above becomes a scanner without a backend, so the page can show its
    // text and needs no null check.
    return std::make_unique<CodeScanner>(nullptr, QString::fromStdString(e.what()));
  }
}

}  // namespace vantorel::app::scan
