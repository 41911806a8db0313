/*
 * Holds one shared error object, so that callers can recognise it by identity.
 */
#include "common/singledo/singledo.h"

namespace vantorel::singledo {

const vantorel::Error& ErrNoResult() {
  static const vantorel::Error e = vantorel::Error::New("singledo: function ended without a result");
  return e;
}

}  // namespace vantorel::singledo
