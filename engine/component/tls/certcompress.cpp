#include "component/tls/certcompress.h"

#include <brotli/decode.h>
#include <zlib.h>

namespace vantorel::tls {

bool DecompressCertificate(uint16_t algorithm, std::span<const uint8_t> data, size_t length, Bytes& out,
                           std::string& why) {
  // One byte more than announced shows a stream that is longer than its announcement.
  out.assign(length + 1, 0);
  size_t got = 0;
  switch (algorithm) {
    case kCertCompressionBrotli: {
      size_t n = out.size();
      if (BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
        why = "corrupt brotli data";
        return false;
      }
      got = n;
      break;
    }
    case kCertCompressionZlib: {
      uLongf n = uLongf(out.size());
      if (uncompress(out.data(), &n, data.data(), uLong(data.size())) != Z_OK) {
        why = "corrupt zlib data";
        return false;
      }
      got = n;
      break;
    }
    default: why = "algorithm " + std::to_string(algorithm) + " is not supported"; return false;
  }
  if (got != length) {
    why = "length does not match";
    return false;
  }
  out.resize(length);
  return true;
}

}  // namespace vantorel::tls
