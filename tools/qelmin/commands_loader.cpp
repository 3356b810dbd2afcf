// The command module is loaded by its file name: the dynamic loader finds it through
// qelmin's RUNPATH, in the private directory LIBDIR/qelmin beside qelmin's own
// directory, in the build tree as once installed.
#include "commands_loader.hpp"

#include "failures.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <string>

namespace kelvane::qelmin {
namespace {

[[noreturn]] void cannot_load(std::string why) {
  std::replace(why.begin(), why.end(), '\n', ' ');
  throw UsageError("cannot load the command module: " + why);
}

std::string loader_error() {
  const char* error = ::dlerror();
  return error != nullptr ? error : "unknown reason";
}

using OpenFunction = void* (*)(const char*, int);

// The C library's dlopen. The loader searches the run path of the code that called
// dlopen; AddressSanitizer's runtime interposes dlopen, which makes the runtime that
// caller, whose run path is not qelmin's. A sanitized build therefore calls the C
// library's own dlopen.
OpenFunction open_library() {
#if defined(__SANITIZE_ADDRESS__)
  if (void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD); libc != nullptr) {
    if (void* own = ::dlsym(libc, "dlopen"); own != nullptr) return reinterpret_cast<OpenFunction>(own);
  }
#endif
  return &::dlopen;
}

Commands& load() {
  // Bound at once: a symbol that the module or a library lacks fails here, in one
  // line, not in the middle of a command. Never unloaded: the libraries' state lives
  // until the process ends.
  void* module = open_library()(kCommandsModule, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) cannot_load(loader_error());
  void* symbol = ::dlsym(module, kCommandsEntryPoint);
  if (symbol == nullptr) cannot_load(loader_error());
  Commands* found = reinterpret_cast<CommandsEntryPoint>(symbol)(kCommandsInterfaceVersion);
  if (found == nullptr)
    cannot_load(std::string(kCommandsModule) + ": not of this qelmin's interface version " +
                std::to_string(kCommandsInterfaceVersion));
  return *found;
}

}  // namespace

Commands& commands() {
  static Commands& loaded = load();
  return loaded;
}

}  // namespace kelvane::qelmin
