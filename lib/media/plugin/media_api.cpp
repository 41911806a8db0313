// The library's one export: the table libApp takes at its first use.
#include "media/plugin/frames.h"
#include "media/plugin/scanners.h"

namespace vantorel::app::media {
namespace {

const MediaApi kApi = [] {
  MediaApi api;
  api.readQrCodes = &readQrCodes;
  api.makeCamera = &makeCamera;
  api.makeFakeCamera = &makeFakeCamera;
  api.makeSoundEffect = &makeSoundEffect;
  return api;
}();

}  // namespace
}  // namespace vantorel::app::media

extern "C" __attribute__((visibility("default"))) const vantorel::app::media::MediaApi* vantorel_media_api() {
  return &vantorel::app::media::kApi;
}
