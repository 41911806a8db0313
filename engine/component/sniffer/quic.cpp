/*
 * Wraps a UDP flow's sender and looks for the server name in the QUIC packets passing through.
 * Send feeds each packet to wire::ReadInitial, which calls back OnCrypto to collect handshake
 * bytes and OnPacketDone to try parsing them. DoSniff waits for that to end, applies the name if
 * there is one, then continues with the inner sender. lock_ guards the state they share, and once
 * closed_ is set sniffing does not resume.
 */
#include "component/sniffer/quic.h"

#include <mutex>

#include "component/sniffer/errors.h"

namespace vantorel::sniffer {

Result<std::string> QuicSniffer::SniffData(std::span<const std::byte>) const { return Fail(ErrUnsupportedSniffer()); }

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

QuicPacketSender::QuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace)
    : replace_(std::move(replace)), sender_(std::move(sender)), chClose_(WithCancel(Context::Background())) {}

QuicPacketSender::~QuicPacketSender() { closeSniff(); }

void QuicPacketSender::AddMapping(const constant::Metadata& original, const constant::Metadata& metadata) {
  sender_->AddMapping(original, metadata);
}

Task<void> QuicPacketSender::Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) {
  return sender_->Process(std::move(pc), std::move(wb));
}

IPAddr QuicPacketSender::RestoreReadFrom(const IPAddr& from) { return sender_->RestoreReadFrom(from); }

void QuicPacketSender::Close() {
  sender_->Close();
  closeSniff();
}

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  // Reads the packet before it is moved away. One that fails to parse ends sniffing for the whole
  // flow, but is still forwarded.
  if (!Closed() && !ReadQuicData(packet->Data())) closeSniff();
  sender_->Send(std::move(packet));
}

Task<Result<void>> QuicPacketSender::DoSniff(constant::Metadata& metadata) {
  {
    // The wait ends at the timeout or as soon as closeLocked cancels chClose_, whichever comes
    // first.
    auto [wait, stop] = WithTimeout(chClose_.first, kQuicSniffWait);
    co_await wait.Wait();
    stop();
  }
  // A name is stored only together with closing, so after this close a present result means
  // sniffing finished before the wait ran out.
  closeSniff();
  {
    std::shared_lock lk(lock_);
    if (result_ && replace_) replace_(metadata, *result_);
  }
  co_return co_await sender_->DoSniff(metadata);
}

Result<void> QuicPacketSender::ReadQuicData(std::span<const std::byte> payload) {
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  // Decryption works outside the lock, in a pooled buffer of its own.
  buf::Buffer scratch = buf::Buffer::New(p.size());
  wire::Status st = wire::ReadInitial(p, {reinterpret_cast<uint8_t*>(scratch.Raw()), p.size()}, *this);
  if (st != wire::Status::kOk) return Fail(StatusError(st));
  return {};
}

bool QuicPacketSender::Closed() {
  std::shared_lock lk(lock_);
  return closed_;
}

wire::Status QuicPacketSender::OnCrypto(uint64_t offset, std::span<const uint8_t> data) {
  std::unique_lock lk(lock_);
  if (closed_) return wire::Status::kOk;  // the frame walk stops at its next check
  if (buffer_.IsNull()) buffer_ = buf::Buffer::New(wire::kMaxCryptoData);
  stream_.Write({reinterpret_cast<uint8_t*>(buffer_.Raw()), wire::kMaxCryptoData}, offset, data);
  return wire::Status::kOk;
}

wire::Status QuicPacketSender::OnPacketDone() {
  std::string name;
  {
    std::shared_lock lk(lock_);
    if (closed_ || buffer_.IsNull()) return wire::Status::kOk;
    auto msg = stream_.Complete({reinterpret_cast<const uint8_t*>(buffer_.Raw()), wire::kMaxCryptoData});
    // The hello is not complete yet; a later packet may bring the rest.
    if (msg.empty()) return wire::Status::kOk;
    wire::Sniffed s = wire::ParseClientHello(msg);
    if (s.status != wire::Status::kOk) return s.status;
    // Copied while the lock is held, because closing releases the buffer that was parsed. A shared
    // lock cannot be upgraded, so closed_ is checked again under the exclusive one. result_ is set
    // before closeLocked wakes DoSniff.
    name.assign(s.host);
  }
  std::unique_lock lk(lock_);
  if (closed_) return wire::Status::kOk;
  result_ = std::move(name);
  closeLocked();
  return wire::Status::kOk;
}

void QuicPacketSender::closeSniff() {
  std::unique_lock lk(lock_);
  closeLocked();
}

// The caller must hold lock_ exclusively. Repeated calls do nothing, so Close, DoSniff and the
// destructor can each close.
void QuicPacketSender::closeLocked() {
  if (closed_) return;
  closed_ = true;
  chClose_.second();
  buffer_.Release();
  stream_.Reset();
}

}  // namespace vantorel::sniffer
