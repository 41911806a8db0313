#include "constant/tunnel.h"

namespace vantorel::constant {

namespace {

class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  NetAddr LocalAddr() const override { return packet_->LocalAddr(); }
  Clock::duration IdleTimeout() const override { return packet_->IdleTimeout(); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    auto packet = packet_;  // the reply may outlive this adapter's last other holder
    co_return co_await packet->WriteBack(b, from);
  }
  const std::string& Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace vantorel::constant
