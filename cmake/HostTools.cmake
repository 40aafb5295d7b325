# The release tools that run on the build machine: the image inspector and
# seal_sections, native programs compiled by the host's C++ compiler when the
# build is configured, so that the checks of the payload settings can run the
# inspector and every image can be sealed and checked after its link. A
# change to their sources configures the build again, which rebuilds them.
find_program(BOOTSTRAPPER_HOST_CXX NAMES g++ c++ clang++)
if(NOT BOOTSTRAPPER_HOST_CXX)
  message(FATAL_ERROR "The image inspector needs a C++ compiler for the build machine (apt-get install g++)")
endif()
set(BOOTSTRAPPER_INSPECTOR ${CMAKE_BINARY_DIR}/bin/image_inspector)
set(BOOTSTRAPPER_SEAL_SECTIONS ${CMAKE_BINARY_DIR}/bin/seal_sections)
file(GLOB host_tool_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tools/image_inspector/*.cpp ${CMAKE_SOURCE_DIR}/tools/image_inspector/*.h
  ${CMAKE_SOURCE_DIR}/tools/seal_sections/*.cpp)
list(APPEND host_tool_sources ${CMAKE_SOURCE_DIR}/payload/payload_format.h)
list(APPEND host_tool_sources ${CMAKE_SOURCE_DIR}/tools/build_host_tools.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${host_tool_sources})
set(host_tools_stale FALSE)
foreach(source IN LISTS host_tool_sources)
  if("${source}" IS_NEWER_THAN "${BOOTSTRAPPER_INSPECTOR}" OR "${source}" IS_NEWER_THAN "${BOOTSTRAPPER_SEAL_SECTIONS}")
    set(host_tools_stale TRUE)
  endif()
endforeach()
if(host_tools_stale)
  message(STATUS "Building the image inspector and seal_sections for the build machine")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env CXX=${BOOTSTRAPPER_HOST_CXX}
                          sh ${CMAKE_SOURCE_DIR}/tools/build_host_tools.sh ${CMAKE_BINARY_DIR}/bin
    RESULT_VARIABLE host_tools_result OUTPUT_VARIABLE host_tools_output ERROR_VARIABLE host_tools_output)
  if(NOT host_tools_result EQUAL 0)
    message(FATAL_ERROR "${host_tools_output}The image inspector did not build; it needs g++, libmspack-dev and "
                        "libssl-dev (scripts/install-deps.sh installs them)")
  endif()
endif()

# A one-file helper program of the tests or benchmarks for the build machine,
# built by the host's C++ compiler into OUTPUT; TARGET builds it.
function(add_host_program target output source comment)
  add_custom_command(OUTPUT ${output}
    COMMAND ${BOOTSTRAPPER_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -Werror -Wshadow -o ${output} ${source}
    DEPENDS ${source}
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
