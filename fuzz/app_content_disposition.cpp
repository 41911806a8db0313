// A content-disposition header from any server: a file name, none, or FormatError, nothing else.
// Valid UTF-8 percent-encoded as "filename*" reads back unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QStringDecoder>

#include "net/subscription_headers.h"
#include "runtime/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::app;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    (void)net::filenameFromContentDisposition(in);
  } catch (const FormatError&) {
  }

  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = utf8(QByteArrayView(in.data(), static_cast<qsizetype>(in.size())));
  if (utf8.hasError()) return 0;
  (void)decoded;
  std::string header = "attachment; filename*=UTF-8''";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : in) {
    header += '%';
    header += hex[c >> 4];
    header += hex[c & 15];
  }
  auto name = net::filenameFromContentDisposition(header);
  if (!name || *name != in) __builtin_trap();
  return 0;
}
