#pragma once
// The core's byte stream cut into lines: UTF-8 decoded across read boundaries (a malformed or
// truncated sequence becomes U+FFFD), split at a line feed, carriage return plus line feed, or a
// lone carriage return. Lines come out as valid UTF-8 without their break.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::app::core {

class LineSplitter {
 public:
  // Takes the next bytes of the stream; returns the lines they complete.
  std::vector<std::string> feed(std::string_view bytes);
  // The stream ended: the last line when it had no break.
  std::optional<std::string> finish();

 private:
  void emitChar(char c, std::vector<std::string>& out);
  void emitReplacement();

  std::string line_;
  std::string seq_;  // the bytes of a multi-byte sequence still incomplete
  int need_ = 0;     // continuation bytes the sequence still lacks
  unsigned char lower_ = 0x80, upper_ = 0xBF;
  bool afterCR_ = false;
};

}  // namespace vantorel::app::core
