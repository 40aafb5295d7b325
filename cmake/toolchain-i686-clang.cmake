# The second compiler: clang, cross-compiling for 32-bit Windows on the
# mingw-w64 headers and libraries, with the C++ library of the mingw-w64 gcc
# (posix thread model, as the first toolchain) for the tests and tools.
# Tests and tools link with lld; the images with the mingw-w64 GNU linker (see
# BootstrapperImage.cmake). windres stays the resource compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TOOLCHAIN_PREFIX i686-w64-mingw32)
set(TOOLCHAIN_SYSROOT /usr/${TOOLCHAIN_PREFIX})
# The release's own LLVM (Debian's unversioned clang package), whatever its
# version.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_OBJDUMP ${TOOLCHAIN_PREFIX}-objdump)
set(CMAKE_AR ${TOOLCHAIN_PREFIX}-ar)
set(CMAKE_RANLIB ${TOOLCHAIN_PREFIX}-ranlib)

# clang does not find Debian's gcc installation for this target by itself:
# ask the gcc of the first toolchain where its libraries are.
execute_process(COMMAND ${TOOLCHAIN_PREFIX}-g++-posix -print-file-name=libstdc++.a
  OUTPUT_VARIABLE gcc_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE gcc_found)
if(NOT gcc_found EQUAL 0 OR NOT IS_ABSOLUTE "${gcc_libstdcxx}")
  message(FATAL_ERROR "The clang build needs ${TOOLCHAIN_PREFIX}-g++-posix (apt-get install g++-mingw-w64-i686)")
endif()
get_filename_component(gcc_lib_dir ${gcc_libstdcxx} DIRECTORY)
set(gcc_cxx_include ${gcc_lib_dir}/include/c++)

# The sysroot keeps the build machine's own /usr/include out of the search.
set(clang_target_flags "--sysroot=${TOOLCHAIN_SYSROOT}")
set(CMAKE_C_FLAGS_INIT "${clang_target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${clang_target_flags} -isystem ${gcc_cxx_include} -isystem ${gcc_cxx_include}/${TOOLCHAIN_PREFIX} -isystem ${gcc_cxx_include}/backward")
# -B: gcc's own crtbegin.o/crtend.o, which register the DWARF unwind tables;
# with mingw-w64's stand-ins, clang finds, no exception is ever caught.
# lld rather than the GNU linker: the latter warns on every test program that
# clang's type-name sections are shorter than the C++ library's (only
# padding differs).
find_program(BOOTSTRAPPER_LLD NAMES ld.lld)
if(NOT BOOTSTRAPPER_LLD)
  message(FATAL_ERROR "The clang build needs lld (apt-get install lld)")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "--ld-path=${BOOTSTRAPPER_LLD} -B${gcc_lib_dir} -L${gcc_lib_dir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

set(CMAKE_FIND_ROOT_PATH ${TOOLCHAIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
