// MMDB files as the country and ASN readers open them: the library checks the file; our readers
// walk the records they find (lists, texts, maps) and must stay in bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "component/mmdb/mmdb.h"

// libmaxminddb 1.7 drops the data pool of a metadata walk that fails while it opens a malformed
// file (a few KiB per failed open); that is the library's, not the readers', so it is not reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel;
  int fd = ::memfd_create("mmdb", 0);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == ssize_t(size)) {
    auto db = mmdb::Database::Open("/proc/self/fd/" + std::to_string(fd));
    if (db) {
      mmdb::IPReader ip(*db);
      mmdb::ASNReader asn(*db);
      for (const char* a : {"1.2.3.4", "127.0.0.2", "2001:db8::1", "0.0.0.0"}) {
        auto addr = *IPAddr::Parse(a);
        (void)ip.LookupCode(addr);
        (void)asn.LookupASN(addr);
      }
    }
  }
  ::close(fd);
  return 0;
}
