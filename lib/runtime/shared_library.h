#pragma once
// A shared library opened at run time rather than by the loader at start: the app pays for it
// (and for every library it brings) only when a feature first needs it. Exports are looked up by
// name at their first use and kept. Safe to use from any thread.
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantorel::app {

class SharedLibrary {
 public:
  // Opens name (the file dlopen looks for); what names the library in errors ("the engine
  // library"). Fails with AppError when it cannot be opened.
  SharedLibrary(std::string name, std::string what);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The export; fails with AppError when the library lacks it.
  void* symbol(const char* name);
  template <class F>
  F* bind(const char* name) {
    return reinterpret_cast<F*>(symbol(name));
  }
  // The same into a function pointer of the export's own type: bindTo(p, "archive_read_new").
  template <class P>
  void bindTo(P& pointer, const char* name) {
    pointer = reinterpret_cast<P>(symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::string name_;
  std::string what_;
  std::mutex mutex_;
  std::unordered_map<std::string, void*> bindings_;
};

}  // namespace vantorel::app
