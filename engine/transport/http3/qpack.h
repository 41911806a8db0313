#pragma once
// Header sections: QPACK coding through libnghttp3's encoder and decoder with the dynamic table
// off (static table and literals only), the size limit, and the message rules of RFC 9114
// section 4.3 (pseudo-header fields) and 4.2 (lower-case names, no connection-specific fields).

#include <span>
#include <vector>

#include "common/error.h"
#include "transport/http3/http3.h"

namespace vantorel::http3 {

// A field section's size as RFC 9114 section 4.2.2 counts it: name + value + 32 per field.
size_t FieldSectionSize(std::span<const Header> fields);

// Encodes the fields as given (names must already be lower case). Fails beyond
// kMaxFieldSectionSize (or the peer's smaller limit).
Result<std::vector<uint8_t>> EncodeFieldSection(std::span<const Header> fields, size_t limit = kMaxFieldSectionSize);
// Decodes a HEADERS payload. QPACK_DECOMPRESSION_FAILED for malformed input or dynamic-table
// references; H3_EXCESSIVE_LOAD beyond kMaxFieldSectionSize.
Result<Headers> DecodeFieldSection(std::span<const uint8_t> block);

// The request's fields: pseudo-header fields first, then its headers with lower-cased names
// (connection-specific fields are left out). A request that cannot be sent fails.
Result<Headers> RequestFields(const Request& req);
// The response's fields: ":status" first.
Result<Headers> ResponseFields(int status, const Headers& h);

// Check decoded fields (H3_MESSAGE_ERROR when malformed) and split off the pseudo-header fields.
Result<Request> ParseRequestFields(Headers fields);
struct ResponseHead {
  int Status = 0;
  Headers Header;
};
Result<ResponseHead> ParseResponseFields(Headers fields);
// Trailers carry no pseudo-header fields.
Result<void> CheckTrailerFields(const Headers& fields);

}  // namespace vantorel::http3
