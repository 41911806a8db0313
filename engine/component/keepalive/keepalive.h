#pragma once
// Process-wide TCP keep-alive settings, applied to dial and listen configurations and to single
// connections. Written when a configuration is applied; read once at the start of each dial.

#include <chrono>

#include "common/net/conn.h"
#include "common/utils/callback.h"

namespace vantorel::keepalive {

using Duration = std::chrono::nanoseconds;

// Keep-alive of one socket. A zero idle, interval or count means the default: 15 s idle, 15 s
// between probes, 9 unanswered probes. A negative value leaves the socket's own setting.
struct KeepAliveConfig {
  bool Enable = false;
  Duration Idle{0};
  Duration Interval{0};
  int Count = 0;
};

// The keep-alive part of a dial or listen configuration.
struct NetKeepAlive {
  // Period used when Config is not enabled; negative: keep-alive is not turned on.
  Duration KeepAlive{0};
  KeepAliveConfig Config;
};

void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
// Stores the switch, then announces it on DisableKeepAliveNotice.
void SetDisableKeepAlive(bool disable);
bool DisableKeepAlive();

// Writes the keep-alive part of a dial (listen) configuration from the current settings.
void SetNetDialer(NetKeepAlive& dialer);
void SetNetListenConfig(NetKeepAlive& listenConfig);

// Applies a configuration's keep-alive part to a new socket of that configuration.
void ApplyNetKeepAlive(int fd, const NetKeepAlive& cfg);
// Applies one keep-alive configuration to a socket; socket errors are returned.
Result<void> ApplyKeepAliveConfig(int fd, const KeepAliveConfig& cfg);

// Applies the current settings to a live TCP socket; errors of the socket layer are ignored.
void TCPKeepAlive(int fd);
// The same for a connection that has a TCP socket of its own; any other connection is left alone.
void TCPKeepAlive(const net::Conn& conn);

// Hears each change of the keep-alive-off switch (the inbound listeners re-apply their settings).
utils::Callback<bool>& DisableKeepAliveNotice();

}  // namespace vantorel::keepalive
