/*
 * Turns a controller name, a window counted in packets and a packet size into a congestion
 * controller, and installs it on a connection. A table lookup first yields parameters in bytes, a
 * second step constructs the sender from them, and the installer runs both, touching the
 * connection only when both succeed. No state is kept between calls.
 */
#include "transport/congestion/controller.h"

#include <array>
#include <random>
#include <utility>

#include "common/log/log.h"
#include "transport/congestion/bbr_sender.h"
#include "transport/congestion/cubic_sender.h"
#include "transport/congestion/v2/bbr_sender.h"
#include "transport/quic/quic.h"

namespace vantorel::congestion {

namespace {

using quic::ByteCount;

constexpr ByteCount kUnsetPacketSize = 1280;
constexpr int64_t kDefaultCwndPackets = 32;
constexpr ByteCount kBuiltMaxWindowPackets = 20000;

// Ten packets of 1,280 bytes give an initial window of 12,800 and a maximum of 25,600,000. The
// profile stays empty here and is filled in by the lookup.
ControllerParams bbrParams(int64_t cwnd, ByteCount p) {
  return {ControllerKind::BBR, p, cwnd * p, kBuiltMaxWindowPackets * p, {}};
}
// The first BBR counts its windows in 1,280-byte packets whatever P is.
ControllerParams bbrV1Params(int64_t cwnd, ByteCount p) {
  // P still sets the datagram size, so with P = 1,452 the default window of 40,960 bytes holds
  // only 28 full datagrams.
  return {ControllerKind::BBRKelmV1, p, cwnd * 1280, 10000 * 1280, {}};
}
// CUBIC and Reno ignore cwnd: they start at 32 packets.
ControllerParams cubicParams(int64_t, ByteCount p) {
  return {ControllerKind::Cubic, p, kDefaultCwndPackets * p, kBuiltMaxWindowPackets * p, {}};
}
ControllerParams renoParams(int64_t, ByteCount p) {
  return {ControllerKind::NewReno, p, kDefaultCwndPackets * p, kBuiltMaxWindowPackets * p, {}};
}

// The names, compared exactly, and how each builds its controller from the window in packets
// (already defaulted) and P.
struct NamedController {
  std::string_view name;
  ControllerParams (*params)(int64_t cwnd, ByteCount p);
};
// Two names share bbrParams and so yield identical parameters; which of them was asked for is lost
// from here on.
constexpr std::array kControllers = {
    NamedController{"bbr", bbrParams},           NamedController{"bbr_kelm_v2", bbrParams},
    NamedController{"bbr_kelm_v1", bbrV1Params}, NamedController{"cubic", cubicParams},
    NamedController{"new_reno", renoParams},
};

// The name comes from the kind alone, so "bbr_kelm_v2" is reported as "bbr".
std::string_view kindName(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::BBR: return "bbr";
    case ControllerKind::BBRKelmV1: return "bbr_kelm_v1";
    case ControllerKind::Cubic: return "cubic";
    case ControllerKind::NewReno: return "new_reno";
  }
  return "unknown";
}

}  // namespace

ByteCount InitialPacketSize(const quic::Config& config) {
  return config.InitialPacketSize != 0 ? config.InitialPacketSize : kUnsetPacketSize;
}

std::optional<ControllerParams> ControllerParamsFor(std::string_view name, int64_t cwnd, ByteCount packetSize,
                                                    std::string_view profile) {
  // Defaulted before the lookup, so the builders see a positive count: -3 becomes 32.
  if (cwnd <= 0) cwnd = kDefaultCwndPackets;
  for (const NamedController& c : kControllers) {
    if (c.name != name) continue;
    ControllerParams params = c.params(cwnd, packetSize);
    // Only a view is stored, so the profile's characters must stay alive until the controller has
    // been constructed from these parameters.
    if (params.Kind == ControllerKind::BBR) params.Profile = profile;
    return params;
  }
  return std::nullopt;
}

Result<quic::CongestionControlPtr> NewController(const ControllerParams& params) {
  switch (params.Kind) {
    case ControllerKind::Cubic:
    case ControllerKind::NewReno:
      // MaxWindow is not passed on: this sender derives its own cap of 20,000 datagrams, which
      // then follows later changes of the datagram size.
      return std::make_unique<congestion::CubicSender>(params.Kind == ControllerKind::NewReno,
                                                       params.InitialDatagramSize, params.InitialWindow);
    case ControllerKind::BBRKelmV1: {
      // Each connection draws its PROBE_BW phases from a generator of its own.
      std::random_device seed;
      // Each draw supplies 32 bits; two are joined to fill the 64-bit seed.
      uint64_t s = (uint64_t(seed()) << 32) | seed();
      return std::make_unique<congestion::BBRSender>(params.InitialDatagramSize, params.InitialWindow, params.MaxWindow,
                                                     s);
    }
    case ControllerKind::BBR: {
      // The first PROBE_BW phase is drawn from the connection's own generator.
      std::random_device entropy;
      const uint64_t seed = (uint64_t{entropy()} << 32) | entropy();
      return std::make_unique<v2::BbrSender>(params.InitialDatagramSize, params.InitialWindow, params.MaxWindow,
                                             params.Profile, seed);
    }
  }
  // Reached only by a kind outside the four enumerators, since each case above returns.
  return std::unexpected(Errorf("congestion controller %s is not built yet", kindName(params.Kind)));
}

void SetCongestionController(quic::Connection& conn, std::string_view name, int64_t cwnd, std::string_view profile,
                             const quic::Config& config) {
  std::optional<ControllerParams> params = ControllerParamsFor(name, cwnd, InitialPacketSize(config), profile);
  if (!params) return;
  Result<quic::CongestionControlPtr> controller = NewController(*params);
  if (!controller) {
    log::Warnln("%s; keeping the built-in controller", controller.error());
    return;
  }
  // Ownership moves to the connection here, after both early returns, so a failed lookup or
  // construction leaves its current controller in place.
  conn.SetCongestionControl(std::move(*controller));
}

}  // namespace vantorel::congestion
