#pragma once
// What the account client shows the user. The screens come later; they implement this.
#include <string>

namespace vantorel::app::account {

class AccountUi {
 public:
  virtual ~AccountUi() = default;
  virtual void toast(const std::string& text) = 0;
  // The loading indicator with its text; closes by itself after autoCloseMs unless hidden first.
  virtual void showLoading(const std::string& text, int autoCloseMs) = 0;
  virtual void hideLoading() = 0;
};

}  // namespace vantorel::app::account
