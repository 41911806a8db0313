#pragma once
// Page controllers found by type. A screen asks the registry for the controller it binds to and
// registers one when none is there; screens rebuild when the controller calls update().
#include <map>
#include <memory>
#include <typeindex>

#include "model/notifier.h"

namespace vantorel::app::pages {

class PageController : public Notifier {
  Q_OBJECT

 public:
  using Notifier::Notifier;
  // Calls every listener once, in the order they were added.
  Q_INVOKABLE void update() { notifyListeners(); }

 protected:
  friend class ControllerRegistry;
  // Runs once, when the registry takes the controller. The base schedules onReady for the next
  // turn of the loop (the screens will move it after their next frame); overrides call it first.
  virtual void onStart();
  virtual void onReady() {}
};

class ControllerRegistry {
 public:
  // The process's registry.
  static ControllerRegistry& instance();
  ControllerRegistry() = default;
  ~ControllerRegistry();
  ControllerRegistry(const ControllerRegistry&) = delete;
  ControllerRegistry& operator=(const ControllerRegistry&) = delete;

  // Registers c under its type and runs its start hook; when a controller of the type is
  // registered already, c is dropped unstarted and the registered one is returned.
  template <class T>
  T& put(std::unique_ptr<T> c, bool permanent = false) {
    return static_cast<T&>(putAs(typeid(T), std::move(c), permanent));
  }
  template <class T>
  T* find() const {
    return static_cast<T*>(findAs(typeid(T)));
  }
  template <class T>
  bool isRegistered() const {
    return findAs(typeid(T)) != nullptr;
  }
  // Removes and deletes the controller of the type; a permanent one only with force. Returns
  // whether one was removed. Deletion waits for the loop, as its own signal may be running.
  template <class T>
  bool remove(bool force = false) {
    return removeAs(typeid(T), force);
  }
  // Removes and deletes every controller at once (tests, and the registry's end).
  void clear();

 private:
  struct Entry {
    std::unique_ptr<PageController> controller;
    bool permanent = false;
  };
  PageController& putAs(std::type_index type, std::unique_ptr<PageController> c, bool permanent);
  PageController* findAs(std::type_index type) const;
  bool removeAs(std::type_index type, bool force);

  std::map<std::type_index, Entry> entries_;
};

}  // namespace vantorel::app::pages
