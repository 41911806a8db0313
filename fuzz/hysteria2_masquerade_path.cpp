// The Hysteria2 masquerade's file look-up with request paths from outside: over a small tree with
// a symlink that leads out of it, whatever it returns is a regular file inside the root.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "protocol/hysteria2/server.h"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
  static const fs::path r = [] {
    char tmpl[] = "/tmp/fuzz-masquerade-XXXXXX";
    fs::path base = ::mkdtemp(tmpl);
    fs::create_directories(base / "site/sub");
    std::ofstream(base / "site/index.html") << "home";
    std::ofstream(base / "site/sub/a.txt") << "a";
    std::ofstream(base / "outside.txt") << "outside";
    fs::create_symlink(base / "outside.txt", base / "site/out");
    fs::create_directory_symlink(base, base / "site/up");
    return fs::canonical(base / "site");
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  auto f = vantorel::hysteria2::server::MasqueradeFile(root(), path);
  if (!f) return 0;
  auto rel = fs::relative(*f, root());
  if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(*f)) __builtin_trap();
  return 0;
}
