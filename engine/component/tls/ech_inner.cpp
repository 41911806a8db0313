#include "component/tls/ech_inner.h"

#include <algorithm>

#include "component/tls/constants.h"

namespace vantorel::tls {

namespace {

// Extensions whose outer form differs from the inner one or follows the payload's size.
bool neverCompressed(uint16_t type) {
  return type == kExtEncryptedClientHello || type == kExtECHOuterExtensions || type == kExtPadding ||
         type == kExtPreSharedKey || type == kExtEarlyData;
}

bool sameExtension(const ExtensionView& a, const ExtensionView& b) {
  return a.type == b.type && std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
}

void writeExtension(Writer& w, uint16_t type, View data) {
  w.U16(type);
  auto l = w.Open(2);
  w.Raw(data);
  w.Close(l);
}

}  // namespace

Bytes EncodeClientHelloInner(View innerMessage, View outerMessage) {
  ClientHelloInfo in, out;
  if (innerMessage.size() < 4 || outerMessage.size() < 4 || ParseClientHello(innerMessage.subspan(4), in) ||
      ParseClientHello(outerMessage.subspan(4), out)) {
    return {};
  }
  // The run [from, to) that saves the most: its extensions' bytes less the list that replaces
  // them. The outer is searched forward by type, as the server expands the list.
  size_t from = 0, to = 0;
  long best = 0;
  for (size_t i = 0; i < in.extensions.size(); ++i) {
    size_t cursor = 0;
    long bytes = 0;
    for (size_t j = i; j < in.extensions.size() && j - i < 127; ++j) {
      const ExtensionView& e = in.extensions[j];
      if (neverCompressed(e.type)) break;
      while (cursor < out.extensions.size() && out.extensions[cursor].type != e.type) ++cursor;
      if (cursor == out.extensions.size() || !sameExtension(e, out.extensions[cursor])) break;
      ++cursor;
      bytes += 4 + long(e.data.size());
      long saved = bytes - (4 + 1 + 2 * long(j - i + 1));
      if (saved > best) {
        best = saved;
        from = i;
        to = j + 1;
      }
    }
  }
  Writer w;
  w.U16(in.legacyVersion);
  w.Raw(in.random);
  w.U8(0);  // the session ID is the outer hello's
  auto cs = w.Open(2);
  for (uint16_t s : in.cipherSuites) w.U16(s);
  w.Close(cs);
  auto cm = w.Open(1);
  w.Raw(in.compression);
  w.Close(cm);
  auto exts = w.Open(2);
  for (size_t i = 0; i < in.extensions.size();) {
    if (i == from && to > from) {
      w.U16(kExtECHOuterExtensions);
      auto l = w.Open(2);
      auto types = w.Open(1);
      for (size_t k = from; k < to; ++k) w.U16(in.extensions[k].type);
      w.Close(types);
      w.Close(l);
      i = to;
      continue;
    }
    writeExtension(w, in.extensions[i].type, in.extensions[i].data);
    ++i;
  }
  w.Close(exts);
  return std::move(w.Out());
}

ParseError DecodeClientHelloInner(View plain, const ClientHelloInfo& outer, Bytes& inner) {
  Reader r(plain), sid, suites, compression, exts;
  uint16_t version = 0;
  View random;
  if (!r.U16(version) || !r.Take(32, random) || !r.Vec8(sid) || !r.Vec16(suites) || !r.Vec8(compression) ||
      !r.Vec16(exts)) {
    return "malformed encrypted inner hello";
  }
  if (!sid.Empty()) return "inner hello carries a session ID";
  View padding = r.Rest();
  if (!std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; })) {
    return "malformed encrypted inner hello padding";
  }
  Writer w;
  w.U8(kClientHello);
  auto msg = w.Open(3);
  w.U16(version);
  w.Raw(random);
  auto s = w.Open(1);
  w.Raw(outer.sessionID);
  w.Close(s);
  auto cs = w.Open(2);
  w.Raw(suites.Rest());
  w.Close(cs);
  auto cm = w.Open(1);
  w.Raw(compression.Rest());
  w.Close(cm);
  auto block = w.Open(2);
  size_t blockStart = w.Size();
  size_t cursor = 0;
  bool listed = false;
  while (!exts.Empty()) {
    uint16_t type = 0;
    Reader data;
    if (!exts.U16(type) || !exts.Vec16(data)) return "malformed encrypted inner hello";
    if (type != kExtECHOuterExtensions) {
      writeExtension(w, type, data.Rest());
      continue;
    }
    if (listed) return "inner hello repeats ech_outer_extensions";
    listed = true;
    Reader list;
    if (!data.Vec8(list) || !data.Empty() || list.Empty() || list.Left() % 2) return "malformed ech_outer_extensions";
    while (!list.Empty()) {
      uint16_t want = 0;
      list.U16(want);
      if (want == kExtEncryptedClientHello) return "ech_outer_extensions names encrypted_client_hello";
      while (cursor < outer.extensions.size() && outer.extensions[cursor].type != want) ++cursor;
      if (cursor == outer.extensions.size()) {
        return "ech_outer_extensions names an extension the outer hello lacks (or out of its order)";
      }
      writeExtension(w, want, outer.extensions[cursor].data);
      ++cursor;
    }
  }
  // Outer extensions may have grown the block past what its length can say.
  if (w.Size() - blockStart > 0xffff) return "encrypted inner hello too large";
  w.Close(block);
  w.Close(msg);
  inner = std::move(w.Out());
  return nullptr;
}

}  // namespace vantorel::tls
