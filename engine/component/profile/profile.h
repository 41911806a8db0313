#pragma once
// Engine-wide switches of the profile: whether group selections are remembered in the cache file,
// and the default test URL that groups and delay tests use when they name none.

#include <string>

namespace vantorel::profile {

// True from start until a configuration sets it.
bool StoreSelected();
void SetStoreSelected(bool on);

// An HTTPS URL with the path "/generate_204" on an endpoint that answers 204.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

}  // namespace vantorel::profile
