#pragma once
// A WireGuard device of our own: Noise IKpsk2 handshakes with cookies, timers, transport data with
// counters and a replay window, several peers with allowed IPs and roaming endpoints; with
// `amnezia` set the AmneziaWG obfuscation keys are accepted as well (all of them zero behaves
// exactly as WireGuard). The device is configured through the UAPI "set" text (the cross-platform
// configuration protocol: private_key=, listen_port=, public_key=, preshared_key=, endpoint=,
// allowed_ip=, replace_allowed_ips=, persistent_keepalive_interval=, update_only=, remove=,
// replace_peers=, plus jc/jmin/jmax/s1-s4/h1-h4/i1-i5/j1-j3/itime for AmneziaWG).
//
// The device owns its bind and tun device: `Close` closes both. Keys are never logged (a
// configuration line with a key is shown with "(hidden)") and key material is wiped when released.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/task.h"
#include "protocol/wireguard/device/bind.h"

namespace vantorel::wireguard {

// Where the device's messages go: `verbose` for the course of handshakes and keys, `error` for
// failures. Either may be empty. Called from the device's tasks at any time.
struct Logger {
  std::function<void(std::string)> verbose;
  std::function<void(std::string)> error;
};

struct DeviceOptions {
  std::shared_ptr<TunDevice> tun;
  std::shared_ptr<Bind> bind;
  Logger logger;
  // Encryption and decryption workers. The device seals on its tun reader and opens on its bind
  // reader, outside its lock; 2 or more run the two on two threads, 0 (the default) and 1 on one.
  int workers = 0;
  // Accept the AmneziaWG keys (the WireGuard device refuses them).
  bool amnezia = false;
};

class Device {
 public:
  static std::shared_ptr<Device> Create(DeviceOptions options);
  virtual ~Device() = default;

  // Applies a UAPI "set" text (lines "key=value\n"; an empty text is accepted and changes
  // nothing). The whole text is read first: a bad line fails with its reason (never a key's
  // value) and nothing of the text is applied. Safe from any thread.
  virtual Result<> IpcSet(std::string_view text) = 0;
  // The UAPI "get" text of the current state, keys as hex (for tests and diagnostics: never log it).
  virtual std::string IpcGet() const = 0;
  // Brings the device up: opens the bind and starts the packet tasks; peers with an endpoint and
  // persistent keep-alive start their handshakes. Idempotent.
  virtual Task<Result<>> Up() = 0;
  // Processes one datagram as if the bind had received it from `from`, without the network:
  // decrypted packets go to the tun device, and what the device would send back is returned
  // instead of sent. For fuzzing and tests; works whether or not the device is up.
  virtual std::vector<std::vector<uint8_t>> Feed(std::span<const uint8_t> datagram, AddrPort from) = 0;
  // Takes the device down and closes the bind, the tun device and every task; wipes the keys.
  // Idempotent; the device cannot come up again.
  virtual void Close() = 0;
};

}  // namespace vantorel::wireguard
