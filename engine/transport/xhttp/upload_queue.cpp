/*
 * Puts upload packets back in order: Push files a payload in a map under its number, and Read
 * takes only the one numbered next_, so packets arriving as 2, 0, 1 come out as 0, 1, 2. Push
 * waits on popped_ for room and Read on pushed_ for data, both under one mutex. After Close, Read
 * still hands out what is in sequence before it reports EOF.
 */
#include "transport/xhttp/upload_queue.h"

#include <cstring>

#include "common/net/pipe.h"

namespace vantorel::xhttp {

const Error& ErrReaderExists() {
  static const Error* e = new Error(Error::New("uploadQueue.reader already exists"));
  return *e;
}
const Error& ErrQueueTooLarge() {
  static const Error* e = new Error(Error::New("packet queue is too large"));
  return *e;
}
const Error& ErrQueueBudget() {
  static const Error* e = new Error(Error::New("xhttp: too much upload data queued"));
  return *e;
}

UploadQueue::UploadQueue(uint64_t bound, std::shared_ptr<std::atomic<int64_t>> budget, int64_t budgetLimit)
    : bound_(bound), budget_(std::move(budget)), budgetLimit_(budgetLimit) {}

UploadQueue::~UploadQueue() {
  (void)Close();
  // Other queues share the budget, so bytes that were never read are given back here.
  std::lock_guard lk(mu_);
  release(static_cast<size_t>(held_));
}

void UploadQueue::release(size_t n) {
  if (!budget_ || n == 0) return;
  budget_->fetch_sub(static_cast<int64_t>(n));
  held_ -= static_cast<int64_t>(n);
}

Task<Result<void>> UploadQueue::Push(Packet p) {
  std::unique_lock lk(mu_);
  if (closed_) co_return Fail(net::ErrClosedPipe());
  if (reader_) co_return Fail(ErrReaderExists());
  if (p.Reader) {
    reader_ = std::move(p.Reader);
    pushed_.NotifyAll();
    co_return Result<void>{};
  }
  while (packets_.size() > bound_) {
    co_await popped_.Wait(lk);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (reader_) co_return Fail(ErrReaderExists());
  }
  // Numbers already read can never be read again: holding them would only fill the bound.
  if (p.Seq < next_) co_return Result<void>{};
  auto size = static_cast<int64_t>(p.Payload.size());
  if (auto old = packets_.find(p.Seq); old != packets_.end()) release(old->second.size());
  if (budget_) {
    // Adding before testing keeps two queues from both claiming the last room: with 90 of 100
    // used, 20 more gives 110 and is taken back.
    if (budget_->fetch_add(size) + size > budgetLimit_) {
      budget_->fetch_sub(size);
      co_return Fail(ErrQueueBudget());
    }
    held_ += size;
  }
  packets_[p.Seq] = std::move(p.Payload);
  pushed_.NotifyAll();
  co_return Result<void>{};
}

Task<Result<size_t>> UploadQueue::Read(std::span<std::byte> b) {
  std::unique_lock lk(mu_);
  while (currentAt_ >= current_.size()) {
    if (auto it = packets_.find(next_); it != packets_.end()) {
      current_ = std::move(it->second);
      currentAt_ = 0;
      release(current_.size());
      packets_.erase(it);
      next_++;
      popped_.NotifyAll();
      continue;
    }
    if (reader_) {
      auto r = reader_;
      // The body may block for long; without the unlock, Close could not get the mutex to close
      // the reader.
      lk.unlock();
      co_return co_await r->Read(b);
    }
    if (closed_) co_return Fail(net::ErrEOF());
    // Waiting here would never end: while the map is over its bound, the missing packet's own Push
    // waits for room that only Read can make.
    if (packets_.size() > bound_) co_return Fail(ErrQueueTooLarge());
    co_await pushed_.Wait(lk);
  }
  size_t n = std::min(b.size(), current_.size() - currentAt_);
  std::memcpy(b.data(), current_.data() + currentAt_, n);
  currentAt_ += n;
  if (currentAt_ >= current_.size()) {
    current_.clear();
    currentAt_ = 0;
  }
  co_return n;
}

Result<void> UploadQueue::Close() {
  ReadCloserPtr r;
  {
    std::lock_guard lk(mu_);
    r = reader_;
    closed_ = true;
    pushed_.NotifyAll();
    popped_.NotifyAll();
  }
  // The destructor calls Close again, so the reader's Close must bear a second call.
  if (r) return r->Close();
  return {};
}

}  // namespace vantorel::xhttp
