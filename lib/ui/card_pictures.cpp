#include "ui/card_pictures.h"

#include <QHashFunctions>
#include <QRunnable>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <utility>

namespace vantorel::app::ui {

std::size_t CardLookHash::operator()(const CardLook& k) const noexcept {
  return qHashMulti(0, k.size.width(), k.size.height(), k.px.width(), k.px.height(), k.dpr, k.unit, k.name, k.flagId,
                    k.speedIcon, k.latency, k.latencyColor, k.selected);
}

struct CardPictures::Entry {
  enum class State { queued, painting, painted };
  // Set under the owner's mutex; painted is final, and the image is not touched after it, so a
  // frame reads a painted picture without the mutex.
  std::atomic<State> state{State::queued};
  Paint paint;  // dropped once used
  QImage image;
  Key key;
  qsizetype cost = 0;  // the picture's bytes, counted from the request on
};

// A worker: paints the queued pictures in turn until none is left. The UI thread wakes one when
// a burst of requests begins; a worker that sees more waiting wakes the next, so the system call
// of waking a thread is on the workers' time, not the frame's.
class CardPictures::Job final : public QRunnable {
 public:
  explicit Job(CardPictures* owner) : owner_(owner) {}

  void run() override {
    QMutexLocker lock(&owner_->mutex_);
    while (!owner_->queue_.empty()) {
      Ticket entry = std::move(owner_->queue_.front());
      owner_->queue_.pop_front();
      // A frame that needed it first paints it itself.
      if (entry->state.load(std::memory_order_relaxed) != Entry::State::queued) continue;
      entry->state.store(Entry::State::painting, std::memory_order_relaxed);
      Paint paint = std::move(entry->paint);
      const bool another = !owner_->queue_.empty() && owner_->workers_ < owner_->threads_;
      if (another) ++owner_->workers_;
      lock.unlock();
      if (another) owner_->pool_.start(new Job(owner_));
      QImage image = paint();
      lock.relock();
      entry->image = std::move(image);
      entry->state.store(Entry::State::painted, std::memory_order_release);
      owner_->painted_.wakeAll();
    }
    --owner_->workers_;
  }

 private:
  CardPictures* owner_;  // outlives the job: its destructor joins the workers
};

CardPictures::CardPictures(qsizetype budgetBytes, int threads) : budget_(budgetBytes), threads_(std::max(1, threads)) {
  pool_.setMaxThreadCount(threads_);
  // The workers stay for a flick's length, not for the life of the process.
  pool_.setExpiryTimeout(2000);
}

CardPictures::~CardPictures() {
  // Pictures not started stay with their tickets (a holder paints its own); running ones finish.
  {
    QMutexLocker lock(&mutex_);
    queue_.clear();
  }
  pool_.waitForDone();
}

std::shared_ptr<CardPictures> CardPictures::shared() {
  // Never destroyed: a card may be made or let go while the process exits.
  static QMutex& mutex = *new QMutex;
  static std::weak_ptr<CardPictures>& current = *new std::weak_ptr<CardPictures>;
  QMutexLocker lock(&mutex);
  std::shared_ptr<CardPictures> p = current.lock();
  if (!p) {
    // About sixty cards at scale 1 (a card is some 100 KB) and fifteen at scale 2, besides the
    // pictures the cards in view hold themselves.
    // Two workers paint a fast flick's five cards a frame with room to spare, and take fewer
    // cores from the UI thread than more would.
    const int threads = std::clamp(QThread::idealThreadCount() - 2, 1, 2);
    p = std::make_shared<CardPictures>(qsizetype{6} << 20, threads);
    current = p;
  }
  return p;
}

CardPictures::Ticket CardPictures::request(const CardLook& look, const std::function<Paint()>& make) {
  const Key key{look, CardLookHash()(look)};
  QMutexLocker lock(&mutex_);
  const auto hit = [&]() -> Ticket {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
  };
  if (Ticket t = hit()) return t;
  // What the paint needs is gathered without the lock: pictures drawn in it may be decoded first.
  lock.unlock();
  Paint paint = make();
  lock.relock();
  if (Ticket t = hit()) return t;
  auto entry = std::make_shared<Entry>();
  entry->paint = std::move(paint);
  entry->key = key;
  entry->cost = qsizetype{look.px.width()} * look.px.height() * 4;
  order_.push_front(entry);
  index_.emplace(key, order_.begin());
  bytes_ += entry->cost;
  evict();
  queue_.push_back(entry);
  const bool wake = workers_ == 0;
  if (wake) ++workers_;
  lock.unlock();
  if (wake) pool_.start(new Job(this));
  return entry;
}

void CardPictures::evict() {
  // The newest stays even when it alone is over the budget.
  while (bytes_ > budget_ && order_.size() > 1) {
    bytes_ -= order_.back()->cost;
    index_.erase(order_.back()->key);
    order_.pop_back();
  }
}

QImage CardPictures::picture(const Ticket& ticket) {
  if (!ticket) return {};
  if (ticket->state.load(std::memory_order_acquire) == Entry::State::painted) return ticket->image;
  QMutexLocker lock(&mutex_);
  if (ticket->state == Entry::State::queued) {
    // No worker has it yet: painting it here is sooner than waiting for one.
    ticket->state = Entry::State::painting;
    Paint paint = std::move(ticket->paint);
    lock.unlock();
    QImage image = paint();
    lock.relock();
    ticket->image = std::move(image);
    ticket->state.store(Entry::State::painted, std::memory_order_release);
    painted_.wakeAll();
    return ticket->image;
  }
  while (ticket->state != Entry::State::painted) painted_.wait(&mutex_);
  return ticket->image;
}

bool CardPictures::ready(const Ticket& ticket) {
  return ticket && ticket->state.load(std::memory_order_acquire) == Entry::State::painted;
}

qsizetype CardPictures::bytes() {
  QMutexLocker lock(&mutex_);
  return bytes_;
}

std::size_t CardPictures::count() {
  QMutexLocker lock(&mutex_);
  return order_.size();
}

}  // namespace vantorel::app::ui
