#include "ui/tv/button_sound.h"

#include <QAudioOutput>
#include <QFile>
#include <QMediaPlayer>
#include <QUrl>

#include "crypto/assets.h"

namespace vantorel::app::ui {

ButtonSound& ButtonSound::instance() {
  static ButtonSound sound;
  return sound;
}

ButtonSound::~ButtonSound() {
  // The player goes before its output.
  player_.reset();
  output_.reset();
}

bool ButtonSound::prepareButtonSound() {
  try {
    const QString path = crypto::assetPath(QStringLiteral("audio/tv_button.mp3"));
    if (!QFile::exists(path)) return false;
    auto output = std::make_unique<QAudioOutput>();
    output->setVolume(1.0f);
    auto player = std::make_unique<QMediaPlayer>();
    player->setAudioOutput(output.get());
    player->setSource(QUrl::fromLocalFile(path));
    if (player->error() != QMediaPlayer::NoError) return false;
    output_ = std::move(output);
    player_ = std::move(player);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vantorel::app::ui
