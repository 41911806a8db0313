#pragma once
// Outside programs, run to their end: started directly with an argument list (never through a
// shell, so no argument is ever re-parsed), with the app's environment, waited for on the loop.
#include <QString>
#include <QStringList>
#include <string>

#include "runtime/async.h"

namespace vantorel::app::system {

struct RunResult {
  int exitCode = 0;    // a program killed by a signal counts as -1
  std::string output;  // its standard output; standard error is discarded
};

// Fails with AppError when the program cannot be started.
Task<RunResult> runProgram(QString program, QStringList args);

// As runProgram, and prints the command with its exit status on the console when that is not 0.
Task<RunResult> runProgramLogged(QString program, QStringList args);

// Standard output as lines: split at line feeds, a trailing carriage return dropped.
QStringList outputLines(const std::string& output);

}  // namespace vantorel::app::system
