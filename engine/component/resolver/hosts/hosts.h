#pragma once
// The operating system's hosts file, read on demand and cached: re-read at most every 5 seconds,
// and only when its modification time or size changed.

#include <string>
#include <vector>

namespace vantorel::hosts {

// The address texts the hosts file gives for host (empty when none).
std::vector<std::string> LookupStaticHost(const std::string& host);

// Reads another file instead of /etc/hosts and forgets the cache (tests).
void SetHostsPathForTest(const std::string& path);

}  // namespace vantorel::hosts
