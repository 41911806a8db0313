#pragma once
// libAppMedia.so, opened at the first use of the scan page's camera, a QR code read from a picture
// or the TV button sound rather than mapped by the loader at every start: Qt Multimedia and
// zxing-cpp bring fourteen libraries (PulseAudio and its codecs among them) that the desktop's
// start never needs, and each of them would lengthen the search of every symbol lookup. The
// library is looked for beside libApp, where the build tree and an installation both put it.
#include <memory>
#include <string>

#include "media/media_api.h"

namespace vantorel::app {
class SharedLibrary;
}

namespace vantorel::app::media {

inline constexpr const char* kMediaLibraryName = "libAppMedia.so";

class MediaLibrary {
 public:
  // Opens the library at path and takes its table. Fails with AppError that names the library,
  // the path and the reason when it cannot be opened, lacks the export or is of another build.
  explicit MediaLibrary(const std::string& path);
  ~MediaLibrary();
  const MediaApi& api() const { return *api_; }

 private:
  std::unique_ptr<SharedLibrary> lib_;
  const MediaApi* api_ = nullptr;
};

// libApp's own folder + kMediaLibraryName.
std::string mediaLibraryPath();

// The table of the library beside libApp, opened at the first call and kept open for the life of
// the process (what it made may outlive any owner). Fails with MediaLibrary's AppError, and tries
// again at the next call.
const MediaApi& mediaApi();

}  // namespace vantorel::app::media
