/*
 * Opens the media library once and hands out its table of entry points. mediaApi asks
 * mediaLibraryPath for the file beside the binary that holds this code, and the MediaLibrary it
 * builds checks the table before keeping it.
 */
#include "media/media_library.h"

#include <dlfcn.h>

#include <mutex>

#include "runtime/errors.h"
#include "runtime/shared_library.h"

namespace vantorel::app::media {

namespace {
using ApiExport = const MediaApi*();
constexpr const char* kWhat = "the media library";
}  // namespace

MediaLibrary::MediaLibrary(const std::string& path) : lib_(std::make_unique<SharedLibrary>(path, kWhat)) {
  const MediaApi* api = lib_->bind<ApiExport>(kMediaApiExport)();
  if (!api || api->version != kMediaApiVersion || api->size != sizeof(MediaApi))
    throw AppError(std::string(kWhat) + " " + path + " is of another build of the app");
  api_ = api;
}

// Defined here because the header only declares SharedLibrary, and unique_ptr needs the whole type
// to delete it.
MediaLibrary::~MediaLibrary() = default;

std::string mediaLibraryPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&mediaLibraryPath), &info) && info.dli_fname) {
    std::string self = info.dli_fname;
    const auto slash = self.rfind('/');
    if (slash != std::string::npos) return self.substr(0, slash + 1) + kMediaLibraryName;
  }
  return kMediaLibraryName;  // the loader's own search
}

const MediaApi& mediaApi() {
  static std::mutex mutex;
  static MediaLibrary* library = nullptr;  // never closed: Qt Multimedia does not unload cleanly
  std::lock_guard lock(mutex);
  // A constructor that throws leaves library null, so the next call starts afresh.
  if (!library) library = new MediaLibrary(mediaLibraryPath());
  return library->api();
}

}  // namespace vantorel::app::media
