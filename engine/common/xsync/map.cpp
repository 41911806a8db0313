/*
 * Non-template helpers of the map: a resize-assistant limit computed once per process, and the
 * abort on an unknown hint.
 */
#include "common/xsync/map.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/cores.h"

namespace vantorel::xsync::detail {

int ResizeAssistLimit() {
  // Eight usable cores give 7, one still gives 1; 31 is the most that the five assistant bits of
  // resizeCtl_ can count.
  static const int limit = std::clamp(UsableCores() - 1, 1, 31);
  return limit;
}

void FatalResizeHint(int hint) {
  std::fprintf(stderr, "unexpected resize hint: %d\n", hint);
  std::abort();
}

}  // namespace vantorel::xsync::detail
