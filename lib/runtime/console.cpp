/*
 * Writes a line and its newline to standard output in one flushed write or, inside a batch,
 * collects it per thread until that thread's outermost batch ends. A capture gets its copy at the
 * moment of printing, batch or not. Batches nest by a depth count, captures by a link to the one
 * before.
 */
#include "runtime/console.h"

#include <cstdio>

namespace vantorel::app {
namespace {
ConsoleCapture* capture = nullptr;
// The open batches of this thread and the text they hold.
thread_local int batchDepth = 0;
thread_local std::string batchText;

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

void consolePrint(std::string_view line) {
  if (batchDepth > 0) {
    batchText.append(line);
    batchText.push_back('\n');
  } else {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    writeOut(text);
  }
  if (capture) capture->lines_.emplace_back(line);
}

ConsoleBatch::ConsoleBatch() { ++batchDepth; }

ConsoleBatch::~ConsoleBatch() {
  if (--batchDepth > 0 || batchText.empty()) return;
  writeOut(batchText);
  batchText.clear();
}

void consolePrint(const QString& line) {
  const QByteArray utf8 = line.toUtf8();
  consolePrint(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

ConsoleCapture::ConsoleCapture() : previous_(capture) { capture = this; }
// Puts the earlier capture back, so nested captures must end in the reverse order of their making.
ConsoleCapture::~ConsoleCapture() { capture = previous_; }

int ConsoleCapture::count(std::string_view text) const {
  int n = 0;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace vantorel::app
