#pragma once
// The TV remote's button sound: prepared once at start-up on the TV layout (the asset
// "audio/tv_button.mp3" in Qt Multimedia's low-latency player at full volume) and never played.
// The player is the media library's (media/media_library.h), opened only when the asset is there.
// Preparation failures end it quietly: the sound is an extra.
#include <memory>

#include "runtime/async.h"

namespace vantorel::app::media {
class SoundEffect;
}

namespace vantorel::app::ui {

class ButtonSound {
 public:
  static ButtonSound& instance();
  ~ButtonSound();

  // True when the player was given the asset; false (and nothing kept) when it is missing, the
  // media library cannot be opened or the player refuses the asset at once. A player that later
  // fails to decode it stays silent.
  bool prepareButtonSound();
  // prepareButtonSound, the media library (thirteen libraries) opened first on the application's
  // pool when the asset is there, so that the loop goes on meanwhile. A library that does not open
  // there is tried again, and fails the same quiet way, in prepareButtonSound.
  Task<bool> prepareButtonSoundSoon();
  bool prepared() const { return player_ != nullptr; }
  // Whether the prepared sound is still being read (Qt Multimedia reads it on a thread of its own).
  bool loading() const;
  bool playing() const;

 private:
  ButtonSound() = default;
  std::unique_ptr<media::SoundEffect> player_;
};

}  // namespace vantorel::app::ui
