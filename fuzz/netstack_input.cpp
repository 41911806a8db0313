// Packets from a tunnel into the stack device's input path: header checks, ICMP errors about
// flows, the user-space TCP's answers to segments of no flow, UDP delivery to an open socket and
// echo replies. The input is fed as one packet and, cut at its first byte's value, as two.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/device.h"

namespace {

using namespace vantorel;

struct Stack {
  Stack() {
    netstack::DeviceOptions o;
    o.Local = {*netstack::Prefix::Parse("10.8.0.2/24"), *netstack::Prefix::Parse("fd00::2/64")};
    o.MTU = 1420;
    o.QueueLimit = 64;  // nobody reads: the queue stays small
    dev = *netstack::Device::New(std::move(o));
    (void)dev->Start();
    sock4 = *dev->ListenUDP(*IPAddr::Parse("10.8.0.1"));
    sock6 = *dev->ListenUDP(*IPAddr::Parse("fd00::1"));
  }
  std::shared_ptr<netstack::Device> dev;
  net::PacketConnPtr sock4, sock6;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack s;
  std::span<const uint8_t> in(data, size);
  s.dev->Write(in);
  if (size > 1) {
    size_t cut = 1 + data[0] % (size - 1);
    std::span<const uint8_t> two[2] = {in.first(cut), in.subspan(cut)};
    s.dev->WriteBatch(two);
  }
  return 0;
}
