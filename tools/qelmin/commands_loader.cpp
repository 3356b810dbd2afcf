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

Commands& load() {
  // Bound at once: a symbol that the module or a library lacks fails here, in one
  // line, not in the middle of a command. Never unloaded: the libraries' state lives
  // until the process ends.
  void* module = ::dlopen(kCommandsModule, RTLD_NOW | RTLD_LOCAL);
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
