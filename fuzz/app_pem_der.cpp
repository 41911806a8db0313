// Public keys from PEM text, and the DER reader under them on the raw bytes: any input must end
// in a key or a FormatError (another exception or a crash is a fault), and the reader must stay
// inside its input however deep the nesting claims to go.

#include <cstdint>

#include <QByteArray>
#include <QString>

#include "crypto/crypto.h"
#include "crypto/der.h"
#include "runtime/errors.h"

namespace der = vantorel::app::crypto::der;

namespace {

void walk(const der::Object& o) {
  if (o.tag == der::kInteger) {
    (void)der::unsignedInteger(o);
  } else if (o.tag == der::kBitString) {
    auto bytes = der::bitStringBytes(o);
    if (!bytes.empty()) walk(der::readObject(bytes, nullptr, o.depth + 1));
  } else if (o.constructed()) {
    for (const auto& e : der::elements(o)) {
      try {
        walk(e);
      } catch (const vantorel::app::FormatError&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    (void)vantorel::app::crypto::parseRsaPublicKeyPem(QString::fromUtf8(bytes));
  } catch (const vantorel::app::FormatError&) {
  }
  try {
    walk(der::readObject(der::bytesOf(bytes)));
  } catch (const vantorel::app::FormatError&) {
  }
  return 0;
}
