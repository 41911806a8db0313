// The node cards' pictures: painted by the workers or by the frame that needs them first, each
// the picture of its own look, the cache bounded by bytes, and the workers joined at the end.
#include <gtest/gtest.h>

#include <QColor>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/card_pictures.h"

namespace vantorel::app::ui {
namespace {

CardLook lookOf(int latency, QSize px = QSize(8, 4)) {
  CardLook k;
  k.size = QSizeF(px);
  k.px = px;
  k.name = QStringLiteral("香港 %1").arg(latency);
  k.latency = latency;
  return k;
}

// A picture that tells its look: filled with a colour made of the latency.
QImage fillOf(int latency, QSize px = QSize(8, 4)) {
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  img.fill(QColor::fromRgb(latency & 0xFF, (latency >> 8) & 0xFF, 7));
  return img;
}

// A gate a paint can wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, reached = false;
  void wait() {
    std::unique_lock l(m);
    reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void waitReached() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return reached; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

TEST(CardPictures, EveryTicketShowsItsOwnLookWhoeverPaintsIt) {
  CardPictures pictures(qsizetype{1} << 20, 3);
  std::atomic<int> made{0};
  std::vector<CardPictures::Ticket> tickets;
  // Asked for at once (painted here when no worker has started), or after the workers had time.
  for (int i = 0; i < 200; ++i) {
    tickets.push_back(pictures.request(lookOf(i), [&, i] {
      ++made;
      return [i] { return fillOf(i); };
    }));
    if (i % 3 == 0) {
      EXPECT_EQ(pictures.picture(tickets.back()), fillOf(i)) << i;
    }
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(pictures.picture(tickets[i]), fillOf(i)) << i;
  // The same look again is the same picture, not made a second time; another look is its own.
  const CardPictures::Ticket again = pictures.request(lookOf(5), [&] {
    ++made;
    return [] { return QImage(); };
  });
  EXPECT_EQ(again, tickets[5]);
  EXPECT_EQ(made.load(), 200);
  CardLook selected = lookOf(5);
  selected.selected = true;
  const CardPictures::Ticket other = pictures.request(selected, [] { return [] { return fillOf(999); }; });
  EXPECT_NE(other, tickets[5]);
  EXPECT_EQ(pictures.picture(other), fillOf(999));
}

TEST(CardPictures, TheCacheKeepsTheNewestWithinItsBytesAndTicketsKeepTheirPictures) {
  const QSize px(16, 16);  // 1 KiB a picture
  CardPictures pictures(3 * 1024, 1);
  std::vector<CardPictures::Ticket> tickets;
  for (int i = 0; i < 5; ++i)
    tickets.push_back(pictures.request(lookOf(i, px), [i, px] { return [i, px] { return fillOf(i, px); }; }));
  EXPECT_EQ(pictures.count(), 3u);
  EXPECT_EQ(pictures.bytes(), 3 * 1024);
  // Let go by the cache, the oldest still shows its picture to the card holding it.
  EXPECT_EQ(pictures.picture(tickets[0]), fillOf(0, px));
  // Asking for a look again makes it the newest: the next one pushes out another.
  bool remade = false;
  pictures.request(lookOf(2, px), [&] {
    remade = true;
    return [px] { return fillOf(2, px); };
  });
  EXPECT_FALSE(remade);
  pictures.request(lookOf(5, px), [px] { return [px] { return fillOf(5, px); }; });
  pictures.request(lookOf(3, px), [&] {
    remade = true;
    return [px] { return fillOf(3, px); };
  });
  EXPECT_TRUE(remade) << "the least recently asked (3) should have gone, not 2";
  EXPECT_EQ(pictures.count(), 3u);
}

TEST(CardPictures, AFrameWaitsForAStartedPaintAndPaintsAQueuedOneItselfAndTheEndJoinsTheWorker) {
  Gate gate, last;  // both outlive the pictures, whose end waits for the paint at the last gate
  std::atomic<bool> firstDone{false};
  const Qt::HANDLE test = QThread::currentThreadId();
  std::atomic<Qt::HANDLE> secondBy{nullptr};
  CardPictures::Ticket first, second;
  {
    CardPictures pictures(qsizetype{1} << 20, 1);
    first = pictures.request(lookOf(1), [&] {
      return [&] {
        gate.wait();
        firstDone = true;
        return fillOf(1);
      };
    });
    gate.waitReached();  // the one worker is in the first paint
    second = pictures.request(lookOf(2), [&] {
      return [&] {
        secondBy = QThread::currentThreadId();
        return fillOf(2);
      };
    });
    EXPECT_FALSE(pictures.ready(second));
    // The only worker is busy: the frame paints the second picture itself, without waiting.
    EXPECT_EQ(pictures.picture(second), fillOf(2));
    EXPECT_EQ(secondBy.load(), test);
    EXPECT_FALSE(pictures.ready(first));
    std::thread opener([&] {
      QThread::msleep(20);
      gate.release();
    });
    // The first is being painted: waited for, never painted twice.
    EXPECT_EQ(pictures.picture(first), fillOf(1));
    opener.join();

    // A paint still running when the pictures go is waited for.
    pictures.request(lookOf(3), [&] {
      return [&] {
        last.wait();
        QThread::msleep(20);
        firstDone = false;
        return fillOf(3);
      };
    });
    last.waitReached();
    last.release();
  }
  EXPECT_FALSE(firstDone.load()) << "the last paint had not finished when the pictures were gone";
}

}  // namespace
}  // namespace vantorel::app::ui
