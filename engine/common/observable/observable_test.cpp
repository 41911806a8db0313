/*
 * Checks how published items reach the subscribers' queues, and how those queues fill, close and
 * wake their readers. Plain tests read with TryReceive or ReceiveFor; the others run a coroutine
 * reader on an io_context. There, run() returns only once the reader has finished, so a missed
 * wake or close would show up as a hang.
 */
#include "common/observable/observable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/asio.h"

namespace vantorel::observable {
namespace {

using namespace std::chrono_literals;

TEST(ObservableTest, SubscribersGetLaterItemsInOrder) {
  Observable<int> o;
  o.Publish(0);  // nobody subscribed: lost
  auto a = *o.Subscribe();
  o.Publish(1);
  auto b = *o.Subscribe();
  // a joined before item 1 and b after it, so a holds 1 to 5 and b holds 2 to 5.
  for (int i = 2; i <= 5; ++i) o.Publish(i);
  for (int want = 1; want <= 5; ++want) EXPECT_EQ(a->TryReceive(), want);
  for (int want = 2; want <= 5; ++want) EXPECT_EQ(b->TryReceive(), want);
  EXPECT_EQ(a->TryReceive(), std::nullopt);

  o.UnSubscribe(a);
  o.Publish(6);
  EXPECT_TRUE(a->Closed());
  EXPECT_EQ(a->TryReceive(), std::nullopt);
  EXPECT_EQ(b->TryReceive(), 6);
  o.UnSubscribe(a);  // second time: nothing happens
  o.UnSubscribe(nullptr);
}

TEST(ObservableTest, FullSubscriberDropsAndNeverBlocks) {
  Observable<int> o;
  auto stuck = *o.Subscribe();
  auto reader = *o.Subscribe();
  // 250 items for a queue of 200: stuck keeps 0 to 199 and counts 50 drops, while reader is
  // emptied after each publish and loses none.
  const int n = static_cast<int>(kSubscriberBuffer) + 50;
  for (int i = 0; i < n; ++i) {
    o.Publish(i);
    EXPECT_EQ(reader->TryReceive(), i);  // the other subscriber keeps getting every item
  }
  EXPECT_EQ(stuck->Len(), kSubscriberBuffer);
  EXPECT_EQ(stuck->Dropped(), 50u);
  EXPECT_EQ(reader->Dropped(), 0u);
  // The oldest items were kept, in order; unsubscribing a full queue returns at once.
  o.UnSubscribe(stuck);
  // UnSubscribe closes the queue but does not clear it, so the 200 items can still be read.
  for (int i = 0; i < static_cast<int>(kSubscriberBuffer); ++i) EXPECT_EQ(stuck->TryReceive(), i);
  EXPECT_EQ(stuck->TryReceive(), std::nullopt);
}

TEST(ObservableTest, CloseEndsSubscriptions) {
  Observable<std::string> o;
  auto sub = *o.Subscribe();
  o.Publish("last");
  o.Close();
  EXPECT_EQ(sub->ReceiveFor(5s), "last");  // buffered items first, then the end
  EXPECT_EQ(sub->ReceiveFor(5s), std::nullopt);
  auto again = o.Subscribe();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "observable is closed");
  EXPECT_TRUE(again.error().Is(ErrObservableClosed()));
  o.UnSubscribe(sub);  // still returns normally
}

TEST(ObservableTest, SourceChannelFeedsAndItsCloseEndsTheObservable) {
  asio::io_context io;
  auto source = std::make_shared<Channel<int>>(io.get_executor(), 0);
  auto o = Observable<int>::NewObservable(io.get_executor(), source);
  // Subscribed before io runs, so the feeding task cannot have published anything yet.
  auto sub = *o->Subscribe();
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        for (int i = 0; i < 3; ++i) co_await source->Send(i);
        source->Close();
      },
      asio::detached);
  auto fut = asio::co_spawn(
      io,
      [&]() -> Task<> {
        while (auto v = co_await sub->Receive()) got.push_back(*v);
      },
      asio::use_future);
  // The end travels down the chain: the source closes, the feeding task closes o, o closes sub,
  // and Receive then gives none.
  io.run();
  fut.get();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(o->Subscribe().has_value());
}

TEST(ObservableTest, CoroutineReaderWakesForItemsFromOtherThreads) {
  Observable<int> o;
  auto sub = *o.Subscribe();
  asio::io_context io;
  std::vector<int> got;
  auto fut = asio::co_spawn(
      io,
      [&]() -> Task<> {
        while (auto v = co_await sub->Receive()) got.push_back(*v);
      },
      asio::use_future);
  // With a single producer the queue can only shrink between the length check and Publish, so no
  // item is dropped. UnSubscribe then closes the queue, which ends the reader once it has drained
  // it.
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      while (sub->Len() >= kSubscriberBuffer) std::this_thread::yield();  // don't provoke drops
      o.Publish(i);
    }
    o.UnSubscribe(sub);
  });
  io.run();
  producer.join();
  fut.get();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

TEST(ObservableTest, CancelledReceiveReturnsNone) {
  Observable<int> o;
  auto sub = *o.Subscribe();
  asio::io_context io;
  // The outer optional is empty when the timer ends the wait; the inner one is Receive's own
  // result.
  auto fut = asio::co_spawn(
      io, [&]() -> Task<std::optional<std::optional<int>>> { co_return co_await WithTimer(sub->Receive(), 20ms); },
      asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), std::nullopt);  // the timer won
  o.Publish(7);                        // the abandoned wait did not eat the item
  EXPECT_EQ(sub->TryReceive(), 7);
}

}  // namespace
}  // namespace vantorel::observable
