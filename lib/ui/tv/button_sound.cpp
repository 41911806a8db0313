/*
 * Keeps one sound player for the whole process. prepareButtonSound builds it from the asset file
 * and stores it, and the state queries answer false until one is stored.
 */
#include "ui/tv/button_sound.h"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>

#include "crypto/assets.h"

namespace vantorel::app::ui {

ButtonSound& ButtonSound::instance() {
  static ButtonSound sound;
  return sound;
}

// Defined here because deleting player_ needs the complete QSoundEffect type.
ButtonSound::~ButtonSound() = default;

bool ButtonSound::loading() const { return player_ && player_->status() == QSoundEffect::Loading; }

bool ButtonSound::playing() const { return player_ && player_->isPlaying(); }

bool ButtonSound::prepareButtonSound() {
  try {
    const QString path = crypto::assetPath(QStringLiteral("audio/tv_button.mp3"));
    if (!QFile::exists(path)) return false;
    // The low-latency player (Qt Multimedia's sound effect): no media pipeline behind it.
    auto player = std::make_unique<QSoundEffect>();
    player->setSource(QUrl::fromLocalFile(path));
    player->setVolume(1.0f);
    if (player->status() == QSoundEffect::Error) return false;
    // Stored last, so a failed call leaves an earlier player in place.
    player_ = std::move(player);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vantorel::app::ui
