#include "system/run_program.h"

#include <QCoreApplication>
#include <QProcess>
#include <memory>

#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::system {

Task<RunResult> runProgram(QString program, QStringList args) {
  // Deleted later: the process's signals resume this coroutine, which must not delete their sender.
  // Owned by the application as well, so that a program still running when the app ends goes with it.
  std::unique_ptr<QProcess, void (*)(QProcess*)> process(new QProcess(QCoreApplication::instance()),
                                                         [](QProcess* p) { p->deleteLater(); });
  process->setProgram(program);
  process->setArguments(args);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  Completer<RunResult> done;
  QProcess* p = process.get();
  QObject::connect(p, &QProcess::finished, p, [p, done](int code, QProcess::ExitStatus status) mutable {
    done.complete({status == QProcess::NormalExit ? code : -1, p->readAllStandardOutput().toStdString()});
  });
  QObject::connect(p, &QProcess::errorOccurred, p, [p, done](QProcess::ProcessError e) mutable {
    // Only a failed start ends without a finished signal; the other errors come with one.
    if (e == QProcess::FailedToStart) {
      done.fail(std::make_exception_ptr(
          AppError("cannot start " + p->program().toStdString() + ": " + p->errorString().toStdString())));
    }
  });
  // A wait still open when the event loop ends would never be resumed (its task would stay
  // suspended for good): it ends with an error instead.
  if (auto* app = QCoreApplication::instance()) {
    QObject::connect(app, &QCoreApplication::aboutToQuit, p, [p, done]() mutable {
      done.fail(
          std::make_exception_ptr(AppError(p->program().toStdString() + ": not waited for, the app is quitting")));
    });
  }
  p->start(QIODevice::ReadOnly);
  co_return co_await done;
}

Task<RunResult> runProgramLogged(QString program, QStringList args) {
  auto r = co_await runProgram(program, args);
  if (r.exitCode != 0) {
    consolePrint(QStringLiteral("%1 %2 exited with status %3").arg(program, args.join(' ')).arg(r.exitCode));
  }
  co_return r;
}

QStringList outputLines(const std::string& output) {
  QStringList lines = QString::fromStdString(output).split('\n');
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  for (auto& l : lines) {
    if (l.endsWith('\r')) l.chop(1);
  }
  return lines;
}

}  // namespace vantorel::app::system
