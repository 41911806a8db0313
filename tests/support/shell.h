#pragma once
// Running command lines for end-to-end tests, and reading what the engine logged.

#include <string>
#include <vector>

#include "common/log/log.h"

namespace vantorel::testing {

struct ShellRun {
  int status = -1;  // the exit status; -1 when the command did not end normally
  std::string out;
};

// Runs a shell command line and captures its standard output, with standard error when asked
// (else discarded).
ShellRun RunShell(const std::string& cmd, bool withStderr = false);

// Every log payload until a marker logged now has come through (20 s at most).
std::vector<std::string> DrainLog(const log::Subscription& sub);
// Log payloads until one containing `part` has come (10 s at most).
std::vector<std::string> DrainLogUntil(const log::Subscription& sub, const std::string& part);

// Log lines joined, one per line (for test failure messages).
std::string JoinLines(const std::vector<std::string>& lines);

// The routing log line of the last TCP connection to `dest` ("host:port"), or empty.
std::string RouteLine(const std::vector<std::string>& lines, const std::string& dest);

}  // namespace vantorel::testing
