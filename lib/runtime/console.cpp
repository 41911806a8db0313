#include "runtime/console.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

namespace vantorel::app {
namespace {
ConsoleCapture* capture = nullptr;
// The open batches of this thread and the text they hold.
thread_local int batchDepth = 0;
thread_local std::string batchText;

// Batches of the UI thread held back until its loop next waits (ConsoleBatch). A fixed block, so
// that a fatal signal's handler can write out what it holds as it stands.
constexpr std::size_t kHeldBytes = 64 * 1024;
struct Held {
  std::mutex lock;  // the held text and every write to the console
  char text[kHeldBytes];
  // Bytes of text in use; raised only once they are copied in (the signal handler reads it).
  std::atomic<std::size_t> size{0};
  QPointer<QAbstractEventDispatcher> hooked;  // the loop that writes it out (UI thread only)
};

Held& held() {
  static auto* h = new Held;  // never destroyed: written out at exit
  return *h;
}

// Writes what is held, then a and b, in one write. Called with the lock held.
void writeOut(std::string_view a, std::string_view b = {}) {
  Held& h = held();
  const std::size_t n = h.size.load(std::memory_order_relaxed);
  if (n > 0) std::fwrite(h.text, 1, n, stdout);
  if (!a.empty()) std::fwrite(a.data(), 1, a.size(), stdout);
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), stdout);
  std::fflush(stdout);
  h.size.store(0, std::memory_order_relaxed);
}

void writeHeld() {
  Held& h = held();
  std::lock_guard guard(h.lock);
  if (h.size.load(std::memory_order_relaxed) > 0) writeOut({});
}

// Signals that end the process without its exit handlers: the held text goes out first, then the
// signal takes its default action.
constexpr int kEndingSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void onEndingSignal(int sig) {
  Held& h = held();
  const std::size_t n = h.size.exchange(0);
  for (std::size_t at = 0; at < n;) {
    const ssize_t w = ::write(STDOUT_FILENO, h.text + at, n - at);
    if (w <= 0) break;
    at += static_cast<std::size_t>(w);
  }
  ::raise(sig);  // the handler was reset on entry (SA_RESETHAND): the default action follows
}

// Once: the held text is written at exit and before an ending signal takes its default action
// (signals someone else handles or ignores are left to them).
void installExitWriters() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(writeHeld);
    for (int sig : kEndingSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = onEndingSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

// The UI thread's loop, hooked to write out the held text when it is about to wait; null off
// that thread or before the application exists.
QAbstractEventDispatcher* uiLoop() {
  auto* app = QCoreApplication::instance();
  if (!app || app->thread() != QThread::currentThread()) return nullptr;
  auto* loop = QAbstractEventDispatcher::instance();
  if (!loop) return nullptr;
  Held& h = held();
  if (h.hooked != loop) {
    installExitWriters();
    QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock, writeHeld);
    QObject::connect(loop, &QObject::destroyed, writeHeld);
    h.hooked = loop;
  }
  return loop;
}
}  // namespace

void consolePrint(std::string_view line) {
  if (batchDepth > 0) {
    batchText.append(line);
    batchText.push_back('\n');
  } else {
    std::lock_guard guard(held().lock);
    writeOut(line, "\n");
  }
  if (capture) capture->lines_.emplace_back(line);
}

void consoleFlush() { writeHeld(); }

namespace {
std::string& lineText() {
  if (batchDepth > 0) return batchText;
  thread_local std::string own;
  own.clear();
  return own;
}
}  // namespace

ConsoleLine::ConsoleLine() : text_(lineText()), start_(text_.size()) {}

ConsoleLine::~ConsoleLine() {
  const std::string_view line = std::string_view(text_).substr(start_);
  if (&text_ != &batchText) {
    consolePrint(line);
    return;
  }
  if (capture) capture->lines_.emplace_back(line);
  text_.push_back('\n');
}

ConsoleBatch::ConsoleBatch() { ++batchDepth; }

ConsoleBatch::~ConsoleBatch() {
  if (--batchDepth > 0 || batchText.empty()) return;
  const bool hold = uiLoop() != nullptr;
  Held& h = held();
  std::lock_guard guard(h.lock);
  const std::size_t n = h.size.load(std::memory_order_relaxed);
  if (hold && batchText.size() <= kHeldBytes - n) {
    std::memcpy(h.text + n, batchText.data(), batchText.size());
    h.size.store(n + batchText.size(), std::memory_order_release);
  } else {
    writeOut(batchText);
  }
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
