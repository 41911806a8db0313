#include "account/secure_store.h"

#include <qt6keychain/keychain.h>

#include "runtime/errors.h"

#include <qcoro/qcorosignal.h>
#include <memory>

namespace vantorel::app::account {
namespace {

// The job is deleted later: the coroutine resumes inside the job's own finished signal.
struct LaterDeleter {
  void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};
template <class J>
using JobPtr = std::unique_ptr<J, LaterDeleter>;

template <class J>
JobPtr<J> makeJob(const std::string& service, const std::string& key) {
  JobPtr<J> job(new J(QString::fromStdString(service)));
  job->setAutoDelete(false);
  job->setInsecureFallback(false);  // never a plain-text file instead of the keyring
  job->setKey(QString::fromStdString(key));
  return job;
}

// Runs job to its end: false when the key holds nothing; any other error is an AppError.
Task<bool> runJob(QKeychain::Job* job, const std::string& what) {
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
  if (job->error() == QKeychain::EntryNotFound) co_return false;
  if (job->error() != QKeychain::NoError) {
    throw AppError("secure store: " + what + " failed: " + job->errorString().toStdString());
  }
  co_return true;
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(std::string service) : service_(std::move(service)) {}

Task<std::optional<std::string>> KeychainSecureStore::read(std::string key) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
  const std::string what = "reading " + key;
  const bool found = co_await runJob(job.get(), what);
  if (!found) co_return std::nullopt;
  co_return job->textData().toStdString();
}

Task<> KeychainSecureStore::write(std::string key, std::string value) {
  auto job = makeJob<QKeychain::WritePasswordJob>(service_, key);
  job->setTextData(QString::fromStdString(value));
  const std::string what = "writing " + key;
  co_await runJob(job.get(), what);
}

Task<> KeychainSecureStore::remove(std::string key) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(service_, key);
  const std::string what = "removing " + key;
  co_await runJob(job.get(), what);
}

Task<std::optional<std::string>> MemorySecureStore::read(std::string key) {
  auto it = values_.find(key);
  if (it == values_.end()) co_return std::nullopt;
  std::optional<std::string> copy = it->second;  // co_return of an lvalue may move from it
  co_return copy;
}

Task<> MemorySecureStore::write(std::string key, std::string value) {
  values_[key] = std::move(value);
  co_return;
}

Task<> MemorySecureStore::remove(std::string key) {
  values_.erase(key);
  co_return;
}

}  // namespace vantorel::app::account
