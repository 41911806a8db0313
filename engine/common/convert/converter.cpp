/*
 * The one conversion here returns the same format error whatever text it gets.
 */
#include "common/convert/converter.h"

namespace vantorel::convert {

Result<std::vector<structure::Value>> ConvertsV2Ray(std::string_view) {
  static const Error e = Error::New("convert v2ray subscribe error: format invalid");
  return Fail(e);
}

}  // namespace vantorel::convert
