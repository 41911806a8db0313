#include "component/profile/profile.h"

#include <atomic>
#include <memory>

#include "common/atomic/shared_ptr.h"

namespace vantorel::profile {

namespace {
std::atomic<bool> storeSelected{true};
atomic::SharedPtr<const std::string>& testURL() {
  static atomic::SharedPtr<const std::string> u{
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
