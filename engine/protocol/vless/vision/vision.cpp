#include "protocol/vless/vision/vision.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "common/log/log.h"
#include "common/net/waiters.h"

namespace vantorel::vless::vision {

namespace {

constexpr std::byte kHandshake12[] = {std::byte{0x16}, std::byte{0x03}, std::byte{0x03}};
constexpr std::byte kHandshake[] = {std::byte{0x16}, std::byte{0x03}};
constexpr std::byte kApplicationData[] = {std::byte{0x17}, std::byte{0x03}, std::byte{0x03}};
constexpr std::byte kTLS13Version[] = {std::byte{0x00}, std::byte{0x2B}, std::byte{0x00},
                                       std::byte{0x02}, std::byte{0x03}, std::byte{0x04}};
constexpr uint16_t kVersionTLS13 = 0x0304;
// A frame with this little content is padded up to between 900 and 1399 bytes when it carries TLS.
constexpr size_t kPadTo = 900;

// The result is signed so that -1 can mean "not found"; compare it with zero before turning it
// into an index.
long find(std::span<const std::byte> hay, std::span<const std::byte> needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : long(it - hay.begin());
}

long findLast(std::span<const std::byte> hay, std::span<const std::byte> needle) {
  auto it = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : long(it - hay.begin());
}

bool startsWith(std::span<const std::byte> b, std::span<const std::byte> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// High byte first: 01 2c gives 300. There is no bounds check, so the caller must know that at + 1
// lies inside the span.
uint16_t get16(std::span<const std::byte> b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }

// A type's name for the warnings.
std::string typeName(const net::Conn& c) { return boost::core::demangle(typeid(c).name()); }

const Error& errNoTLS() {
  static const Error& e =
      *new Error(Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"));
  return e;
}

}  // namespace

// An empty result means an unknown suite, and FilterTLS relies on that: a suite named here also
// becomes eligible for direct mode unless it is excluded there.
std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return "";
  }
}

// Looks at one chunk of content from either direction and updates what is known about the inner
// connection. packetsToFilter is the number of chunks still to be examined; a verdict sets it to
// zero at once, and from then on calls return immediately.
void Filter::FilterTLS(std::span<const std::byte> chunk) {
  if (packetsToFilter <= 0) return;
  --packetsToFilter;
  long i = find(chunk, kHandshake12);
  if (i >= 0) {
    // The message type is the byte after the 5-byte record header, so the chunk must start with
    // the record and hold at least 6 bytes.
    if (i == 0 && chunk.size() > 5) {
      isTLS = true;
      if (chunk[5] == std::byte{2}) {  // ServerHello
        // The length field leaves out the record header, hence the 5: a field of 122 makes 127
        // bytes to examine.
        remainingServerHello = uint32_t(get16(chunk, 3)) + 5;
        isTLS12orAbove = true;
        // The size check also covers the read of chunk[43], the session ID's length. With a
        // 32-byte session ID the suite is at 44 + 32 = 76, and the chunk must reach 78 bytes.
        if (chunk.size() >= 79 && remainingServerHello >= 79) {
          // The suite follows the session ID, whose length the peer chose: read it only inside
          // the chunk.
          size_t at = 44 + size_t(uint8_t(chunk[43]));
          if (at + 2 <= chunk.size()) cipher = get16(chunk, at);
        }
      }
    }
  } else {
    i = find(chunk, kHandshake);
    if (i >= 0 && size_t(i) + 5 < chunk.size() && chunk[size_t(i) + 5] == std::byte{1}) isTLS = true;  // ClientHello
  }
  // The hello may span chunks. With 127 bytes to go and a first chunk of 100, all 100 are searched
  // and 27 remain, so a next chunk without a handshake header is searched in its first 27 bytes.
  if (remainingServerHello > 0) {
    size_t start = i >= 0 ? size_t(i) : 0;
    size_t end = start + remainingServerHello;
    if (end > chunk.size()) {
      remainingServerHello -= uint32_t(chunk.size() - start);
      end = chunk.size();
    } else {
      remainingServerHello = 0;
    }
    if (find(chunk.subspan(start, end - start), kTLS13Version) >= 0) {
      auto name = CipherSuiteName(cipher);
      // For an unknown suite or 0x1305 the flag stays off. The framing then finishes with kEnd
      // instead of kDirect, and the data stays inside the outer layer.
      if (!name.empty() && cipher != 0x1305) enableXTLS = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d， CipherSuite=%s", int(chunk.size()), std::string(name));
      packetsToFilter = 0;
      return;
    }
    // The hello has been examined to its end without the TLS 1.3 marker, which settles the version
    // as 1.2.
    if (remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", int(chunk.size()));
      packetsToFilter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d",
                 int(chunk.size()), int(remainingServerHello));
  }
  if (packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
}

// Cuts content that is too long for one frame. The cut falls on the last application data header
// if that lies in the permitted range, otherwise at 4096. With a usable header at 5000, the first
// piece takes 5000 bytes and the next begins with the header, which is what writeBuffer looks for
// when it chooses the command. The last piece is the original buffer with whatever room it came
// with, so ApplyPadding must still check for room.
std::vector<buf::Buffer> ReshapeBuffer(buf::Buffer b, size_t front, size_t rear) {
  std::vector<buf::Buffer> out;
  while (b.Len() >= kReshapeLimit) {
    long j = findLast(b.Bytes(), kApplicationData);
    size_t cut = (j >= long(kHeaderWithId) && j <= long(kReshapeLimit)) ? size_t(j) : 4096;
    auto piece = buf::Buffer::WithHeadroom(front, front + cut + rear);
    piece.Write(b.Bytes().first(cut));
    b.Advance(cut);
    out.push_back(std::move(piece));
  }
  out.push_back(std::move(b));
  return out;
}

Result<std::shared_ptr<Conn>> Conn::New(net::ConnPtr upper, net::ConnPtr lower, const UserId& id) {
  auto c = std::make_shared<Conn>(std::move(upper), id);
  net::Conn* layerConn = nullptr;
  // The outer layer is the innermost TLS (or VLESS-encryption) layer reachable through wrappers
  // that let reads pass unchanged.
  for (net::Conn* cur = lower.get(); cur;) {
    if (auto* v = dynamic_cast<tls::RawView*>(cur)) {
      c->layer_ = v;
      layerConn = cur;
      c->netConn_ = v->RawConn();
    }
    if (!cur->ReaderReplaceable()) break;
    cur = cur->Upstream();
  }
  if (c->layer_) c->layer_->KeepRecordBoundaries();
  if (!c->layer_) {
    log::Warnln("vision: not a valid supported TLS connection: %s", lower ? typeName(*lower) : std::string("nil"));
    return Fail(errNoTLS());
  }
  if (auto hs = c->layer_->RawHandshake()) {
    if (!hs->complete) {
      log::Warnln("vision: TLS connection not handshake complete: %s", typeName(*layerConn));
    } else if (hs->version != kVersionTLS13) {
      return Fail(Error::New("XTLS Vision based on TLS 1.3 outer connection"));
    }
  }
  c->input_ = true;
  c->rawInput_ = true;
  return c;
}

Conn::Conn(net::ConnPtr upper, const UserId& id)
    : upper_(std::move(upper)), userUUID_(id), rng_(std::random_device{}()), writeOnceUserUUID_(id.begin(), id.end()) {}

Result<net::ConnPtr> NewConn(net::ConnPtr upper, net::ConnPtr lower, const UserId& id) {
  auto c = Conn::New(std::move(upper), std::move(lower), id);
  if (!c) return Fail(c.error());
  return net::ConnPtr(std::move(*c));
}

net::Conn* Conn::Upstream() const {
  return (writeDirect_ || readLastCommand_ == kDirect) && netConn_ ? netConn_.get() : upper_.get();
}

// Room for the header, with the id while it is still to be sent or received. Since a write may end
// up on the raw connection, the larger need of the two is covered: 10 for upper_ and 25 for the
// raw connection add 15. The comparison also keeps the unsigned subtraction from wrapping.
size_t Conn::FrontHeadroom() const {
  size_t n = (readFilterUUID_ || !writeOnceUserUUID_.empty()) ? kHeaderWithId : kHeader;
  if (writeFilterApplicationData_ && netConn_) {
    size_t mine = upper_->FrontHeadroom(), raw = netConn_->FrontHeadroom();
    if (raw > mine) n += raw - mine;
  }
  return n;
}

size_t Conn::RearHeadroom() const {
  size_t n = kRearRoom;
  if (writeFilterApplicationData_ && netConn_) {
    size_t mine = upper_->RearHeadroom(), raw = netConn_->RearHeadroom();
    if (raw > mine) n += raw - mine;
  }
  return n;
}

Result<void> Conn::Close() {
  // Reading counts as switched only once the outer layer's queues are drained, writing as soon as
  // the direct command has been chosen.
  if ((!readProcess_ && readLastCommand_ == kDirect) || writeDirect_) return netConn_->Close();
  return upper_->Close();
}

// --- writing ---

void Conn::ApplyPadding(buf::Buffer& b, Command command, bool paddingTLS) {
  size_t l = b.Len();
  size_t p = 0;
  if (l < kPadTo) {
    // 100 bytes of TLS content get 800 to 1299 bytes of padding, for a total of 900 to 1399; other
    // short content gets 0 to 255. From 900 bytes on there is none.
    p = paddingTLS ? std::uniform_int_distribution<size_t>(0, 499)(rng_) + kPadTo - l
                   : std::uniform_int_distribution<size_t>(0, 255)(rng_);
  }
  size_t front = kHeader + writeOnceUserUUID_.size();
  if (b.IsNull() || b.Start() < front || b.FreeLen() < p) {
    // The caller left too little room: move the content into a buffer that has it.
    auto nb = buf::Buffer::WithHeadroom(front, front + l + p);
    nb.Write(b.Bytes());
    b = std::move(nb);
  }
  auto h = b.ExtendHeader(front);
  size_t k = 0;
  if (!writeOnceUserUUID_.empty()) {
    std::memcpy(h.data(), writeOnceUserUUID_.data(), writeOnceUserUUID_.size());
    k = writeOnceUserUUID_.size();
    // Emptying it is what limits the id to the first frame; front above was computed while it was
    // still full.
    writeOnceUserUUID_.clear();
  }
  h[k] = std::byte(command);
  // Both lengths are two bytes, high byte first, so the content may not exceed 65535 bytes. Writes
  // are cut by ReshapeBuffer before they get here.
  h[k + 1] = std::byte(l >> 8);
  h[k + 2] = std::byte(l);
  h[k + 3] = std::byte(p >> 8);
  h[k + 4] = std::byte(p);
  // Zeros rather than whatever the pooled storage held before.
  std::memset(b.Free().data(), 0, p);
  b.Extend(p);
  log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", int(command), int(l), int(p));
}

Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  if (!net::InThread(Executor()))
    co_return co_await net::RunOn(Executor(), shared_from_this(), writeBuffer(std::move(b)));
  co_return co_await writeBuffer(std::move(b));
}

Task<Result<void>> Conn::writeBuffer(buf::Buffer b) {
  assert(net::InThread(Executor()));  // the filter is shared with the read side
  if (!writeFilterApplicationData_) co_return co_await writer()->WriteBuffer(std::move(b));
  // An empty write still produces a frame, of padding alone, and doesn't use up one of the
  // filter's chunks.
  if (b.Empty()) {
    ApplyPadding(b, kContinue, true);
    co_return co_await writer()->WriteBuffer(std::move(b));
  }
  filter_.FilterTLS(b.Bytes());
  auto pieces = ReshapeBuffer(std::move(b), FrontHeadroom(), RearHeadroom());
  // Becomes false with the frame that ends the framing; later pieces of the same write then go out
  // bare.
  bool padding = true;
  for (auto& piece : pieces) {
    Command command = kContinue;
    if (padding) {
      auto bytes = piece.Bytes();
      // An application data record at the start of a piece means that the inner handshake is over,
      // so this is the last padded frame.
      if (filter_.isTLS && bytes.size() > 6 && startsWith(bytes, kApplicationData)) {
        command = kEnd;
        if (filter_.enableXTLS) {
          command = kDirect;
          writeDirect_ = true;
        }
        writeFilterApplicationData_ = false;
        padding = false;
      } else if (!filter_.isTLS12orAbove && filter_.packetsToFilter <= 1) {
        command = kEnd;
        writeFilterApplicationData_ = false;
        padding = false;
      }
      ApplyPadding(piece, command, filter_.isTLS);
    }
    // The later pieces are released with the vector when this write fails.
    auto w = co_await writer()->WriteBuffer(std::move(piece));
    if (!w) co_return w;
    if (command == kDirect) {
      // Set only after the frame has been written: the peer must read the direct command through
      // the outer layer before it can switch itself. writeDirect_, set earlier, serves Close and
      // Upstream.
      writerDirect_ = true;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (!net::InThread(Executor())) co_return co_await net::RunOn(Executor(), shared_from_this(), Write(b));
  if (!writeFilterApplicationData_) co_return co_await writer()->Write(b);
  size_t front = FrontHeadroom();
  auto nb = buf::Buffer::WithHeadroom(front, front + b.size() + RearHeadroom());
  nb.Write(b);
  auto r = co_await writeBuffer(std::move(nb));
  if (!r) co_return Fail(r.error());
  // The caller gets the count of its own bytes; header and padding don't show.
  co_return b.size();
}

// --- reading ---

size_t Conn::takeSide(std::span<std::byte> out) {
  size_t n = std::min(out.size(), readRemainingBuffer_.Len());
  std::memcpy(out.data(), readRemainingBuffer_.Bytes().data(), n);
  readRemainingBuffer_.Advance(n);
  // The release matters: readInto takes a non-null buffer as data waiting, and an empty one left
  // here would make it return 0 bytes.
  if (readRemainingBuffer_.Empty()) readRemainingBuffer_.Release();
  return n;
}

Task<Result<size_t>> Conn::readInto(std::span<std::byte> out) {
  assert(net::InThread(Executor()));
  if (out.empty()) co_return size_t(0);
  for (;;) {
    if (!readRemainingBuffer_.IsNull()) co_return takeSide(out);
    if (readRemainingContent_ > 0) {
      size_t n = std::min(readRemainingContent_, std::max(out.size(), size_t(8192)));
      if (out.size() >= n) {
        auto r = co_await reader()->Read(out.first(n));
        if (!r) co_return Fail(r.error());
        readRemainingContent_ -= *r;
        filter_.FilterTLS(out.first(*r));
        co_return *r;
      }
      auto side = buf::Buffer::New(n);
      auto r = co_await reader()->Read(side.Free().first(n));
      if (!r) co_return Fail(r.error());
      side.Extend(*r);
      readRemainingContent_ -= *r;
      filter_.FilterTLS(side.Bytes());
      readRemainingBuffer_ = std::move(side);
      co_return takeSide(out);
    }
    if (readRemainingPadding_ > 0) {
      std::array<std::byte, 512> sink;
      while (readRemainingPadding_ > 0) {
        auto r = co_await reader()->Read(std::span(sink).first(std::min(sink.size(), readRemainingPadding_)));
        if (!r) co_return Fail(r.error());
        readRemainingPadding_ -= *r;
      }
    }
    if (!readProcess_) co_return co_await reader()->Read(out);
    switch (readLastCommand_) {
      case kContinue: {
        // A read cut short inside the header (a deadline) keeps what it took: the next read goes
        // on in the same header.
        auto& h = readHeader_;
        size_t len = readFilterUUID_ ? kHeaderWithId : kHeader;
        while (readHeaderGot_ < len) {
          auto r = co_await reader()->Read(std::span(h).subspan(readHeaderGot_, len - readHeaderGot_));
          if (!r) co_return Fail(r.error());
          readHeaderGot_ += *r;
        }
        readHeaderGot_ = 0;
        size_t k = 0;
        if (readFilterUUID_) {
          readFilterUUID_ = false;
          if (!std::equal(userUUID_.begin(), userUUID_.end(), h.begin())) {
            // The user id is a secret: the text names the fault, not the bytes.
            log::Errorln("XTLS Vision server responded unknown UUID: %s", std::string("<uuid>"));
            co_return Fail(Errorf("XTLS Vision server responded unknown UUID: %s", std::string("<uuid>")));
          }
          k = 16;
        }
        readLastCommand_ = uint8_t(h[k]);
        readRemainingContent_ = get16(h, k + 1);
        readRemainingPadding_ = get16(h, k + 3);
        log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d", int(readLastCommand_),
                     int(readRemainingContent_), int(readRemainingPadding_));
        continue;
      }
      case kEnd: readProcess_ = false; continue;
      case kDirect: {
        // What the outer layer already holds comes first: its opened plaintext, then the raw
        // bytes it read past its last record.
        size_t moved = 0;
        if (input_) {
          moved += layer_->TakeQueued(tls::RawView::Queue::Input, out);
          if (layer_->QueuedLen(tls::RawView::Queue::Input) > 0) co_return moved;
          input_ = false;
        }
        if (rawInput_) {
          moved += layer_->TakeQueued(tls::RawView::Queue::RawInput, out.subspan(moved));
          if (layer_->QueuedLen(tls::RawView::Queue::RawInput) > 0) co_return moved;
          rawInput_ = false;
        }
        readProcess_ = false;
        readDirect_ = true;
        log::Debugln("XTLS Vision direct read start");
        if (moved > 0) co_return moved;
        continue;
      }
      default:
        log::Debugln("XTLS Vision read unknown command: %d", int(readLastCommand_));
        co_return Fail(Errorf("XTLS Vision read unknown command: %d", int(readLastCommand_)));
    }
  }
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (!net::InThread(Executor())) co_return co_await net::RunOn(Executor(), shared_from_this(), Read(b));
  co_return co_await readInto(b);
}

Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  if (!net::InThread(Executor())) co_return co_await net::RunOn(Executor(), shared_from_this(), ReadBuffer(b));
  // Once the framing is over, the buffer goes down as it is. Until then b must have free space,
  // since readInto returns 0 for an empty span.
  if (!readProcess_) co_return co_await reader()->ReadBuffer(b);
  auto r = co_await readInto(b.Free());
  if (!r) co_return Fail(r.error());
  b.Extend(*r);
  co_return Result<void>{};
}

}  // namespace vantorel::vless::vision
