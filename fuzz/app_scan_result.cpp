// Scanned QR code texts into the scan page's result handler: any text ends in the authorize-login
// page's properties (a device code that is text or null) or in nothing; never longer than the
// read limit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scan/qr_scan_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The handler prints a console line per code; libFuzzer reports on standard error.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace vantorel::app::scan;
  const auto props = authorizePagePropertiesOf(text);
  if (props) {
    if (size > kMaxCodeText || props->size() != 1) std::abort();
    const QVariant code = props->value("deviceCode");
    if (!code.isNull() && code.typeId() != QMetaType::QString) std::abort();
  }
  int pushes = 0;
  onQrCodeScanned({text}, [&](const QString& name, const QVariantMap&) {
    if (name != kAuthorizePageName) std::abort();
    ++pushes;
  });
  if (pushes != (props ? 1 : 0)) std::abort();
  return 0;
}
