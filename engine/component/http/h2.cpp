/*
 * Wraps nghttp2's C calls so failures come back as Result errors: creating a session, pointing
 * header entries at existing text, and draining output into a caller's buffer.
 */
#include "component/http/h2.h"

namespace vantorel::http {

Result<H2Session> H2NewSession(bool server, void* user, const std::function<void(nghttp2_session_callbacks*)>& setup,
                               const nghttp2_option* option) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail(Error::New("http2: out of memory"));
  setup(cbs);
  nghttp2_session* s = nullptr;
  int rv =
      server ? nghttp2_session_server_new2(&s, cbs, user, option) : nghttp2_session_client_new2(&s, cbs, user, option);
  // The session holds its own copy of the callbacks, so the table is freed whether or not creation
  // succeeded.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail(Errorf("http2: %s", nghttp2_strerror(rv)));
  return H2Session(s);
}

nghttp2_nv H2Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

Result<void> H2Collect(nghttp2_session* s, std::vector<uint8_t>& out, size_t max) {
  // The limit is tested only between chunks, so out can pass max: at 65000 of 65536 bytes, the
  // next chunk is still appended whole.
  while (out.size() < max) {
    const uint8_t* d = nullptr;
    auto n = nghttp2_session_mem_send(s, &d);
    if (n < 0) return Fail(Errorf("http2: %s", nghttp2_strerror(int(n))));
    if (n == 0) break;
    // d is valid only until the next nghttp2_session_mem_send call, hence the immediate copy.
    out.insert(out.end(), d, d + n);
  }
  return {};
}

}  // namespace vantorel::http
