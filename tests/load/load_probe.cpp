// Loads a platform layer, then a library bound to it, the way a platform process
// would, and checks the outcome against what the caller expects.
//
//   load_probe loads <layer.so> <library.so> [sonames that must not be loaded yet...]
//   load_probe fails <layer.so> <library.so> <name that must be reported missing>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: load_probe loads|fails LAYER LIBRARY [MISSING_NAME]\n");
    return 2;
  }
  const std::string expect = argv[1];
  // RTLD_GLOBAL so that the library's need for the layer's soname is met by this copy.
  if (dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::printf("layer did not load: %s\n", dlerror());
    return 2;
  }
  void* library = dlopen(argv[3], RTLD_NOW);
  if (library != nullptr) {
    std::printf("library loaded\n");
    if (expect != "loads") return 1;
    for (int i = 4; i < argc; ++i) {
      if (dlopen(argv[i], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        std::printf("%s was loaded with it\n", argv[i]);
        return 1;
      }
    }
    return 0;
  }
  const char* error = dlerror();
  std::printf("library did not load: %s\n", error);
  if (expect != "fails") return 1;
  if (argc > 4 && std::strstr(error, argv[4]) == nullptr) return 1;
  return std::strstr(error, "undefined symbol") != nullptr ? 0 : 1;
}
