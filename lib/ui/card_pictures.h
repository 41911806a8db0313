#pragma once
// The pictures of the proxy tab's node cards, painted ahead of need by a few worker threads and
// kept in a cache bounded by bytes, keyed by everything a picture depends on. A card asks for its
// picture as soon as its inputs are known (a grid makes its delegates a row or two before they
// come into view), and the frame that first shows it copies a finished picture instead of shaping
// and drawing the card's texts on the UI thread.
//
// A picture is never shown blank or stale: a key names one look, so a card whose inputs change
// asks for another key, and the frame that needs a picture not yet painted waits for the worker
// that already paints it, or paints it itself when no worker has started it.
#include <QImage>
#include <QMutex>
#include <QRgb>
#include <QSize>
#include <QString>
#include <QThreadPool>
#include <QWaitCondition>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

namespace vantorel::app::ui {

// What a card's picture shows, besides the flag and icon pictures, which follow from their names
// and the sizes here.
struct CardLook {
  QSizeF size;  // the card's size in logical pixels
  QSize px;     // the picture's size in device pixels
  double dpr = 1;
  double unit = 1;  // pixels per design unit
  QString name;
  QString flagId;
  QString speedIcon;
  int latency = 0;
  QRgb latencyColor = 0;
  bool selected = false;
  bool operator==(const CardLook&) const = default;
};

struct CardLookHash {
  std::size_t operator()(const CardLook& k) const noexcept;
};

class CardPictures {
 public:
  struct Entry;
  // A card's hold on its picture: the picture stays with the ticket when the cache lets it go.
  using Ticket = std::shared_ptr<Entry>;
  using Paint = std::function<QImage()>;

  // budgetBytes bounds the pictures the cache keeps (those cards hold besides); threads paint.
  CardPictures(qsizetype budgetBytes, int threads);
  // Drops the pictures not started and waits for those being painted.
  ~CardPictures();
  CardPictures(const CardPictures&) = delete;
  CardPictures& operator=(const CardPictures&) = delete;

  // The pictures every card of the process shares; made when the first card asks, and gone (its
  // workers joined) when the last card and scene graph node holding it are.
  static std::shared_ptr<CardPictures> shared();

  // The picture of look: the cached one, or a new one whose paint (what make gives, asked only
  // then) is queued on the workers. Never waits for a worker.
  Ticket request(const CardLook& look, const std::function<Paint()>& make);
  // The ticket's picture: at once when painted; waits for a worker that paints it; paints it on the
  // calling thread when no worker has started it.
  QImage picture(const Ticket& ticket);
  // Whether the ticket's picture is painted (no call to picture() would wait or paint).
  bool ready(const Ticket& ticket);

  // Bytes of the pictures the cache keeps, and their count.
  qsizetype bytes();
  std::size_t count();

 private:
  class Job;
  // A look with its hash, worked out once per request: the lookups, the insert and the eviction
  // of a card's request would otherwise each hash its texts again.
  struct Key {
    CardLook look;
    std::size_t hash;
    bool operator==(const Key& o) const { return hash == o.hash && look == o.look; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  void evict();  // mutex_ held

  const qsizetype budget_;
  const int threads_;
  QMutex mutex_;
  QWaitCondition painted_;
  // Most recently asked first.
  std::list<Ticket> order_;
  std::unordered_map<Key, std::list<Ticket>::iterator, KeyHash> index_;
  qsizetype bytes_ = 0;
  // Not started yet, oldest first; and the workers taking from it.
  std::deque<Ticket> queue_;
  int workers_ = 0;
  QThreadPool pool_;
};

}  // namespace vantorel::app::ui
