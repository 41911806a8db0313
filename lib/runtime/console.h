#pragma once
// The app's diagnostic prints: one line each on standard output, never into the log file.
#include <QString>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::app {

void consolePrint(std::string_view line);
void consolePrint(const QString& line);
inline void consolePrint(const char* line) { consolePrint(std::string_view(line)); }

// Writes out at once what batches hold back (see ConsoleBatch); for an exit that skips the
// process's exit handlers (_exit).
void consoleFlush();

// While one exists, the lines this thread prints go out together, in one write: a block of
// related lines (a request's log) costs one system call. On the UI thread that write waits until
// its loop is about to wait for events, so it is not made while a request is being answered and
// the next one sent; lines printed outside a batch, exit and the signals that end the process
// take the held text out first, and a batch that does not fit the held block (64 KiB) goes at
// once. Off the UI thread, or with no application, the batch is written when the outermost one
// ends.
class ConsoleBatch {
 public:
  ConsoleBatch();
  ~ConsoleBatch();
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;
};

// One line made in place: inside a ConsoleBatch straight into the batch's text, else in a buffer
// of the thread; printed (as consolePrint prints it) when it ends. For a block of many short
// lines (a request's log), which then cost no string each. Nothing else prints on the thread
// while one is open.
class ConsoleLine {
 public:
  ConsoleLine();
  ~ConsoleLine();
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;

  // The text to append the line to (without its newline); it may hold earlier lines before it.
  std::string& text() { return text_; }

 private:
  std::string& text_;
  std::size_t start_;
};

// While one exists, printed lines are also kept for a test to read (UI thread only).
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // How many lines contain text.
  int count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  void clear() { lines_.clear(); }

 private:
  friend void consolePrint(std::string_view line);
  friend class ConsoleLine;
  std::vector<std::string> lines_;
  ConsoleCapture* previous_;
};

}  // namespace vantorel::app
