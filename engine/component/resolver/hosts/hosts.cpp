/*
 * Answers name look-ups from a hosts file kept in memory as a map from a normalised name to its
 * address texts. A look-up locks the one process-wide cache, lets refresh bring the map up to date
 * and then searches it with the same key form that parseLine stored. The mutex is held through the
 * file read, so other look-ups wait until the new map is in place.
 */
#include "component/resolver/hosts/hosts.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "common/netip.h"

namespace vantorel::hosts {
namespace {

using SysClock = std::chrono::system_clock;

struct cache {
  std::mutex mu;
  std::string path = "/etc/hosts";
  std::unordered_map<std::string, std::vector<std::string>> names;
  SysClock::time_point expire{};
  timespec mtime{};
  off_t size = 0;
};

cache& state() {
  static cache c;
  return c;
}

void lowerASCII(std::string& s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

// Lower case, plus a final "." for names with a dot that lack one.
std::string nameKey(std::string name) {
  lowerASCII(name);
  // "Mixed.Example.Test" becomes "mixed.example.test.", while "short" has no dot and stays as it
  // is.
  if (name.find('.') != std::string::npos && !name.ends_with('.')) name.push_back('.');
  return name;
}

void parseLine(std::string_view line, std::unordered_map<std::string, std::vector<std::string>>& names) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) i++;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) i++;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2) return;
  auto ip = IPAddr::Parse(fields[0]);
  if (!ip) return;
  std::string addr = ip->String();
  // A name given on several lines collects its addresses in file order, repeats included.
  for (size_t f = 1; f < fields.size(); f++) names[nameKey(std::string(fields[f]))].push_back(addr);
}

void refresh(cache& c) {
  auto now = SysClock::now();
  // An empty map skips this shortcut, so a file without entries is checked on each look-up.
  if (now < c.expire && !c.names.empty()) return;
  struct stat st {};
  bool statOK = ::stat(c.path.c_str(), &st) == 0;
  if (statOK && st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec && st.st_size == c.size) {
    c.expire = now + std::chrono::seconds(5);
    return;
  }
  std::unordered_map<std::string, std::vector<std::string>> names;
  FILE* f = std::fopen(c.path.c_str(), "r");
  if (!f) {
    // Missing or forbidden: an empty map, so the next look-up checks the file again. Anything
    // else keeps what we had.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    constexpr size_t kBuf = 65536;
    std::string line;
    char buf[4096];
    bool tooLong = false;
    while (!tooLong && std::fgets(buf, sizeof buf, f)) {
      // fgets hands over at most 4095 characters, so a longer line arrives in pieces and is joined
      // here until its newline comes.
      line.append(buf);
      if (line.ends_with('\n')) {
        parseLine(line, names);
        line.clear();
      } else if (line.size() >= kBuf) {
        tooLong = true;  // the lines before it count, the rest of the file does not
      }
    }
    // A last line without a newline is still pending here.
    if (!tooLong && !line.empty()) parseLine(line, names);
    std::fclose(f);
  }
  c.names = std::move(names);
  c.expire = now + std::chrono::seconds(5);
  // The stamp was taken before the read, so a write landing in between is compared with the older
  // stamp at a later check.
  c.mtime = statOK ? st.st_mtim : timespec{};
  c.size = statOK ? st.st_size : 0;
}

}  // namespace

std::vector<std::string> LookupStaticHost(const std::string& host) {
  auto& c = state();
  std::lock_guard lk(c.mu);
  refresh(c);
  if (c.names.empty()) return {};
  auto it = c.names.find(nameKey(host));
  if (it == c.names.end()) return {};
  return it->second;
}

void SetHostsPathForTest(const std::string& path) {
  auto& c = state();
  std::lock_guard lk(c.mu);
  c.path = path;
  c.names.clear();
  c.expire = {};
  c.mtime = {};
  c.size = 0;
}

}  // namespace vantorel::hosts
