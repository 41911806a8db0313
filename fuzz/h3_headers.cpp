// QPACK header blocks from a peer: decoded with the dynamic table off, then checked as a request
// and as a response. A section that decodes and passes must survive our encoder unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/http3/qpack.h"

using namespace vantorel;
using namespace vantorel::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fields = DecodeFieldSection(std::span(data, size));
  if (!fields) return 0;
  if (FieldSectionSize(*fields) > kMaxFieldSectionSize) std::abort();
  (void)ParseRequestFields(*fields);
  (void)ParseResponseFields(*fields);
  (void)CheckTrailerFields(*fields);
  auto again = EncodeFieldSection(*fields);
  if (!again) std::abort();
  auto back = DecodeFieldSection(*again);
  if (!back || back->size() != fields->size()) std::abort();
  for (size_t i = 0; i < back->size(); ++i)
    if ((*back)[i].Name != (*fields)[i].Name || (*back)[i].Value != (*fields)[i].Value) std::abort();
  return 0;
}
