#pragma once
// Socket features of the dialer whose names and availability differ between operating systems.
// One implementation per platform (sys_linux.cpp, sys_other.cpp).

#include "common/error.h"

namespace vantorel::dialer::sys {

// Whether sockets can carry a routing mark here.
bool MarkSupported();
// Sets the socket's routing mark.
Result<void> SetMark(int fd, int mark);

// A new non-blocking multipath TCP socket of the family, or -1 when the system has none (the
// caller then opens plain TCP).
int OpenMultipathTCP(int family);

// Makes connect() return at once and send the SYN with the first write (Fast Open with early
// data). An error when the system cannot.
Result<void> EnableFastOpenConnect(int fd);
// Whether the socket has Fast Open on connect enabled.
bool FastOpenConnectEnabled(int fd);

}  // namespace vantorel::dialer::sys
