// A shared library loaded by its soname the first time one of its functions is
// needed, so that a process that never needs it never pays for loading it.
//
//   common::LazyLibrary& sqlite() { static common::LazyLibrary lib("libsqlite3.so.0"); return lib; }
//   int sqlite3_close(sqlite3* db) { return sqlite().function<decltype(&::sqlite3_close)>("sqlite3_close")(db); }
//
// Thread-safe: the library is loaded once, and stays loaded for the life of the
// process, as a linked library would.
#pragma once

#include <mutex>
#include <string>

namespace kelvane::common {

class LazyLibrary {
 public:
  explicit LazyLibrary(std::string soname) : soname_(std::move(soname)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  /// The address of `name`, loading the library first if needed. Throws
  /// std::runtime_error naming the soname when it cannot be loaded or lacks `name`.
  void* symbol(const char* name);

  template <typename Function>
  Function function(const char* name) {
    return reinterpret_cast<Function>(symbol(name));
  }

  /// Sets `function` to the library's `name`; throws as symbol() does.
  template <typename Function>
  void bind(Function& function, const char* name) {
    function = this->function<Function>(name);
  }

 private:
  std::string soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kelvane::common

/// In a forwarder of a library function: `function`, the library's own function of
/// the same name, looked up once (the first call loads the library).
#define KELVANE_LAZY_FUNCTION(library, name) static const auto function = (library).function<decltype(&::name)>(#name)
