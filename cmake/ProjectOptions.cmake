# Build flags live on INTERFACE targets that every project target links, never as
# global definitions, so a consumer of an installed library inherits none of them.

add_library(kelvane_options INTERFACE)
add_library(kelvane::options ALIAS kelvane_options)

target_compile_options(kelvane_options INTERFACE -Wall -Wextra -Wpedantic)
if(KELVANE_WERROR)
  target_compile_options(kelvane_options INTERFACE -Werror)
endif()
if(KELVANE_ASSERTIONS)
  target_compile_definitions(kelvane_options INTERFACE _GLIBCXX_ASSERTIONS)
endif()
if(KELVANE_SANITIZE)
  target_compile_options(kelvane_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kelvane_options INTERFACE -fsanitize=address,undefined)
endif()
