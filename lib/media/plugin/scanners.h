#pragma once
// Inside libAppMedia.so: the scanners the table hands out.
#include <QStringList>

#include <memory>

#include "media/media_api.h"

namespace vantorel::app::media {

std::unique_ptr<Scanner> makeCamera();
std::unique_ptr<Scanner> makeFakeCamera(const QStringList& files, bool hasTorch);
std::unique_ptr<SoundEffect> makeSoundEffect(const QString& file, float volume);

}  // namespace vantorel::app::media
