// Member names of an update archive: the first byte picks the member type, the rest is the name,
// then a NUL and the link target. What is allowed must stay inside the unpack folder: a relative
// path with no "." or ".." part, and a symbolic link that resolved from its own folder never
// climbs above it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/update_parse.h"

using namespace vantorel::app;
using account::ArchiveMemberType;

namespace {

void checkInside(std::string_view path) {
  if (path.starts_with('/')) std::abort();
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part.empty() && !path.empty()) std::abort();
    if (part == "." || part == "..") std::abort();
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto type = static_cast<ArchiveMemberType>(data[0] % 5);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nul = rest.find('\0');
  const std::string_view name = rest.substr(0, nul);
  const std::string_view link = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  const auto check = account::checkArchiveMember(name, type, link);
  if (!check.refusal.empty()) return 0;
  if (type == ArchiveMemberType::Other) std::abort();
  checkInside(check.path);
  if (type == ArchiveMemberType::SymbolicLink) {
    if (link.starts_with('/') || link.empty()) std::abort();
    long depth = 0;
    for (char c : check.path) depth += c == '/';
    size_t at = 0;
    while (at <= link.size()) {
      size_t end = link.find('/', at);
      if (end == std::string_view::npos) end = link.size();
      std::string_view part = link.substr(at, end - at);
      if (part == "..") {
        if (--depth < 0) std::abort();
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      at = end + 1;
    }
  }
  if (type == ArchiveMemberType::HardLink) checkInside(account::checkArchiveMember(link, ArchiveMemberType::File).path);
  return 0;
}
