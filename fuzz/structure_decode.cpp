// YAML text -> generic tree -> option record -> JSON. Any input must end in a value or a clear
// error; the JSON written for a record or a tree must always read back.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/structure.h"

namespace {
namespace fuzzrec {

using vantorel::structure::Value;

enum class Mode : int32_t { Off = 0, On = 1 };
// Matches the two lowercase words exactly, so "On" or an empty text is an error, and on error m
// keeps the value it had.
vantorel::Result<void> UnmarshalText(Mode& m, std::string_view s) {
  if (s == "on") {
    m = Mode::On;
  } else if (s == "off") {
    m = Mode::Off;
  } else {
    return vantorel::Fail(vantorel::Error::New("invalid mode"));
  }
  return {};
}
// Writes one of the two words UnmarshalText accepts, so a mode written out can be read in again.
std::string MarshalText(const Mode& m) { return m == Mode::On ? "on" : "off"; }

struct Dial {
  bool tfo = false;
  std::string iface;
  int32_t mark = 0;
};
VANTOREL_RECORD(Dial, (tfo, R"(proxy:"tfo,omitempty" json:"tfo,omitempty")")(
                          iface, R"(proxy:"interface-name,omitempty" json:"interface-name,omitempty")")(
                          mark, R"(proxy:"routing-mark,omitempty" json:"routing-mark,omitempty")"))

struct Limits {
  uint64_t after = 0;
  float ratio = 0;
  // Holds only -128 to 127, so a number such as 300 in the input does not fit.
  int8_t small = 0;
};
VANTOREL_RECORD(Limits, (after, R"(proxy:"after,omitempty")")(ratio, R"(proxy:"ratio,omitempty")")(
                            small, R"(proxy:"small,omitempty")"))

struct Extra {
  std::string host;
};
VANTOREL_RECORD(Extra, (host, R"(proxy:"host,omitempty")"))

struct Entry : Dial {
  std::string name;
  uint16_t port = 0;
  double weight = 0;
  std::vector<std::string> alpn;
  // The optional keeps a list that was never set apart from one that was set but is empty.
  std::optional<std::vector<int64_t>> ids;
  std::vector<uint8_t> key;
  std::map<std::string, std::string> headers;
  std::map<int32_t, bool> flags;
  std::optional<Limits> limits;
  std::vector<Limits> steps;
  Extra extra;
  Mode mode = Mode::Off;
  Value raw;
  std::map<std::string, Value> rest;
};
VANTOREL_RECORD_DERIVED(
    Entry, (Dial),
    (name, R"(proxy:"name" json:"name")")(port, R"(proxy:"port,omitempty" json:"port")")(
        weight,
        R"(proxy:"weight,omitempty" json:"weight,omitempty")")(alpn, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(
        ids, R"(proxy:"ids,omitempty" json:"ids,omitempty")")(key, R"(proxy:"key,omitempty" json:"key,omitempty")")(
        headers,
        R"(proxy:"headers,omitempty" json:"headers,omitempty")")(flags,
                                                                 R"(proxy:"flags,omitempty" json:"flags,omitempty")")(
        limits,
        R"(proxy:"limits,omitempty" json:"limits,omitempty")")(steps,
                                                               R"(proxy:"steps,omitempty" json:"steps,omitempty")")(
        extra, R"(proxy:",squash" json:"extra")")(mode, R"(proxy:"mode,omitempty" json:"mode")")(
        raw, R"(proxy:"raw,omitempty" json:"raw,omitempty")")(rest, R"(proxy:",remain" json:"-")"))

int depth(const Value& v) {
  // Counts nested containers: in {a: [1, 2]} the numbers give 0, the list 1 and the map 2. An
  // empty list or map still counts as 1.
  int d = 0;
  if (auto l = v.If<Value::List>()) {
    for (const auto& item : *l) d = std::max(d, depth(item));
  } else if (auto m = v.If<vantorel::structure::ValueMap>()) {
    for (const auto& [k, item] : *m) d = std::max(d, depth(item));
  } else {
    return 0;
  }
  return d + 1;
}

// JSON we wrote must parse, unless it nests deeper than the reader allows.
void checkReadsBack(const std::string& json, const Value& source) {
  // The depth test comes first, so a source of depth 100 or more is never parsed back; 99 is the
  // deepest one checked.
  if (depth(source) < 100 && !vantorel::structure::FromJSON(json)) std::abort();
}

}  // namespace fuzzrec
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::structure;
  auto tree = FromYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tree) return 0;
  // A tree that ToJSON refuses is no failure here; only text it did write has to parse.
  if (auto json = ToJSON(*tree)) fuzzrec::checkReadsBack(*json, *tree);

  static const Decoder weak({.tagName = "proxy", .weaklyTyped = true, .keyRewriter = &UnderscoreToHyphen});
  static const Decoder strict({.tagName = "proxy", .weaklyTyped = false});
  for (const Decoder* d : {&weak, &strict}) {
    // A fresh record for each decoder, so nothing the weak pass set shows up in the strict one.
    fuzzrec::Entry e;
    (void)d->Decode(*tree, &e);  // errors are fine; the record must stay usable
    // Runs even after a failed Decode, on whatever fields were filled by then. The input tree
    // supplies the depth because raw can carry a nested part of it.
    if (auto json = MarshalJSON(e)) fuzzrec::checkReadsBack(*json, *tree);
  }
  return 0;
}
