// The libyaml reader against the yaml-cpp reader it replaces, on every profile and YAML document
// the repository holds and on each of them cut short at every line and in mid-line: the same tree
// whenever both read a document, the same error text on the profile corpus, and nothing read by
// libyaml that yaml-cpp refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/structure/value.h"

namespace vantorel::structure {
Result<Value> ReadYAMLWithYamlCpp(std::string_view text, const YAMLLimits& limits);
namespace {

namespace fs = std::filesystem;

fs::path sourceRoot() {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  return src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string show(const Result<Value>& r) {
  if (!r) return "error: " + r.error().Message();
  auto j = ToJSON(*r);
  return j ? *j : "<not json>";
}

TEST(YAMLReaderCompareTest, LibyamlReadsWhatYamlCppRead) {
  std::vector<fs::path> files;
  for (const char* dir : {"tests/fixtures/profiles", "fuzz/corpus/config_parse", "fuzz/corpus/structure_decode",
                          "fuzz/corpus/provider_content", "tools/profiles"}) {
    for (const auto& e : fs::recursive_directory_iterator(sourceRoot() / dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  ASSERT_GT(files.size(), 60u);
  size_t whole = 0, cuts = 0, sameText = 0, bothFail = 0;
  std::map<std::string, int> otherTexts, verdicts;
  for (const auto& f : files) {
    std::string text = readFile(f);
    auto a = ReadYAMLWithYamlCpp(text, {});
    auto b = ReadYAML(text);
    whole++;
    // Profiles keep their error texts; other inputs that neither reader takes (share links with
    // control bytes) may be refused in other words.
    bool profile = f.string().find("profiles") != std::string::npos || f.string().find("config_parse") != std::string::npos;
    if (profile || a || b) {
      EXPECT_EQ(show(a), show(b)) << f;
    }
    // Cut short: at each line end and in the middle of each line.
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] != '\n' && !(i > 0 && text[i - 1] == '\n' && i + 3 < text.size())) continue;
      size_t at = text[i] == '\n' ? i : i + 3;
      std::string cut = text.substr(0, at);
      auto ca = ReadYAMLWithYamlCpp(cut, {});
      auto cb = ReadYAML(cut);
      cuts++;
      // libyaml is the stricter: a key cut off before its ":" or a quote never closed is an
      // error, where yaml-cpp took the fragment as a key without value. The reverse never holds.
      EXPECT_TRUE(ca || !cb) << f << " cut at " << at << ": " << show(ca);
      if (bool(ca) != bool(cb)) {
        verdicts[(ca ? "yaml-cpp read, libyaml: " : "libyaml read, yaml-cpp: ") +
                 (ca ? cb.error().Message() : ca.error().Message())]++;
        continue;
      }
      if (ca) {
        EXPECT_EQ(show(ca), show(cb)) << f << " cut at " << at;
      } else {
        bothFail++;
        if (ca.error().Message() == cb.error().Message()) {
          sameText++;
        } else {
          otherTexts[ca.error().Message() + "  |  " + cb.error().Message()]++;
        }
      }
    }
  }
  std::printf("documents %zu, cuts %zu, cuts failing in both %zu, same error text %zu\n", whole, cuts, bothFail,
              sameText);
  for (const auto& [t, n] : otherTexts) std::printf("%4d  %s\n", n, t.c_str());
  for (const auto& [t, n] : verdicts) std::printf("%4d  %s\n", n, t.c_str());
}

}  // namespace
}  // namespace vantorel::structure
