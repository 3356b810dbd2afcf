#include "common/lazy_library.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace kelvane::common {

void* LazyLibrary::symbol(const char* name) {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = "cannot load " + soname_ + ": " + (why ? why : "unknown error");
    }
  });
  if (handle_ == nullptr) throw std::runtime_error(error_);
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) throw std::runtime_error(soname_ + " lacks " + name);
  return found;
}

}  // namespace kelvane::common
