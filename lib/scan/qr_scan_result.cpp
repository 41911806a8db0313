/*
 * Decides what a detected code opens: the first text of a frame is checked for size, printed,
 * parsed as JSON and, if it fits, pushed as page properties. A parse error comes back through an
 * error code and ends as nullopt, like the other misfits. Both functions check the size, since
 * authorizePagePropertiesOf() can also be called alone.
 */
#include "scan/qr_scan_result.h"

#include <boost/json.hpp>

#include "model/values.h"
#include "runtime/console.h"

namespace vantorel::app::scan {

std::optional<QVariantMap> authorizePagePropertiesOf(std::string_view text) {
  if (text.empty() || text.size() > kMaxCodeText) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto* code = o.if_contains("deviceCode");
  const auto* name = o.if_contains("deviceName");
  // An absent member passes, but a present one must be a string: {"deviceName":"TV"} opens the
  // page with a null code, while "deviceName":null is refused.
  if ((code && !code->is_string()) || (name && !name->is_string())) return std::nullopt;
  QVariantMap props;
  props["deviceCode"] = code
                            ? QVariant(QString::fromUtf8(code->as_string().data(), qsizetype(code->as_string().size())))
                            : QVariant::fromValue(nullptr);
  return props;
}

void onQrCodeScanned(const std::vector<std::optional<std::string>>& codes,
                     const std::function<void(const QString&, const QVariantMap&)>& push) {
  if (codes.empty()) return;
  const std::optional<std::string>& text = codes.front();
  if (text && text->size() > kMaxCodeText) {
    // Not printed whole: a code this long is no login code.
    consolePrint("二维码扫描结果：(" + std::to_string(text->size()) + " bytes, not read)");
    return;
  }
  consolePrint("二维码扫描结果：" + text.value_or("null"));
  if (!text || text->empty()) return;
  const auto props = authorizePagePropertiesOf(*text);
  if (props) push(QString::fromLatin1(kAuthorizePageName), *props);
}

}  // namespace vantorel::app::scan
