/*
 * Postpones malloc_trim through the shared debouncer under the tag "heap_trim"; builds without
 * glibc take the same path but get false.
 */
#include "desktop/heap_trim.h"

#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "desktop/debouncer.h"

namespace vantorel::app::desktop {

void trimHeapSoon() {
  Debouncer::instance().debounce(
      std::string("heap_trim"), [] { trimHeap(); }, kHeapTrimDelay);
}

bool trimHeap() {
#if defined(__GLIBC__)
  return ::malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace vantorel::app::desktop
