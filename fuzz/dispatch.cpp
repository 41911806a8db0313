// The entry point of an executable that holds several fuzz targets (fuzz/CMakeLists.txt links a
// group's targets into one file, their entry points renamed): the name it is started under,
// fuzz_NAME (a link to it), picks the target. One link per group instead of one per target: each
// executable holds the whole engine, and linking it a hundred times over was most of the fuzz
// tree's size and link time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// fuzz_targets.inc (written by fuzz/CMakeLists.txt for the group) is one VANTOREL_FUZZ_TARGET(NAME)
// line per target. A target's LLVMFuzzerInitialize and __lsan_default_suppressions, if it has
// them, are renamed like its entry point, so they apply to that target only.
#define VANTOREL_FUZZ_TARGET(name)                                               \
  extern "C" int vantorel_fuzz_##name(const uint8_t*, size_t);                   \
  extern "C" __attribute__((weak)) int vantorel_fuzz_init_##name(int*, char***); \
  extern "C" __attribute__((weak)) const char* vantorel_fuzz_lsan_##name();
#include "fuzz_targets.inc"
#undef VANTOREL_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*entry)(const uint8_t*, size_t);
  int (*init)(int*, char***);
  const char* (*suppressions)();
};

#define VANTOREL_FUZZ_TARGET(name) \
  {#name, &vantorel_fuzz_##name, &vantorel_fuzz_init_##name, &vantorel_fuzz_lsan_##name},
const Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef VANTOREL_FUZZ_TARGET

const Target* chosen = nullptr;

}  // namespace

// libFuzzer calls this once, before any input (and before it reads a crash file to reproduce).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view self = *argc > 0 ? (*argv)[0] : "";
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  std::string_view name = self;
  if (name.starts_with("fuzz_")) name.remove_prefix(5);
  for (const Target& t : kTargets) {
    if (t.name == name) {
      chosen = &t;
      return t.init ? t.init(argc, argv) : 0;
    }
  }
  std::fprintf(stderr, "%.*s holds these fuzz targets; start one as fuzz_NAME (a link to this file):\n",
               static_cast<int>(self.size()), self.data());
  for (const Target& t : kTargets)
    std::fprintf(stderr, "  fuzz_%.*s\n", static_cast<int>(t.name.size()), t.name.data());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return chosen->entry(data, size); }

// LeakSanitizer reads this when it first checks for leaks, after LLVMFuzzerInitialize.
extern "C" const char* __lsan_default_suppressions() {
  return chosen && chosen->suppressions ? chosen->suppressions() : "";
}
