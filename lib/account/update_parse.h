#pragma once
// Texts the update reads from outside: the version in a download address, the mount point in
// hdiutil's answer, and the member names of an update archive.
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::app::account {

// The version a download address names: the last "_"-separated part without its known extension
// (".dmg", ".tar.gz"), "-" read as ".", every "v" removed ("..._v2-0-10.dmg" is "2.0.10").
std::string versionFromDownloadUrl(std::string_view url);

// Whether remote is higher than running, both three "."-separated whole numbers compared part by
// part. Not three parts: false. A part that is not a whole number: nothing (not comparable).
std::optional<bool> compareNewer(std::string_view remote, std::string_view running);

// The mount point in hdiutil attach's standard output: the first line (trimmed) holding
// volumes ("/Volumes/"), from there to its end, trimmed. Empty when no line has it.
std::string mountPointFromHdiutil(std::string_view output, std::string_view volumes = "/Volumes/");

enum class ArchiveMemberType { File, Directory, SymbolicLink, HardLink, Other };

// The member's path below the unpack folder ("./" prefixes and repeated "/" dropped), or an
// explanation why it may not be unpacked: empty, absolute, with a ".." part, not a file, folder
// or link, a symbolic link that is absolute or leads out of the folder from where it stands, or
// a hard link to such a path.
struct MemberCheck {
  std::string path;
  std::string refusal;  // empty: allowed
};
MemberCheck checkArchiveMember(std::string_view name, ArchiveMemberType type, std::string_view linkTarget = {});

}  // namespace vantorel::app::account
