#pragma once
// What a scanned code does: the login code another device shows (a JSON object with "deviceCode"
// and "deviceName") opens the authorize-login page for that device; any other code opens nothing.
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::app::scan {

inline constexpr const char* kAuthorizePageName = "AuthorizeLoginPage";
// Longer code texts are not read (a QR code holds under 3 KB; a login code far less).
inline constexpr std::size_t kMaxCodeText = 4096;

// The authorize-login page's properties for a code: {"deviceCode": text or null}; none when the
// code is no login code (not JSON, not an object, a device code or name that is not text, too
// long, empty).
std::optional<QVariantMap> authorizePagePropertiesOf(std::string_view text);

// The scan page's detection handler: prints "二维码扫描结果：" and the first code's text, and pushes
// the authorize-login page through push (page name, properties) for a login code.
void onQrCodeScanned(const std::vector<std::optional<std::string>>& codes,
                     const std::function<void(const QString&, const QVariantMap&)>& push);

}  // namespace vantorel::app::scan
