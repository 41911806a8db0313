#include "constant/sniffer/sniffer.h"

namespace vantorel::sniffer {

std::string_view String(Type t) {
  switch (t) {
    case Type::TLS: return "TLS";
    case Type::HTTP: return "HTTP";
    case Type::QUIC: return "QUIC";
  }
  return "Unknown";
}

}  // namespace vantorel::sniffer
