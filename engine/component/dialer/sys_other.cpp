#ifndef __linux__

#include "common/net/conn.h"
#include "component/dialer/sys.h"

// Systems without routing marks, multipath TCP sockets or Fast Open on connect: the dialer warns
// about marks and dials plain TCP.
namespace vantorel::dialer::sys {

bool MarkSupported() { return false; }
Result<void> SetMark(int, int) { return Fail(net::ErrNotSupported()); }
int OpenMultipathTCP(int) { return -1; }
Result<void> EnableFastOpenConnect(int) { return Fail(net::ErrNotSupported()); }
bool FastOpenConnectEnabled(int) { return false; }

}  // namespace vantorel::dialer::sys

#endif  // !__linux__
