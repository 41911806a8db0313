#include "transport/http3/capsule.h"

#include "transport/http3/frames.h"

namespace vantorel::http3 {

void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value) {
  out.reserve(out.size() + VarintLen(type) + VarintLen(value.size()) + value.size());
  AppendVarint(out, type);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

namespace {
Error tooLarge(uint64_t n) { return Errorf("http3: capsule of %d bytes is too large", n); }
}  // namespace

Result<std::optional<std::pair<Capsule, size_t>>> ParseCapsule(std::span<const uint8_t> in, uint64_t maxValue) {
  auto t = ReadVarint(in);
  if (!t) return std::nullopt;
  auto l = ReadVarint(in.subspan(t->second));
  if (!l) return std::nullopt;
  // Checked before the value is complete, so an oversized capsule is refused as soon as its length
  // is known.
  if (l->first > maxValue) return Fail(tooLarge(l->first));
  size_t head = t->second + l->second;
  // Both integers came out of `in`, so head cannot exceed in.size(), and subtracting avoids an
  // overflow from a huge length. With a 2-byte head and length 5, 6 bytes are incomplete and 7 are
  // enough.
  if (in.size() - head < l->first) return std::nullopt;
  Capsule c{t->first, std::vector<uint8_t>(in.begin() + head, in.begin() + head + l->first)};
  return std::pair{std::move(c), head + size_t(l->first)};
}

Task<Result<void>> CapsuleReader::fill(size_t need) {
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  while (buf_.size() - off_ < need) {
    if (off_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + off_);
      off_ = 0;
    }
    size_t have = buf_.size();
    buf_.resize(std::max(have + 4096, need));
    auto n = co_await c_->Read(std::as_writable_bytes(std::span(buf_).subspan(have)));
    if (!n) {
      // Drops the room that resize added, so a failed read leaves no false data behind.
      buf_.resize(have);
      co_return Fail(n.error());
    }
    buf_.resize(have + *n);
  }
  co_return Result<void>{};
}

Task<Result<Capsule>> CapsuleReader::Next() {
  for (;;) {
    auto p = ParseCapsule(std::span(buf_).subspan(off_), max_);
    if (!p) co_return Fail(p.error());
    if (*p) {
      off_ += (*p)->second;
      co_return std::move((*p)->first);
    }
    size_t have = buf_.size() - off_;
    // ParseCapsule does not say how much is missing, so one more byte than we have is asked for.
    auto r = co_await fill(have + 1);
    if (!r) {
      if (r.error().Is(net::ErrEOF()) && have > 0) co_return Fail(Error::New("http3: stream ended inside a capsule"));
      co_return Fail(r.error());
    }
  }
}

Task<Result<std::vector<uint8_t>>> CapsuleReader::NextDatagram() {
  for (;;) {
    // The head first: capsules of other types are skipped whatever their length.
    std::optional<std::pair<uint64_t, size_t>> t, l;
    for (;;) {
      auto in = std::span<const uint8_t>(buf_).subspan(off_);
      t = ReadVarint(in);
      if (t) l = ReadVarint(in.subspan(t->second));
      if (t && l) break;
      size_t have = buf_.size() - off_;
      auto r = co_await fill(have + 1);
      if (!r) {
        if (r.error().Is(net::ErrEOF()) && have > 0) co_return Fail(Error::New("http3: stream ended inside a capsule"));
        co_return Fail(r.error());
      }
    }
    if (t->first == kCapsuleDatagram) {
      auto c = co_await Next();
      if (!c) co_return Fail(c.error());
      co_return std::move(c->Value);
    }
    off_ += t->second + l->second;
    uint64_t left = l->first;
    while (left > 0) {
      if (buf_.size() == off_) {
        auto r = co_await fill(1);
        if (!r) {
          if (r.error().Is(net::ErrEOF())) co_return Fail(Error::New("http3: stream ended inside a capsule"));
          co_return Fail(r.error());
        }
      }
      size_t n = std::min<uint64_t>(left, buf_.size() - off_);
      off_ += n;
      left -= n;
    }
  }
}

}  // namespace vantorel::http3
