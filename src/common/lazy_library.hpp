// A shared library loaded by its soname the first time one of its functions is
// needed, so that a process that never needs it never pays for loading it.
//
// Each user keeps the functions it calls in a struct of pointers, bound once, and
// calls through it; no name of the library is declared or redefined in our code:
//
//   struct SqliteFunctions { decltype(&::sqlite3_close) close = nullptr; };
//   const SqliteFunctions& libsqlite3() {
//     static const SqliteFunctions functions = [] {
//       static common::LazyLibrary lib("libsqlite3.so.0");
//       SqliteFunctions f;
//       lib.bind(f.close, "sqlite3_close");
//       return f;
//     }();
//     return functions;
//   }
//   ...
//   libsqlite3().close(db);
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
