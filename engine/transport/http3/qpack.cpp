/*
 * Builds and checks HTTP/3 header lists and codes them as QPACK blocks through nghttp3. On the way
 * out, RequestFields or ResponseFields turns a message head into a field list, pseudo-header
 * fields first, which EncodeFieldSection serialises. On the way in, DecodeFieldSection yields a
 * list that ParseRequestFields, ParseResponseFields or CheckTrailerFields checks. No state
 * outlives a call: each block gets its own encoder or decoder with a table capacity of zero, so
 * blocks can be coded in any order.
 */
#include "transport/http3/qpack.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cctype>

#include "transport/http3/frames.h"

namespace vantorel::http3 {

namespace {

Error messageError(std::string_view what) { return H3Error(H3_MESSAGE_ERROR, what); }

// The cast matters because isalnum is undefined for negative values, which a plain char holding a
// byte above 127 may have.
bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A regular field name (lower case token) and value (no NUL, CR or LF).
Result<void> checkField(const Header& f) {
  if (f.Name.empty()) return Fail(messageError("empty field name"));
  // isTokenChar lets capitals through, so they need their own test: "Accept" fails here while
  // "accept" passes. Names from appendRegular are already lowered, so this only bites on received
  // fields.
  for (char c : f.Name)
    if (!isTokenChar(c) || std::isupper(static_cast<unsigned char>(c))) return Fail(messageError("invalid field name"));
  for (char c : f.Value)
    if (c == '\0' || c == '\r' || c == '\n') return Fail(messageError("invalid field value"));
  return {};
}

// Compares exactly, so the name must already be lower case. appendRegular lowers it first; the
// parsers run checkField first, which refuses capitals.
bool connectionSpecific(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade";
}

// These deleters let unique_ptr free the C objects on every early return.
struct DecoderDel {
  void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};
struct ContextDel {
  void operator()(nghttp3_qpack_stream_context* s) const { nghttp3_qpack_stream_context_del(s); }
};
struct EncoderDel {
  void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
};

// The view borrows the buffer's bytes and holds no reference, so copy them before the matching
// decref.
std::string_view rcbufView(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Regular fields, lower-cased and checked, without connection-specific ones.
Result<void> appendRegular(Headers& out, const Headers& in) {
  for (auto& h : in) {
    Header f{lower(h.Name), h.Value};
    // checkField would refuse the colon as well; testing here first gives an error that names the
    // field.
    if (!f.Name.empty() && f.Name[0] == ':') return Fail(Errorf("http3: pseudo-header field %s among headers", f.Name));
    // Outgoing connection-specific fields are dropped silently, even with a bad value, whereas the
    // parsers fail the message on them.
    if (connectionSpecific(f.Name)) continue;
    if (f.Name == "te" && f.Value != "trailers") continue;
    if (auto r = checkField(f); !r) return Fail(r.error());
    out.push_back(std::move(f));
  }
  return {};
}

}  // namespace

// Counts uncompressed bytes plus 32 per field, the measure HTTP/3 uses for its size limit.
// ":method" with "GET" counts 7 + 3 + 32 = 42, though it may take a single byte on the wire.
size_t FieldSectionSize(std::span<const Header> fields) {
  size_t n = 0;
  for (auto& f : fields) n += f.Name.size() + f.Value.size() + 32;
  return n;
}

Result<std::vector<uint8_t>> EncodeFieldSection(std::span<const Header> fields, size_t limit) {
  if (FieldSectionSize(fields) > limit) return Fail(Error::New("http3: header section too large"));
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_encoder* raw = nullptr;
  if (nghttp3_qpack_encoder_new(&raw, 0, mem) != 0) return Fail(Error::New("http3: out of memory"));
  std::unique_ptr<nghttp3_qpack_encoder, EncoderDel> enc(raw);
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (auto& f : fields) {
    // nghttp3_nv has non-const pointers, hence the casts. The entries only point into fields,
    // which must stay alive and unchanged until the encode call returns.
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(f.Name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(f.Value.data())), f.Name.size(),
                             f.Value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  // pbuf receives the block's prefix, rbuf the field lines and ebuf any encoder stream
  // instructions. Stream ID 0 serves for every block, as this encoder never sees a second one.
  int rv = nghttp3_qpack_encoder_encode(enc.get(), &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size());
  std::vector<uint8_t> out;
  if (rv == 0) {
    out.reserve(nghttp3_buf_len(&pbuf) + nghttp3_buf_len(&rbuf));
    // The prefix has to precede the field lines, because a decoder reads it first.
    out.insert(out.end(), pbuf.pos, pbuf.last);
    out.insert(out.end(), rbuf.pos, rbuf.last);
  }
  // Instructions in ebuf would mean the block depends on table entries the peer has not been
  // given. They are not returned to the caller, so the block is refused. Read the length before
  // the buffers are freed.
  bool usedTable = nghttp3_buf_len(&ebuf) != 0;
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  if (rv != 0 || usedTable) return Fail(Errorf("http3: QPACK encoding failed (%d)", rv));
  return out;
}

Result<Headers> DecodeFieldSection(std::span<const uint8_t> block) {
  // Bounds the compressed input before anything is allocated; the decoded size is counted
  // separately in the loop.
  if (block.size() > kMaxFieldSectionSize) return Fail(H3Error(H3_EXCESSIVE_LOAD, "header section too large"));
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* rawDec = nullptr;
  if (nghttp3_qpack_decoder_new(&rawDec, 0, 0, mem) != 0) return Fail(Error::New("http3: out of memory"));
  std::unique_ptr<nghttp3_qpack_decoder, DecoderDel> dec(rawDec);
  nghttp3_qpack_stream_context* rawCtx = nullptr;
  if (nghttp3_qpack_stream_context_new(&rawCtx, 0, mem) != 0) return Fail(Error::New("http3: out of memory"));
  std::unique_ptr<nghttp3_qpack_stream_context, ContextDel> sctx(rawCtx);

  Headers out;
  size_t size = 0;
  const uint8_t* p = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv{};
    uint8_t flags = 0;
    // The final 1 says that no more input follows. A call may stop after one field, so the loop
    // continues from the bytes it reports as consumed.
    auto n = nghttp3_qpack_decoder_read_request(dec.get(), sctx.get(), &nv, &flags, p, left, 1);
    if (n < 0) return Fail(H3Error(QPACK_DECOMPRESSION_FAILED, "malformed header block"));
    p += n;
    left -= size_t(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = rcbufView(nv.name);
      auto value = rcbufView(nv.value);
      // A small block can expand greatly, so the total is checked per field. With fields of 42
      // each, 1560 make 65520 and pass, and the 1561st makes 65562 and fails.
      size += name.size() + value.size() + 32;
      if (size <= kMaxFieldSectionSize) out.push_back(Header{std::string(name), std::string(value)});
      // Both references are released before the limit is acted on, so the failing path does not
      // leak them.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      if (size > kMaxFieldSectionSize) return Fail(H3Error(H3_EXCESSIVE_LOAD, "header section too large"));
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED)
      return Fail(H3Error(QPACK_DECOMPRESSION_FAILED, "header block refers to the dynamic table"));
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // No bytes consumed and no field emitted means no progress; without this exit the loop would
    // never end.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT))
      return Fail(H3Error(QPACK_DECOMPRESSION_FAILED, "truncated header block"));
  }
  if (left != 0) return Fail(H3Error(QPACK_DECOMPRESSION_FAILED, "data after the header block"));
  return out;
}

Result<Headers> RequestFields(const Request& req) {
  Headers out;
  bool connect = req.Method == "CONNECT";
  if (req.Method.empty()) return Fail(Error::New("http3: request without method"));
  out.push_back({":method", req.Method});
  if (!req.Protocol.empty()) {
    if (!connect) return Fail(Error::New("http3: :protocol needs method CONNECT"));
    out.push_back({":protocol", req.Protocol});
  }
  // A plain CONNECT carries just :method and :authority. With a :protocol it also needs :scheme
  // and :path, like other methods.
  if (!connect || !req.Protocol.empty()) {
    if (req.Path.empty()) return Fail(Error::New("http3: request without path"));
    out.push_back({":scheme", req.Scheme});
    out.push_back({":path", req.Path});
  }
  if (req.Authority.empty() && (connect || req.Scheme == "https" || req.Scheme == "http"))
    return Fail(Error::New("http3: request without authority"));
  if (!req.Authority.empty()) out.push_back({":authority", req.Authority});
  // Must run before appendRegular, while out holds pseudo-header fields only, since spaces are
  // legal in regular values. A path "/a b" fails with "http3: invalid :path".
  for (auto& f : out)
    for (char c : f.Value)
      if (c == '\0' || c == '\r' || c == '\n' || (f.Name != ":protocol" && c == ' '))
        return Fail(Errorf("http3: invalid %s", f.Name));
  if (auto r = appendRegular(out, req.Header); !r) return Fail(r.error());
  return out;
}

Result<Headers> ResponseFields(int status, const Headers& h) {
  // This range also keeps :status at three digits, the form ParseResponseFields demands.
  if (status < 100 || status > 599) return Fail(Errorf("http3: invalid status %d", status));
  Headers out;
  out.push_back({":status", std::to_string(status)});
  if (auto r = appendRegular(out, h); !r) return Fail(r.error());
  return out;
}

Result<Request> ParseRequestFields(Headers fields) {
  Request req;
  // Request defaults to GET, https and "/". Clearing them keeps an absent field from passing as
  // one that was sent.
  req.Method.clear();
  req.Scheme.clear();
  req.Path.clear();
  // Tells an absent field from an empty one: a plain CONNECT with an empty :path is still
  // malformed.
  bool seen[5] = {};  // method, scheme, authority, path, protocol
  size_t i = 0;
  // Stops at the first regular field. An empty name also ends it, and checkField then refuses that
  // name below.
  for (; i < fields.size() && !fields[i].Name.empty() && fields[i].Name[0] == ':'; ++i) {
    auto& f = fields[i];
    int k;
    std::string* dst;
    if (f.Name == ":method")
      k = 0, dst = &req.Method;
    else if (f.Name == ":scheme")
      k = 1, dst = &req.Scheme;
    else if (f.Name == ":authority")
      k = 2, dst = &req.Authority;
    else if (f.Name == ":path")
      k = 3, dst = &req.Path;
    else if (f.Name == ":protocol")
      k = 4, dst = &req.Protocol;
    else
      return Fail(messageError("unknown pseudo-header field"));
    if (seen[k]) return Fail(messageError("duplicate pseudo-header field"));
    seen[k] = true;
    *dst = std::move(f.Value);
  }
  for (; i < fields.size(); ++i) {
    auto& f = fields[i];
    if (!f.Name.empty() && f.Name[0] == ':') return Fail(messageError("pseudo-header field after regular field"));
    if (auto r = checkField(f); !r) return Fail(r.error());
    if (connectionSpecific(f.Name) || (f.Name == "te" && f.Value != "trailers"))
      return Fail(messageError("connection-specific field"));
    // Host stands in for a missing :authority. The value is copied because the field itself is
    // moved into Header next.
    if (f.Name == "host" && req.Authority.empty()) req.Authority = f.Value;
    req.Header.push_back(std::move(f));
  }
  if (!seen[0] || req.Method.empty()) return Fail(messageError("request without :method"));
  bool connect = req.Method == "CONNECT";
  if (seen[4] && !connect) return Fail(messageError(":protocol without CONNECT"));
  if (connect && !seen[4]) {
    // Testing seen[2] means a host field cannot replace :authority here, as it can for other
    // requests.
    if (seen[1] || seen[3] || !seen[2] || req.Authority.empty()) return Fail(messageError("malformed CONNECT request"));
  } else {
    if (!seen[1] || req.Scheme.empty() || !seen[3] || req.Path.empty())
      return Fail(messageError("request without :scheme or :path"));
    if ((req.Scheme == "https" || req.Scheme == "http" || connect) && req.Authority.empty())
      return Fail(messageError("request without :authority"));
  }
  return req;
}

Result<ResponseHead> ParseResponseFields(Headers fields) {
  ResponseHead out;
  bool seen = false;
  size_t i = 0;
  for (; i < fields.size() && !fields[i].Name.empty() && fields[i].Name[0] == ':'; ++i) {
    auto& f = fields[i];
    if (f.Name != ":status") return Fail(messageError("unknown pseudo-header field in response"));
    if (seen) return Fail(messageError("duplicate :status"));
    seen = true;
    // Exactly three digits, so stoi can neither throw nor overflow.
    if (f.Value.size() != 3 ||
        !std::all_of(f.Value.begin(), f.Value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Fail(messageError("malformed :status"));
    out.Status = std::stoi(f.Value);
    // Catches values such as "099", which pass the digit test but give 99.
    if (out.Status < 100) return Fail(messageError("malformed :status"));
  }
  if (!seen) return Fail(messageError("response without :status"));
  for (; i < fields.size(); ++i) {
    auto& f = fields[i];
    if (!f.Name.empty() && f.Name[0] == ':') return Fail(messageError("pseudo-header field after regular field"));
    if (auto r = checkField(f); !r) return Fail(r.error());
    if (connectionSpecific(f.Name)) return Fail(messageError("connection-specific field"));
    out.Header.push_back(std::move(f));
  }
  return out;
}

Result<void> CheckTrailerFields(const Headers& fields) {
  for (auto& f : fields) {
    if (!f.Name.empty() && f.Name[0] == ':') return Fail(messageError("pseudo-header field in trailers"));
    if (auto r = checkField(f); !r) return Fail(r.error());
  }
  return {};
}

// Returns a view into h, so it is valid only while h lives and that field is unchanged; do not
// pass a temporary and keep the result.
std::optional<std::string_view> HeaderValue(const Headers& h, std::string_view name) {
  for (auto& f : h)
    if (f.Name == name) return std::string_view(f.Value);
  return std::nullopt;
}

}  // namespace vantorel::http3
