// The update's texts from outside: any download address gives a version text and any pair of
// versions compares (or is refused), any hdiutil answer gives a mount point that is empty or
// begins with the volumes folder and holds no line feed; nothing may crash or throw.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/update_parse.h"

using namespace vantorel::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string version = account::versionFromDownloadUrl(in);
  if (version.find('v') != std::string::npos) std::abort();
  (void)account::compareNewer(version, "1.0.0");
  auto bar = in.find('|');
  if (bar != std::string_view::npos) (void)account::compareNewer(in.substr(0, bar), in.substr(bar + 1));
  const std::string mount = account::mountPointFromHdiutil(in);
  if (!mount.empty() && (!mount.starts_with("/Volumes/") || mount.find('\n') != std::string::npos)) std::abort();
  return 0;
}
