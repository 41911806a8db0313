#pragma once
// What the engine's HTTP/2 client (DNS over HTTPS) and server (the control server) share over
// nghttp2: ownership of a session, header entries, and draining a session's output into the
// buffer of one socket write.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::http {

struct H2SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using H2Session = std::unique_ptr<nghttp2_session, H2SessionDeleter>;

// A new client or server session calling back with user; setup installs the callbacks.
Result<H2Session> H2NewSession(bool server, void* user, const std::function<void(nghttp2_session_callbacks*)>& setup,
                               const nghttp2_option* option = nullptr);

// A header entry pointing at name and value (nghttp2 copies them when the frame is submitted).
nghttp2_nv H2Nv(std::string_view name, std::string_view value);

// Appends the session's pending frames to out until it holds at least max bytes or the session
// has nothing more to send now; a session error fails.
Result<void> H2Collect(nghttp2_session* s, std::vector<uint8_t>& out, size_t max);

}  // namespace vantorel::http
