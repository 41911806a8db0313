#pragma once
// The TV remote's button sound: prepared once at start-up on the TV layout (the asset
// "audio/tv_button.mp3" loaded into a player at full volume) and never played. Preparation
// failures end it quietly: the sound is an extra.
#include <memory>

class QMediaPlayer;
class QAudioOutput;

namespace vantorel::app::ui {

class ButtonSound {
 public:
  static ButtonSound& instance();
  ~ButtonSound();

  // True when the player holds the asset; false (and nothing kept) on any failure.
  bool prepareButtonSound();
  bool prepared() const { return player_ != nullptr; }

 private:
  ButtonSound() = default;
  std::unique_ptr<QAudioOutput> output_;
  std::unique_ptr<QMediaPlayer> player_;
};

}  // namespace vantorel::app::ui
