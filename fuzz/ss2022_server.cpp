// The 2022 server halves: a stream's request header and a datagram, for one fixed key on a fixed
// clock. The first byte picks the form: 0 sends the input as a stream as is; 1 seals a fixed
// header in time and the input after byte 1 as the variable header (so parsing reaches past the
// authentication), with the input's own length field; 2 hands the input to the datagram sessions
// as is; 3 seals the input after byte 1 as a datagram's main header and body under a valid
// separate header. Any input must end quietly, never crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "input_conn.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/ss2022/server.h"

using namespace vantorel;
using namespace vantorel::shadowsocks;

namespace {

constexpr int64_t kNow = 1'800'000'000;
const char* kKey = "AAECAwQFBgcICQoLDA0ODw==";  // bytes 0..15

std::chrono::system_clock::time_point fixedClock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  const ss2022::Method& m = *ss2022::FindMethod("2022-blake3-aes-128-gcm");
  ss2022::Bytes key(16);
  for (size_t i = 0; i < 16; ++i) key[i] = std::byte(i);
  std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  int form = data[0] % 4;
  std::vector<std::byte> in;
  if (form == 1) {
    in.assign(16, std::byte{7});  // salt
    auto aead = ss2022::SessionAead(m, key, std::span(in).first(16));
    shadowaead::ChunkSealer w(std::move(*aead), ss2022::kMaxChunk);
    size_t varLen = std::min(rest.size(), ss2022::kMaxChunk);
    in.resize(16 + ss2022::kRequestFixed + 16);
    ss2022::PutRequestFixed(in.data() + 16, kNow, varLen);
    w.SealMessage(in.data() + 16, ss2022::kRequestFixed);
    size_t at = in.size();
    in.insert(in.end(), rest.begin(), rest.begin() + varLen);
    in.resize(in.size() + 16);
    w.SealMessage(in.data() + at, varLen);
    in.insert(in.end(), rest.begin() + varLen, rest.end());
  } else if (form == 0) {
    in.assign(rest.begin(), rest.end());
  }
  if (form <= 1) {
    auto cipher = ss2022::NewServerCipher(m.name, kKey, fixedClock);
    if (!cipher) __builtin_trap();
    std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
      auto c = (*cipher)->StreamConn(std::make_shared<fuzzing::InputConn>(wire, ex));
      std::byte b[4096];
      for (int i = 0; i < 100000; ++i) {
        auto r = co_await c->Read(b);
        if (!r) break;
        if (*r == 0 || *r > sizeof b) __builtin_trap();
        if (i == 0) (void)co_await c->Write(std::span(b, 1));
      }
      (void)c->Close();
    });
    return 0;
  }
  ss2022::ServerSessions sessions(m, key, fixedClock);
  if (form == 3) {
    in.assign(16, std::byte{9});
    ss2022::Put64(in.data() + 8, 1);
    in.insert(in.end(), rest.begin(), rest.end());
    in.resize(in.size() + 16);
    auto aead = ss2022::SessionAead(m, key, std::span(in).first(8));
    (*aead)->Seal(reinterpret_cast<const uint8_t*>(in.data() + 4), in.data() + 16, rest.size());
    ss2022::AesBlock(key, in.data(), false);
  } else {
    in.assign(rest.begin(), rest.end());
  }
  NetAddr from = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:40000"));
  auto body = sessions.Open(in, from);
  if (!body) return 0;
  if (body->data() < in.data() || body->data() + body->size() > in.data() + in.size()) __builtin_trap();
  // An answer to the session just opened seals.
  auto out =
      buf::Buffer::WithHeadroom(sessions.Headroom(), sessions.Headroom() + body->size() + ss2022::kPacketTailroom);
  out.Write(*body);
  if (!sessions.Seal(out, from)) __builtin_trap();
  return 0;
}
