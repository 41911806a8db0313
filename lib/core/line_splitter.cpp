#include "core/line_splitter.h"

#include <utility>

namespace vantorel::app::core {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

void LineSplitter::emitReplacement() {
  line_ += kReplacement;
  afterCR_ = false;
}

void LineSplitter::emitChar(char c, std::vector<std::string>& out) {
  if (c == '\n') {
    // The second half of a CR LF: the line went out at the CR.
    if (!afterCR_) out.push_back(std::exchange(line_, {}));
    afterCR_ = false;
  } else if (c == '\r') {
    out.push_back(std::exchange(line_, {}));
    afterCR_ = true;
  } else {
    line_ += c;
    afterCR_ = false;
  }
}

// The decoder follows the UTF-8 decoding of the WHATWG encoding standard: each maximal invalid
// subpart becomes one U+FFFD, and the byte that broke a sequence is read again on its own.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (need_ == 0) {
      // A run of ASCII without a break goes into the line at once.
      size_t end = i;
      while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) <= 0x7F && bytes[end] != '\n' &&
             bytes[end] != '\r')
        ++end;
      if (end > i) {
        line_.append(bytes.data() + i, end - i);
        afterCR_ = false;
        i = end;
        continue;
      }
      ++i;
      if (b <= 0x7F) {
        emitChar(static_cast<char>(b), out);
        continue;
      }
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;  // no surrogates
        need_ = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;  // nothing above U+10FFFF
        need_ = 3;
      } else {
        emitReplacement();
        continue;
      }
      seq_.assign(1, static_cast<char>(b));
      continue;
    }
    if (b < lower_ || b > upper_) {
      need_ = 0;
      lower_ = 0x80, upper_ = 0xBF;
      seq_.clear();
      emitReplacement();
      continue;  // b starts afresh
    }
    ++i;
    lower_ = 0x80, upper_ = 0xBF;
    seq_ += static_cast<char>(b);
    if (--need_ == 0) {
      line_ += seq_;
      seq_.clear();
      afterCR_ = false;
    }
  }
  return out;
}

std::optional<std::string> LineSplitter::finish() {
  if (need_ != 0) {
    need_ = 0;
    lower_ = 0x80, upper_ = 0xBF;
    seq_.clear();
    emitReplacement();
  }
  afterCR_ = false;
  if (line_.empty()) return std::nullopt;
  return std::exchange(line_, {});
}

}  // namespace vantorel::app::core
