/*
 * Holds two independent process-wide settings in atomics, so threads may read and change them
 * without a lock.
 */
#include "component/profile/profile.h"

#include <atomic>
#include <memory>

namespace vantorel::profile {

namespace {
std::atomic<bool> storeSelected{true};
std::atomic<std::shared_ptr<const std::string>>& testURL() {
  static std::atomic<std::shared_ptr<const std::string>> u{
      std::make_shared<const std::string>("https://www.gstatic.com/generate_204")};
  return u;
}
}  // namespace

bool StoreSelected() { return storeSelected.load(); }
void SetStoreSelected(bool on) { storeSelected.store(on); }

std::string DefaultTestURL() { return *testURL().load(); }
// Swaps in a whole new string, so a concurrent reader copies either the old URL or the new one.
void SetDefaultTestURL(std::string url) { testURL().store(std::make_shared<const std::string>(std::move(url))); }

}  // namespace vantorel::profile
