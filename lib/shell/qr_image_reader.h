#pragma once
// Reading a profile link from a picture with a QR code: the user picks a file, the first code
// (in reading order: top to bottom, then left to right) must hold a profile link.
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async.h"

namespace vantorel::app {
class Shell;
}

namespace vantorel::app::shell {

// The picker of one picture: its path, or none when the user cancelled.
class ImagePicker {
 public:
  virtual ~ImagePicker() = default;
  virtual Task<std::optional<QString>> pickImage() = 0;
};

// The QR codes of a picture file, in reading order; each a text or none (a code whose bytes are
// not text). Fails with AppError when the file is no picture, or with the media library's when it
// cannot be opened.
std::vector<std::optional<std::string>> decodeQrCodes(const QString& path);

class QrImageReader {
 public:
  explicit QrImageReader(ImagePicker& picker) : picker_(picker) {}
  // The link of the picked picture; none when nothing was picked. A picture without a code, a
  // first code that is not a profile link, or a file that is no picture fails with the text of
  // the message pleaseUploadValidQrcode.
  Task<std::optional<std::string>> readQrCodeFromImage();

 private:
  ImagePicker& picker_;
};

// The scan page's gallery button: the link read, else the error as a toast and none. backToHome
// runs when a link was read.
Task<std::optional<std::string>> scanQrImage(Shell& shell, QrImageReader& reader, std::function<void()> backToHome);

}  // namespace vantorel::app::shell
