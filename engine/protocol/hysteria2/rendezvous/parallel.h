/*
 * Starts each task as its own coroutine over one shared state, which holds a result slot per task
 * and a wait group that is released once the slots are filled.
 */
#pragma once
// Runs tasks side by side on the caller's executor and hands back their results in order.

#include <memory>
#include <optional>
#include <vector>

#include "common/runtime.h"
#include "common/sync.h"

namespace vantorel::hysteria2::rendezvous {

template <class T>
struct AllState {
  // Optional, so T needs no default constructor.
  std::vector<std::optional<T>> out;
  WaitGroup wg;
};

template <class T>
Task<> RunOne(std::shared_ptr<AllState<T>> st, size_t i, Task<T> t) {
  // The slot is filled before Done, so the waiter finds a value in it.
  st->out[i].emplace(co_await std::move(t));
  st->wg.Done();
}

template <class T>
Task<std::vector<T>> All(std::vector<Task<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<AllState<T>>();
  st->out.resize(tasks.size());
  st->wg.Add(static_cast<int>(tasks.size()));
  for (size_t i = 0; i < tasks.size(); ++i) Spawn(ex, RunOne<T>(st, i, std::move(tasks[i])));
  co_await st->wg.Wait();
  std::vector<T> out;
  out.reserve(tasks.size());
  for (auto& o : st->out) out.push_back(std::move(*o));
  co_return out;
}

}  // namespace vantorel::hysteria2::rendezvous
