#include "ui/tv/button_sound.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QThreadPool>

#include "crypto/assets.h"
#include "media/media_library.h"

namespace vantorel::app::ui {

ButtonSound& ButtonSound::instance() {
  static ButtonSound sound;
  return sound;
}

// Defined here because deleting player_ needs the complete QSoundEffect type.
ButtonSound::~ButtonSound() = default;

bool ButtonSound::loading() const { return player_ && player_->loading(); }

bool ButtonSound::playing() const { return player_ && player_->playing(); }

bool ButtonSound::prepareButtonSound() {
  try {
    const QString path = crypto::assetPath(QStringLiteral("audio/tv_button.mp3"));
    if (!QFile::exists(path)) return false;
    auto player = media::mediaApi().makeSoundEffect(path, 1.0f);
    if (!player) return false;
    player_ = std::move(player);
    return true;
  } catch (...) {
    return false;
  }
}

Task<bool> ButtonSound::prepareButtonSoundSoon() {
  if (QCoreApplication::instance() && QFile::exists(crypto::assetPath(QStringLiteral("audio/tv_button.mp3")))) {
    Completer<bool> opened;
    QThreadPool::globalInstance()->start([opened]() mutable {
      try {
        (void)media::mediaApi();
      } catch (...) {
      }
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [opened]() mutable { opened.complete(true); }, Qt::QueuedConnection);
    });
    co_await opened;
  }
  co_return prepareButtonSound();
}

}  // namespace vantorel::app::ui
