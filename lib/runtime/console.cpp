#include "runtime/console.h"

#include <cstdio>

namespace vantorel::app {
namespace {
ConsoleCapture* capture = nullptr;
}

void consolePrint(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (capture) capture->lines_.emplace_back(line);
}

void consolePrint(const QString& line) {
  const QByteArray utf8 = line.toUtf8();
  consolePrint(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

ConsoleCapture::ConsoleCapture() : previous_(capture) { capture = this; }
ConsoleCapture::~ConsoleCapture() { capture = previous_; }

int ConsoleCapture::count(std::string_view text) const {
  int n = 0;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace vantorel::app
