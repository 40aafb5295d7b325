# Flags for the product's own code, which runs without any runtime library:
# no exceptions, no RTTI, no unwind tables, no stack protector, no guarded
# statics, and no loops turned into calls to memset or memcpy.
add_library(product_flags INTERFACE)
target_compile_options(product_flags INTERFACE
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-stack-protector -fno-threadsafe-statics
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # gcc turns loops into memset/memcpy calls even in freestanding code.
  target_compile_options(product_flags INTERFACE -fno-tree-loop-distribute-patterns)
endif()
# clang: -ffreestanding already implies -fno-builtin, which keeps its loop
# idiom pass from forming those calls.
target_compile_definitions(product_flags INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0600)

# Warnings for the tests and tools, which use the C++ runtime.
add_library(host_flags INTERFACE)
target_compile_options(host_flags INTERFACE -Wall -Wextra -Werror)
target_compile_definitions(host_flags INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0600)
target_link_options(host_flags INTERFACE -static)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The posix C++ library needs winpthreads, which the gcc driver links
  # by default and clang only on request.
  target_link_options(host_flags INTERFACE -pthread)
endif()
