#pragma once
// The start-up and each change of page free far more than they keep (compiled screens, replies,
// decoded pictures); the allocator holds the freed pages for later. Once the screens have settled
// they go back to the system, so the app idles in the memory it uses.
#include <chrono>

namespace vantorel::app::desktop {

inline constexpr std::chrono::milliseconds kHeapTrimDelay{3000};

// Trims kHeapTrimDelay after the last call (a burst of page changes trims once).
void trimHeapSoon();

// Hands the freed pages back now; false where nothing was returned (or the C library has no such
// call).
bool trimHeap();

}  // namespace vantorel::app::desktop
