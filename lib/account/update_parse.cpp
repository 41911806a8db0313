/*
 * Turns outside text into values the updater can act on: a version out of a URL, an ordering of
 * two versions, a mount point, and a verdict on an archive member's path. The public functions
 * share no state and lean on the small helpers above them, chiefly split, which cuts version
 * numbers, output lines and paths alike. The helpers pass around string_views into the caller's
 * text, so their parts must not outlive it; the public functions return owned strings or a plain
 * verdict. Paths are judged by their text alone, without touching the file system.
 */
#include "account/update_parse.h"

#include <charconv>
#include <vector>

namespace vantorel::app::account {

namespace {

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty parts are kept, so an empty string gives one empty part and "1..2" gives three;
// compareNewer counts parts on that basis.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<unsigned long long> wholeNumber(std::string_view s) {
  unsigned long long v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "1x" is refused, and a value too large for the type is
  // reported through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parts of a relative path without empty and "." parts; nothing when one is "..".
std::optional<std::vector<std::string_view>> relativeParts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto p : split(path, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(p);
  }
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

std::string versionFromDownloadUrl(std::string_view url) {
  std::string_view last = url.substr(url.rfind('_') == std::string_view::npos ? 0 : url.rfind('_') + 1);
  for (std::string_view ext : {".dmg", ".tar.gz"}) {
    if (last.ends_with(ext)) {
      last.remove_suffix(ext.size());
      break;
    }
  }
  std::string out;
  for (char c : last) {
    if (c == 'v') continue;
    out += c == '-' ? '.' : c;
  }
  return out;
}

std::optional<bool> compareNewer(std::string_view remote, std::string_view running) {
  const auto r = split(remote, '.'), l = split(running, '.');
  if (r.size() != 3 || l.size() != 3) return false;
  // The first differing part decides and later ones are not parsed: "2.x.0" against "1.0.0" is
  // true, while "1.x.0" against it is nothing.
  for (size_t i = 0; i < 3; ++i) {
    const auto a = wholeNumber(r[i]), b = wholeNumber(l[i]);
    if (!a || !b) return std::nullopt;
    if (*b < *a) return true;
    if (*b > *a) return false;
  }
  return false;
}

std::string mountPointFromHdiutil(std::string_view output, std::string_view volumes) {
  if (volumes.empty()) return "";
  for (auto line : split(output, '\n')) {
    line = trimmed(line);
    if (auto at = line.find(volumes); at != std::string_view::npos) return std::string(trimmed(line.substr(at)));
  }
  return "";
}

MemberCheck checkArchiveMember(std::string_view name, ArchiveMemberType type, std::string_view linkTarget) {
  using T = ArchiveMemberType;
  if (name.empty()) return {"", "an empty name"};
  if (name.front() == '/') return {"", "an absolute path"};
  if (name.find('\0') != std::string_view::npos) return {"", "a name with a NUL"};
  auto parts = relativeParts(name);
  if (!parts) return {"", "a \"..\" part"};
  if (parts->empty()) {
    // "./" itself: the unpack folder.
    if (type == T::Directory) return {"", ""};
    return {"", "an empty name"};
  }
  MemberCheck out{joined(*parts), ""};
  switch (type) {
    case T::File:
    case T::Directory: return out;
    case T::Other: return {out.path, "neither a file, a folder nor a link"};
    case T::HardLink: {
      if (linkTarget.empty() || linkTarget.front() == '/') return {out.path, "a hard link outside the folder"};
      if (!relativeParts(linkTarget) || relativeParts(linkTarget)->empty())
        return {out.path, "a hard link outside the folder"};
      return out;
    }
    case T::SymbolicLink: {
      if (linkTarget.empty() || linkTarget.front() == '/') return {out.path, "an absolute symbolic link"};
      // Resolved from the link's own folder, the target must stay inside the unpack folder.
      long depth = static_cast<long>(parts->size()) - 1;
      // The last part is the link's own name, so "lib/a/libx.so" starts at depth 2, and
      // "../../bin/x" takes it through 1, 0, 1 and 2. Depth is checked at each "..", so a target
      // that leaves the folder and comes back in is refused too.
      for (auto p : split(linkTarget, '/')) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
          if (--depth < 0) return {out.path, "a symbolic link out of the folder"};
        } else {
          ++depth;
        }
      }
      return out;
    }
  }
  return out;
}

}  // namespace vantorel::app::account
