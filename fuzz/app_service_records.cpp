// The service path's messages from the engine and the platform: JSON texts read as InvokeMessage,
// ProcessData, Fd and AndroidVpnOptions. Any input ends in a record or a thrown type or argument
// error, and what a record writes (when it can be written) reads back to an equal record.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/state_records.h"
#include "model/values.h"
#include "runtime/errors.h"

namespace {

using namespace vantorel::app;

template <class Record>
void roundTrip(const boost::json::value& v) {
  std::optional<Record> r;
  try {
    r = Record::fromJson(v);
  } catch (const TypeError&) {
    return;
  } catch (const ArgumentError&) {
    return;
  }
  std::string text;
  try {
    text = toJsonText(r->toJson());
  } catch (const ArgumentError&) {
    // A number beyond the range of a double reads as an infinity, which JSON cannot write: the
    // record is refused on the way out, with its error, and no caller writes a record it read.
    return;
  }
  if (!(Record::fromJson(parseJsonText(text)) == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::value v;
  try {
    v = parseJsonText(text);
  } catch (const FormatError&) {
    return 0;
  }
  roundTrip<InvokeMessage>(v);
  roundTrip<ProcessData>(v);
  roundTrip<Fd>(v);
  roundTrip<AndroidVpnOptions>(v);
  // The data of an invoke message is read as the record of its type.
  if (v.is_object())
    if (const auto* d = v.as_object().if_contains("data")) {
      roundTrip<ProcessData>(*d);
      roundTrip<Fd>(*d);
    }
  return 0;
}
