#pragma once
// The upload half of a server-side XHTTP session: packet-up requests push numbered packets, the
// connection handed out for the download request reads them back in order. A stream-up upload
// installs its request body as a stream reader instead.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/waiters.h"
#include "transport/xhttp/conn.h"

namespace vantorel::xhttp {

struct Packet {
  uint64_t Seq = 0;
  std::string Payload;
  ReadCloserPtr Reader;  // a stream-up upload's body; null for a packet
};

// "uploadQueue.reader already exists"
const Error& ErrReaderExists();
// "packet queue is too large": the peer left a gap larger than the bound.
const Error& ErrQueueTooLarge();
// "xhttp: too much upload data queued": the handler's byte budget is spent.
const Error& ErrQueueBudget();

class UploadQueue final : public ReadCloser {
 public:
  // bound: packets held beyond the one awaited (up to bound + 1 wait). budget: bytes queued by
  // every queue of one handler together (null: unbounded).
  UploadQueue(uint64_t bound, std::shared_ptr<std::atomic<int64_t>> budget = nullptr, int64_t budgetLimit = 0);
  ~UploadQueue() override;

  // Stores a packet (waiting while the queue is over its bound) or installs a stream reader.
  // A packet numbered below the next one to read is dropped (it could never be read).
  // Errors: net::ErrClosedPipe when closed, ErrReaderExists, ErrQueueBudget.
  Task<Result<void>> Push(Packet p);
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Result<void> Close() override;

 private:
  void release(size_t n);

  std::mutex mu_;
  net::Waiters pushed_, popped_;
  std::map<uint64_t, std::string> packets_;
  uint64_t next_ = 0;
  std::string current_;
  size_t currentAt_ = 0;
  bool closed_ = false;
  uint64_t bound_;
  ReadCloserPtr reader_;
  std::shared_ptr<std::atomic<int64_t>> budget_;
  int64_t budgetLimit_;
  int64_t held_ = 0;  // bytes of this queue counted in the budget
};
using UploadQueuePtr = std::shared_ptr<UploadQueue>;

}  // namespace vantorel::xhttp
