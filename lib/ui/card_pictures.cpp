#include "ui/card_pictures.h"

#include <QHashFunctions>
#include <QRunnable>
#include <QThread>

#include <algorithm>
#include <utility>

namespace vantorel::app::ui {

std::size_t CardLookHash::operator()(const CardLook& k) const noexcept {
  return qHashMulti(0, k.size.width(), k.size.height(), k.px.width(), k.px.height(), k.dpr, k.unit, k.name, k.flagId,
                    k.speedIcon, k.latency, k.latencyColor, k.selected);
}

struct CardPictures::Entry {
  enum class State { queued, painting, painted };
  State state = State::queued;
  Paint paint;  // dropped once used
  QImage image;
  CardLook look;
  qsizetype cost = 0;  // the picture's bytes, counted from the request on
};

class CardPictures::Job final : public QRunnable {
 public:
  Job(CardPictures* owner, Ticket entry) : owner_(owner), entry_(std::move(entry)) {}

  void run() override {
    Paint paint;
    {
      QMutexLocker lock(&owner_->mutex_);
      // A frame that needed it first paints it itself.
      if (entry_->state != Entry::State::queued) return;
      entry_->state = Entry::State::painting;
      paint = std::move(entry_->paint);
    }
    QImage image = paint();
    QMutexLocker lock(&owner_->mutex_);
    entry_->image = std::move(image);
    entry_->state = Entry::State::painted;
    owner_->painted_.wakeAll();
  }

 private:
  CardPictures* owner_;  // outlives the job: its destructor joins the workers
  Ticket entry_;
};

CardPictures::CardPictures(qsizetype budgetBytes, int threads) : budget_(budgetBytes) {
  pool_.setMaxThreadCount(std::max(1, threads));
  // The workers stay for a flick's length, not for the life of the process.
  pool_.setExpiryTimeout(2000);
}

CardPictures::~CardPictures() {
  // Pictures not started stay with their tickets (a holder paints its own); running ones finish.
  pool_.clear();
  pool_.waitForDone();
}

std::shared_ptr<CardPictures> CardPictures::shared() {
  static QMutex mutex;
  static std::weak_ptr<CardPictures> current;
  QMutexLocker lock(&mutex);
  std::shared_ptr<CardPictures> p = current.lock();
  if (!p) {
    // About sixty cards at scale 1 (a card is some 100 KB), a screenful and a half at scale 2;
    // the UI thread and the render thread keep a core of their own.
    const int threads = std::clamp(QThread::idealThreadCount() - 2, 1, 4);
    p = std::make_shared<CardPictures>(qsizetype{6} << 20, threads);
    current = p;
  }
  return p;
}

CardPictures::Ticket CardPictures::request(const CardLook& look, const std::function<Paint()>& make) {
  QMutexLocker lock(&mutex_);
  const auto hit = [&]() -> Ticket {
    auto it = index_.find(look);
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
  entry->look = look;
  entry->cost = qsizetype{look.px.width()} * look.px.height() * 4;
  order_.push_front(entry);
  index_.emplace(look, order_.begin());
  bytes_ += entry->cost;
  evict();
  pool_.start(new Job(this, entry));
  return entry;
}

void CardPictures::evict() {
  // The newest stays even when it alone is over the budget.
  while (bytes_ > budget_ && order_.size() > 1) {
    bytes_ -= order_.back()->cost;
    index_.erase(order_.back()->look);
    order_.pop_back();
  }
}

QImage CardPictures::picture(const Ticket& ticket) {
  if (!ticket) return {};
  QMutexLocker lock(&mutex_);
  if (ticket->state == Entry::State::queued) {
    // No worker has it yet: painting it here is sooner than waiting for one.
    ticket->state = Entry::State::painting;
    Paint paint = std::move(ticket->paint);
    lock.unlock();
    QImage image = paint();
    lock.relock();
    ticket->image = std::move(image);
    ticket->state = Entry::State::painted;
    painted_.wakeAll();
    return ticket->image;
  }
  while (ticket->state != Entry::State::painted) painted_.wait(&mutex_);
  return ticket->image;
}

bool CardPictures::ready(const Ticket& ticket) {
  QMutexLocker lock(&mutex_);
  return ticket && ticket->state == Entry::State::painted;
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
