// The relay-address document: any text must pass the Base64 and JSON layers or fail with a
// FormatError, any decrypted bytes must read as a payload object or fail the same way, and the
// base check must answer for any text; nothing may crash or throw anything else.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <QByteArray>
#include <boost/json.hpp>

#include "account/relay.h"
#include "runtime/errors.h"

using namespace vantorel::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    auto e = account::parseRelayEnvelope(in);
    if (e.iv.size() != 16) std::abort();
  } catch (const FormatError&) {
  }
  try {
    auto payload = account::parseRelayPlaintext(QByteArray(in.data(), static_cast<qsizetype>(in.size())));
    if (auto bases = account::relayBasesOf(payload)) {
      (void)account::relayBaseRefusal(bases->primary, {"example.org"});
      (void)account::relayBaseRefusal(bases->secondary, {});
    }
  } catch (const FormatError&) {
  }
  (void)account::relayBaseRefusal(in, {"example.org", ".test"});
  const std::string n = account::normalisedBase(in);
  if (!n.empty() && n.back() == '/') std::abort();
  return 0;
}
