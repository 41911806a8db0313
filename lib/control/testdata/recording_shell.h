/*
 * Keeps calls in public lists and counters and answers from preset fields without waiting, so a
 * test sets dialogAnswer and openerWorks before it runs a flow and reads the records afterwards.
 * Nothing is cleared between calls.
 */
#pragma once
// The screens' port as the flows' tests see it: everything recorded, the dialog answered as told.
#include <optional>
#include <string>
#include <vector>

#include "control/shell.h"

namespace vantorel::app::testing {

struct RecordingShell final : Shell {
  std::vector<std::string> toasts;
  std::vector<std::string> loading;
  int loadingHidden = 0;
  std::vector<ShellPage> pages;
  std::vector<std::string> dialogs;
  // None until a test sets it, which a flow sees as a dismissed dialog.
  std::optional<bool> dialogAnswer;
  std::vector<std::string> opened;
  bool openerWorks = true;
  int shown = 0;
  int hidden = 0;

  // notice() keeps its base form, so its texts land here too, in call order with plain toasts.
  void toast(const std::string& text) override { toasts.push_back(text); }
  void showLoading(const std::string& text, int) override { loading.push_back(text); }
  void hideLoading() override { ++loadingHidden; }
  Task<std::optional<bool>> showCommonDialog(std::string title, std::string content) override {
    // Title "A" with content "b" is kept as "A|b".
    dialogs.push_back(title + "|" + content);
    co_return dialogAnswer;
  }
  void replaceAllPages(ShellPage page) override { pages.push_back(page); }
  Task<> showWindow() override {
    ++shown;
    co_return;
  }
  Task<> hideWindow() override {
    ++hidden;
    co_return;
  }
  bool openUrl(const std::string& url) override {
    // Recorded before the answer, so a refused address is listed too.
    opened.push_back(url);
    return openerWorks;
  }
  bool pushPage(const QString& name, const QVariantMap&) override {
    pushed.push_back(name.toStdString());
    return true;
  }
  // Only counts: the names in pushed stay after a return to the root.
  void popToRoot() override { ++poppedToRoot; }
  std::vector<std::string> pushed;
  int poppedToRoot = 0;
};

}  // namespace vantorel::app::testing
