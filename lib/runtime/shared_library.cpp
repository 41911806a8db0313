/*
 * Opens a library with dlopen in the constructor and resolves exports with dlsym on demand,
 * keeping each address in a map under a mutex; the destructor closes the handle, so no address may
 * be used after it.
 */
#include "runtime/shared_library.h"

#include <dlfcn.h>

#include "runtime/errors.h"

namespace vantorel::app {

SharedLibrary::SharedLibrary(std::string name, std::string what) : name_(std::move(name)), what_(std::move(what)) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    throw AppError("cannot open " + what_ + " " + name_ + ": " + (why ? why : "unknown error"));
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) {
  std::lock_guard lock(mutex_);
  auto it = bindings_.find(name);
  if (it != bindings_.end()) return it->second;
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) throw AppError(what_ + " " + name_ + " has no export " + name);
  bindings_.emplace(name, p);
  return p;
}

}  // namespace vantorel::app
