#include "component/sniffer/errors.h"

#include <string>
#include <system_error>

namespace vantorel::sniffer {

#define VANTOREL_SNIFFER_SENTINEL(fn, text)               \
  const Error& fn() {                                     \
    static const Error& e = *new Error(Error::New(text)); \
    return e;                                             \
  }

VANTOREL_SNIFFER_SENTINEL(ErrNoClue, "not enough information for making a decision")
VANTOREL_SNIFFER_SENTINEL(ErrNotHTTPMethod, "not an HTTP method")
VANTOREL_SNIFFER_SENTINEL(ErrNotTLS, "not TLS header")
VANTOREL_SNIFFER_SENTINEL(ErrNotClientHello, "not client hello")
VANTOREL_SNIFFER_SENTINEL(ErrNotQUIC, "not QUIC")
VANTOREL_SNIFFER_SENTINEL(ErrNotQUICInitial, "not QUIC initial packet")
VANTOREL_SNIFFER_SENTINEL(ErrUnsupportedSniffer, "unsupported sniffer")
VANTOREL_SNIFFER_SENTINEL(ErrHostIsIP, "host is ip")
VANTOREL_SNIFFER_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
VANTOREL_SNIFFER_SENTINEL(ErrShortBuffer, "short buffer")
VANTOREL_SNIFFER_SENTINEL(ErrAuthFailed, "cipher: message authentication failed")

#undef VANTOREL_SNIFFER_SENTINEL

namespace {

// Error carries no payload of its own, so the wanted length rides in an error code of this
// category beside the cause.
class NeedAtLeastCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sniffer.need-at-least"; }
  std::string message(int n) const override { return "need at least length: " + std::to_string(n); }
};

// Error categories compare by address, so there must be a single instance for the test in
// NeedAtLeastLength to work.
const NeedAtLeastCategory& needAtLeastCategory() {
  static const NeedAtLeastCategory c;
  return c;
}

}  // namespace

// Wraps both the cause, for `Is`, and the code, for the length. With 1500 and ErrNoClue the text
// ends in "need at least length: 1500", and NeedAtLeastLength gives 1500 back. The length must fit
// an int, which is what error_code stores.
Error NeedAtLeastData(size_t length, const Error& cause) {
  Error code = Error::FromCode(std::error_code(int(length), needAtLeastCategory()));
  return Error::Wrap(fmt::format("{}, need at least length: {}", cause.Message(), length), {cause, code});
}

std::optional<size_t> NeedAtLeastLength(const Error& e) {
  std::error_code c = e.Code();
  if (c.category() != needAtLeastCategory()) return std::nullopt;
  return size_t(c.value());
}

Error StatusError(const wire::Sniffed& s) {
  using wire::Status;
  switch (s.status) {
    case Status::kOk:
    case Status::kNoClue: return ErrNoClue();
    case Status::kNeedAtLeast: return NeedAtLeastData(s.need, ErrNoClue());
    case Status::kNotHTTPMethod: return ErrNotHTTPMethod();
    case Status::kNotTLS: return ErrNotTLS();
    case Status::kNotClientHello: return ErrNotClientHello();
    case Status::kNotQUIC: return ErrNotQUIC();
    case Status::kNotQUICInitial: return ErrNotQUICInitial();
    case Status::kHostIsIP: return ErrHostIsIP();
    case Status::kUnexpectedEOF: return ErrUnexpectedEOF();
    case Status::kShortBuffer: return ErrShortBuffer();
    case Status::kAuthFailed: return ErrAuthFailed();
    case Status::kTooManyColons:
    case Status::kMissingBracket:
    case Status::kUnexpectedOpenBracket:
    // Only these statuses use s.host. A host of "A:1:2" gives "address a:1:2: " followed by the
    // status text.
    case Status::kUnexpectedCloseBracket: {
      std::string value(s.host);
      for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      return Error::New(fmt::format("address {}: {}", value, wire::StatusText(s.status)));
    }
  }
  return ErrNoClue();
}

}  // namespace vantorel::sniffer
