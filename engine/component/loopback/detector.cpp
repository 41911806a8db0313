#include "component/loopback/detector.h"

#include <atomic>
#include <optional>

#include "common/callback/callback.h"
#include "common/text/strings.h"
#include "component/iface/iface.h"

namespace vantorel::loopback {
namespace {

std::atomic<bool>& disabled() {
  static std::atomic<bool> d{text::EnvBool("DISABLE_LOOPBACK_DETECTOR")};
  return d;
}

// The address and port a connection's local address names, unmapped; none when unusable.
std::optional<AddrPort> localEndpoint(const NetAddr& local) {
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  AddrPort ap = m.AddrPort();
  ap.addr = ap.addr.Unmap();
  if (!ap.addr.IsValid()) return std::nullopt;
  return ap;
}

Error rejectError(const constant::Metadata& metadata) {
  return Errorf("%w to: %s", ErrReject(), metadata.RemoteAddress());
}

}  // namespace

const Error& ErrReject() {
  static const Error e = Error::New("reject loopback connection");
  return e;
}

Detector NewDetector() {
  Detector d;
  if (!disabled().load()) d.s_ = std::make_shared<Detector::Sets>();
  return d;
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) const {
  if (!s_) return conn;
  auto ap = localEndpoint(conn->LocalAddr());
  if (!ap) return conn;
  s_->connMap.Store(*ap, localEndpoint(conn->RemoteAddr()).value_or(AddrPort{}));
  return callback::NewCloseCallbackConn(std::move(conn), [s = s_, key = *ap] { s->connMap.LoadAndDelete(key); });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) const {
  if (!s_) return conn;
  auto ap = localEndpoint(conn->LocalAddr());
  if (!ap) return conn;
  s_->packetConnMap.Store(ap->port, true);
  return callback::NewCloseCallbackPacketConn(std::move(conn),
                                              [s = s_, port = ap->port] { s->packetConnMap.LoadAndDelete(port); });
}

Result<void> Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!s_) return {};
  AddrPort src{metadata.SrcIP.Unmap(), metadata.SrcPort};
  if (!src.addr.IsValid()) return {};
  auto [farEnd, found] = s_->connMap.Load(src);
  if (!found) return {};
  const bool loop = !farEnd.addr.IsValid() || farEnd == AddrPort{metadata.DstIP.Unmap(), metadata.DstPort} ||
                    farEnd == AddrPort{metadata.InIP.Unmap(), metadata.InPort};
  if (loop) return Fail(rejectError(metadata));
  return {};
}

Result<void> Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!s_) return {};
  IPAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return Fail(local.error());
  if ((*local || src.IsLoopback()) && s_->packetConnMap.Load(metadata.SrcPort).second) {
    return Fail(rejectError(metadata));
  }
  return {};
}

namespace detail {
void ReloadSwitch() { disabled().store(text::EnvBool("DISABLE_LOOPBACK_DETECTOR")); }
}  // namespace detail

}  // namespace vantorel::loopback
