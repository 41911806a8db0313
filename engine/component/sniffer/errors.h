#pragma once
// The sniffers' error values. Each fixed text is one sentinel, so callers test them with `Is`.

#include <cstddef>
#include <optional>

#include "common/error.h"
#include "component/sniffer/wire.h"

namespace vantorel::sniffer {

const Error& ErrNoClue();              // "not enough information for making a decision"
const Error& ErrNotHTTPMethod();       // "not an HTTP method"
const Error& ErrNotTLS();              // "not TLS header"
const Error& ErrNotClientHello();      // "not client hello"
const Error& ErrNotQUIC();             // "not QUIC"
const Error& ErrNotQUICInitial();      // "not QUIC initial packet"
const Error& ErrUnsupportedSniffer();  // "unsupported sniffer"
const Error& ErrHostIsIP();            // "host is ip"
const Error& ErrUnexpectedEOF();       // "unexpected EOF"
const Error& ErrShortBuffer();         // "short buffer"
const Error& ErrAuthFailed();          // "cipher: message authentication failed"

// "<cause>, need at least length: <n>": the data ended early and the caller should gather n bytes
// and sniff again. The result `Is` the cause.
Error NeedAtLeastData(size_t length, const Error& cause);
// The byte count of an error made by NeedAtLeastData; none for any other error.
std::optional<size_t> NeedAtLeastLength(const Error& e);

// The error value of a failed parse.
Error StatusError(const wire::Sniffed& s);
inline Error StatusError(wire::Status s) { return StatusError(wire::Sniffed{s}); }

}  // namespace vantorel::sniffer
