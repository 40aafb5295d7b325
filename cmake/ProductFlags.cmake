# Flags for the product's own code, which runs without any runtime library:
# no exceptions, no RTTI, no unwind tables, no stack protector, no guarded
# statics, and no loops turned into calls to memset or memcpy.
add_library(product_flags INTERFACE)
target_compile_options(product_flags INTERFACE
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-stack-protector -fno-threadsafe-statics -fno-tree-loop-distribute-patterns
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion)
target_compile_definitions(product_flags INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0600)

# Warnings for the tests and tools, which use the C++ runtime.
add_library(host_flags INTERFACE)
target_compile_options(host_flags INTERFACE -Wall -Wextra -Werror)
target_compile_definitions(host_flags INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0600)
target_link_options(host_flags INTERFACE -static)
