/*
 * Keeps at most one controller per type and owns it until it is removed or the registry is
 * cleared. putAs stores a controller before it runs the start hook, so the hook can already find
 * it by type; findAs only lends a pointer.
 */
#include "pages/controller_registry.h"

#include <QPointer>

#include "runtime/clock.h"

namespace vantorel::app::pages {

void PageController::onStart() {
  QPointer<PageController> self(this);
  clock().singleShot(std::chrono::milliseconds(0), [self] {
    if (self) self->onReady();
  });
}

ControllerRegistry& ControllerRegistry::instance() {
  static ControllerRegistry registry;
  return registry;
}

ControllerRegistry::~ControllerRegistry() { clear(); }

PageController& ControllerRegistry::putAs(std::type_index type, std::unique_ptr<PageController> c, bool permanent) {
  if (auto it = entries_.find(type); it != entries_.end()) return *it->second.controller;
  PageController& added = *c;
  entries_[type] = Entry{std::move(c), permanent};
  added.onStart();
  return added;
}

PageController* ControllerRegistry::findAs(std::type_index type) const {
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : it->second.controller.get();
}

bool ControllerRegistry::removeAs(std::type_index type, bool force) {
  auto it = entries_.find(type);
  if (it == entries_.end() || (it->second.permanent && !force)) return false;
  // Ownership is taken out first, because erasing the entry would otherwise delete the controller
  // on the spot.
  PageController* c = it->second.controller.release();
  entries_.erase(it);
  c->deleteLater();
  return true;
}

void ControllerRegistry::clear() {
  // Not from a controller's own signal: the controllers go at once (also when the loop has ended).
  auto entries = std::move(entries_);
  // A moved-from map has no promised content, so it is emptied explicitly; the controllers die
  // with the local map.
  entries_.clear();
}

}  // namespace vantorel::app::pages
