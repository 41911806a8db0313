#include "transport/quic/connection.h"

namespace vantorel::quic {

namespace {
Error notBuilt() {
  static const Error* e = new Error(Error::New("quic: connection core not built yet"));
  return *e;
}
}  // namespace

struct ConnectionCore::Impl {};

ConnectionCore::ConnectionCore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConnectionCore::~ConnectionCore() = default;

Result<std::unique_ptr<ConnectionCore>> ConnectionCore::NewClient(MonoTime, ClientOptions) { return Fail(notBuilt()); }
Result<std::unique_ptr<ConnectionCore>> ConnectionCore::NewServer(MonoTime, ServerOptions) { return Fail(notBuilt()); }
void ConnectionCore::Receive(MonoTime, const NetAddr&, std::span<const std::byte>) {}
SendResult ConnectionCore::Send(MonoTime, std::span<std::byte>, size_t) { return {}; }
size_t ConnectionCore::MaxDatagramSize() const { return 1280; }
MonoTime ConnectionCore::NextTimeout() const { return kNoTimeout; }
void ConnectionCore::OnTimeout(MonoTime) {}
std::vector<Event> ConnectionCore::TakeEvents() { return {}; }
bool ConnectionCore::HasEvents() const { return false; }
bool ConnectionCore::IsClient() const { return false; }
bool ConnectionCore::HandshakeComplete() const { return false; }
bool ConnectionCore::HandshakeConfirmed() const { return false; }
bool ConnectionCore::IsClosed() const { return true; }
bool ConnectionCore::IsTerminated() const { return true; }
std::optional<Error> ConnectionCore::CloseError() const { return notBuilt(); }
ConnectionState ConnectionCore::State() const { return {}; }
NetAddr ConnectionCore::RemoteAddr() const { return {}; }
NetAddr ConnectionCore::LocalAddr() const { return {}; }
ConnectionID ConnectionCore::SourceConnectionID() const { return {}; }
Result<Bytes> ConnectionCore::ExportKeyingMaterial(std::string_view, std::span<const uint8_t>, size_t) const {
  return Fail(notBuilt());
}
void ConnectionCore::SetCongestionControl(CongestionControlPtr) {}
bool ConnectionCore::InitiateKeyUpdate() { return false; }
void ConnectionCore::Close(uint64_t, std::string_view, bool) {}
Result<StreamID> ConnectionCore::OpenStream(bool) { return Fail(notBuilt()); }
bool ConnectionCore::CanOpenStream(bool) const { return false; }
Result<size_t> ConnectionCore::StreamWrite(StreamID, std::span<const std::byte>, bool) { return Fail(notBuilt()); }
size_t ConnectionCore::StreamWritable(StreamID) const { return 0; }
Result<void> ConnectionCore::StreamCloseWrite(StreamID) { return Fail(notBuilt()); }
void ConnectionCore::StreamReset(StreamID, uint64_t) {}
void ConnectionCore::StreamStopSending(StreamID, uint64_t) {}
Result<ReadResult> ConnectionCore::StreamRead(StreamID, std::span<std::byte>) { return Fail(notBuilt()); }
Result<ReadResult> ConnectionCore::StreamPeek(StreamID, std::span<std::byte>) const { return Fail(notBuilt()); }
size_t ConnectionCore::StreamReadable(StreamID) const { return 0; }
bool ConnectionCore::StreamExists(StreamID) const { return false; }
Result<void> ConnectionCore::SendDatagram(std::span<const std::byte>) { return Fail(notBuilt()); }
std::optional<Bytes> ConnectionCore::ReceiveDatagram() { return std::nullopt; }
int64_t ConnectionCore::MaxDatagramPayload() const { return 0; }

}  // namespace vantorel::quic
