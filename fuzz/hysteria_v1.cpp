// The Hysteria (version 1) readers on what a server or client sends. The first input byte picks
// the mode: the stream messages (server hello and response, client hello and request, read in
// pieces of the byte's size), a sequence of datagrams unpacked and fed to the reassembly, or
// datagrams through the XPlus and wechat-video decoders. Every unpacked message must pack back to
// the bytes it came from; a reassembled message never holds more than 255 fragments' worth.
#include <cstdint>
#include <cstring>
#include <span>

#include "input_conn.h"
#include "protocol/hysteria/conns/wechat.h"
#include "protocol/hysteria/core/protocol.h"
#include "protocol/hysteria/obfs/obfs.h"

using namespace vantorel;
using namespace vantorel::hysteria;

namespace {

// Each datagram: a length byte, then that many bytes.
template <class F>
void eachDatagram(std::span<const uint8_t> in, F f) {
  while (!in.empty()) {
    size_t n = std::min<size_t>(in[0], in.size() - 1);
    f(std::as_bytes(in.subspan(1, n)));
    in = in.subspan(1 + n);
  }
}

void datagrams(std::span<const uint8_t> in) {
  core::Defragger d;
  eachDatagram(in, [&](std::span<const std::byte> dg) {
    core::UDPMessage m;
    if (!m.Unpack(dg)) return;
    auto packed = m.Pack();
    if (!packed || packed->size() != dg.size() || std::memcmp(packed->data(), dg.data(), dg.size()) != 0) {
      __builtin_trap();
    }
    auto whole = d.Feed(std::move(m));
    if (whole && (whole->FragCount > 1 || whole->Data.size() > 255u * 65535u)) __builtin_trap();
    if (whole) (void)whole->Pack();
  });
}

void obfuscated(std::span<const uint8_t> in) {
  obfs::XPlusObfuscator x(std::string_view("fuzz key"));
  obfs::DummyObfuscator dummy;
  std::byte out[512];
  eachDatagram(in, [&](std::span<const std::byte> dg) {
    size_t n = x.Deobfuscate(dg, out);
    if (n > 0 && n + obfs::XPlusObfuscator::kSaltLen != dg.size()) __builtin_trap();
    if (dg.size() > conns::ObfsWeChatUDPConn::kHeaderLen) {
      size_t m = dummy.Deobfuscate(dg.subspan(conns::ObfsWeChatUDPConn::kHeaderLen), out);
      if (m + conns::ObfsWeChatUDPConn::kHeaderLen != dg.size()) __builtin_trap();
    }
  });
}

void stream(std::span<const uint8_t> in, size_t step) {
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>("", in, step, ex);
    auto sh = co_await core::ReadServerHello(*conn);
    if (!sh) co_return;
    auto resp = co_await core::ReadServerResponse(*conn);
    if (!resp) co_return;
    auto ch = co_await core::ReadClientHello(*conn);
    if (!ch) co_return;
    auto req = co_await core::ReadClientRequest(*conn);
    if (!req) co_return;
    auto again = core::EncodeClientRequest(req->UDP, req->Host, req->Port);
    if (!again) __builtin_trap();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: stream(in, data[0] / 3 + 1); break;
    case 1: datagrams(in); break;
    default: obfuscated(in); break;
  }
  return 0;
}
