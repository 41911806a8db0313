/*
 * Turns the encrypted image assets into plain bytes held in memory. preloadImages walks the name
 * table, and for each name loadAssetImage reads the asset and decryptAssetImage splits off the IV
 * and decrypts the rest. The results collect in one hash shared by the whole process, so drawing
 * code finds an image only after its preload step has finished.
 */
#include "crypto/asset_images.h"

#include <array>

#include "crypto/assets.h"
#include "crypto/build_settings.h"
#include "crypto/crypto.h"
#include "runtime/errors.h"

namespace vantorel::app::crypto {
namespace {

// The size must follow the list: too many names do not compile, while too few leave null pointers
// at the end that preloadImages would try to load.
constexpr std::array<const char*, 67> kNames = {
    "pc_bg.png",
    "pc_clear.png",
    "pc_vantorel.png",
    "pc_home_circle_ban_green.png",
    "pc_home_circle_duigou.png",
    "pc_home_circle_gray_nei.png",
    "pc_home_circle_gray_wai.png",
    "pc_home_circle_green_nei.png",
    "pc_home_circle_huojian.png",
    "pc_home_circle_quan_green.png",
    "pc_home_down_arrow.png",
    "pc_home_duigou.png",
    "pc_home_net.png",
    "pc_home_qiehuan.png",
    "pc_home_shangxing.png",
    "pc_home_vip_icon.png",
    "pc_home_vip_line_icon.png",
    "pc_home_xiaxing.png",
    "pc_login_back.png",
    "pc_login_qrcode.png",
    "pc_login_suo.png",
    "pc_login_touxiang.png",
    "pc_logo.png",
    "pc_logo_title.png",
    "pc_proxy_nocontent.png",
    "pc_proxy_selected.png",
    "pc_proxy_unselected.png",
    "pc_register_email_icon.png",
    "pc_register_pwd_icon.png",
    "pc_register_selected_icon.png",
    "pc_register_unselected_icon.png",
    "pc_register_verify_icon.png",
    "pc_register_yaoqing_icon.png",
    "pc_right_computer.png",
    "pc_right_qrcode.png",
    "pc_search.png",
    "pc_setting_about.png",
    "pc_setting_fuwu.png",
    "pc_setting_logo.png",
    "pc_setting_logo_bg.png",
    "pc_setting_logo_gray.png",
    "pc_setting_next.png",
    "pc_setting_protocal_close.png",
    "pc_setting_version.png",
    "pc_setting_website.png",
    "pc_setting_yinsi.png",
    "pc_tab_home.png",
    "pc_tab_home_selected.png",
    "pc_tab_proxy.png",
    "pc_tab_proxy_selected.png",
    "pc_tab_setting.png",
    "pc_tab_setting_selected.png",
    "pc_window_close.png",
    "pc_window_close_hover.png",
    "pc_window_min.png",
    "pc_window_min_hover.png",
    "pc_qr_refresh.png",
    "pc_scan_success.png",
    "pc_proxy_lighting_icon.png",
    "pc_proxy_refresh_icon.png",
    "pc_speed.png",
    "pc_speed2.png",
    "pc_speed3.png",
    "pc_toast0.png",
    "pc_toast1.png",
    "pc_toast2.png",
    "pc_setting_log.png",
};

}  // namespace

std::span<const char* const> assetImageNames() { return kNames; }

// Returns the shared hash itself, made on the first call, so a caller's change is seen by all
// others.
QHash<QString, QByteArray>& assetImageBytes() {
  static QHash<QString, QByteArray> images;
  return images;
}

QByteArray decryptAssetImage(const QByteArray& bytes) {
  const auto key = imageKey();
  // AES takes only keys of 16, 24 or 32 bytes.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw ArgumentError("密钥长度必须是 16, 24 或 32 个字符");
  // Needed before first(16) and sliced(16). A 48-byte file splits into a 16-byte IV and 32 bytes
  // of ciphertext; exactly 16 bytes pass here and fail in the decryption.
  if (bytes.size() < 16) throw ArgumentError("加密数据无效，长度不足");
  try {
    return aesCbcDecrypt(QByteArray(key.data(), static_cast<qsizetype>(key.size())), bytes.first(16), bytes.sliced(16));
  } catch (const ArgumentError&) {
    // Passed on as it is, ahead of the general handler that would build a new error from it.
    throw;
  } catch (const std::exception& e) {
    throw ArgumentError(e.what());
  }
}

Task<QByteArray> loadAssetImage(QString name) {
  // A failure of readAsset happens outside the decryption's error conversion and reaches the
  // caller unchanged.
  co_return decryptAssetImage(readAsset(QStringLiteral("images/pc/imgs/") + name));
}

Task<> preloadImages() {
  for (const char* name : kNames) {
    const QString n = QString::fromLatin1(name);
    QByteArray bytes = co_await loadAssetImage(n);
    // Reached only after a successful load: on a failure the earlier images stay in the hash and
    // the failed one is absent.
    assetImageBytes().insert(n, std::move(bytes));
  }
}

}  // namespace vantorel::app::crypto
