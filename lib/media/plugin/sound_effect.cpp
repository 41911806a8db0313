/*
 * Wraps a QSoundEffect in the SoundEffect interface, so that a caller can ask for its state
 * without knowing any Qt Multimedia type.
 */
#include <QSoundEffect>
#include <QUrl>

#include "media/plugin/scanners.h"

namespace vantorel::app::media {

namespace {

class LowLatencySound final : public SoundEffect {
 public:
  explicit LowLatencySound(std::unique_ptr<QSoundEffect> player) : player_(std::move(player)) {}
  bool loading() const override { return player_->status() == QSoundEffect::Loading; }
  bool playing() const override { return player_->isPlaying(); }

 private:
  std::unique_ptr<QSoundEffect> player_;
};

}  // namespace

std::unique_ptr<SoundEffect> makeSoundEffect(const QString& file, float volume) {
  // The low-latency player (Qt Multimedia's sound effect): no media pipeline behind it.
  auto player = std::make_unique<QSoundEffect>();
  player->setSource(QUrl::fromLocalFile(file));
  player->setVolume(volume);
  // Catches only an error already known here. One that shows up while loading leaves the caller
  // with an object whose loading() has turned false.
  if (player->status() == QSoundEffect::Error) return nullptr;
  return std::make_unique<LowLatencySound>(std::move(player));
}

}  // namespace vantorel::app::media
