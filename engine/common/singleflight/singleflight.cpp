/*
 * Builds the early-exit error once, on first call, and returns that same object afterwards.
 */
#include "common/singleflight/singleflight.h"

namespace vantorel::singleflight {

const vantorel::Error& ErrEarlyExit() {
  static const vantorel::Error e = vantorel::Error::New("singleflight: function ended its task without a result");
  return e;
}

}  // namespace vantorel::singleflight
