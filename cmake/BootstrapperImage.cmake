# add_bootstrapper_image(TARGET [OUTPUT_NAME name] [CORE library] PAYLOAD entry...
#                        [DEPENDS file-or-target...])
#
# Links one bootstrapper image: the product library, the entry point and the
# resources, with a payload given as entries of the form TYPE|NAME|FILE, for
# instance "B7|KOLVEX.PACKED.7Z|/path/archive". Every entry becomes one
# resource statement; the resource compiler stores names in upper case, and
# a NAME of the form #N is the numeric name N. CORE names the product library
# to link, bootstrapper_core unless a benchmark image asks for its measuring
# build of the same sources.
function(add_bootstrapper_image target)
  cmake_parse_arguments(IMAGE "" "OUTPUT_NAME;CORE" "PAYLOAD;DEPENDS" ${ARGN})
  if(NOT IMAGE_CORE)
    set(IMAGE_CORE bootstrapper_core)
  endif()
  set(statements "")
  set(payload_files "")
  foreach(entry IN LISTS IMAGE_PAYLOAD)
    string(REPLACE "|" ";" parts "${entry}")
    list(LENGTH parts count)
    if(NOT count EQUAL 3)
      message(FATAL_ERROR "${target}: payload entry '${entry}' is not TYPE|NAME|FILE")
    endif()
    list(GET parts 0 type)
    list(GET parts 1 name)
    list(GET parts 2 file)
    # A NAME of the form #N gives the numeric name N, which only tests of
    # broken images use; every other name is quoted.
    if(name MATCHES "^#([0-9]+)$")
      set(name "${CMAKE_MATCH_1}")
    else()
      set(name "\"${name}\"")
    endif()
    # The LANGUAGE line keeps the resource compiler from joining the file name
    # of one statement with the quoted name of the next.
    string(APPEND statements "LANGUAGE 0x09, 0x01\n${name} ${type} \"${file}\"\n")
    list(APPEND payload_files "${file}")
  endforeach()
  set(IMAGE_PAYLOAD_STATEMENTS "${statements}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${BOOTSTRAPPER_RESOURCES_DIR}/image.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${payload_files};${BOOTSTRAPPER_RESOURCES_DIR}/bootstrapper.rc;${BOOTSTRAPPER_RESOURCES_DIR}/icon.rc;${BOOTSTRAPPER_RESOURCES_DIR}/manifest.xml;${BOOTSTRAPPER_VERSION_RC}")

  add_executable(${target} WIN32
    ${CMAKE_SOURCE_DIR}/bootstrap/entry.cpp
    ${CMAKE_SOURCE_DIR}/bootstrap/runtime_support.cpp
    ${rc})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${BOOTSTRAPPER_RESOURCES_DIR})
  target_link_libraries(${target} PRIVATE ${IMAGE_CORE} product_flags)
  target_link_options(${target} PRIVATE
    -nostdlib -nostartfiles -mwindows -s
    -Wl,-e,_BootstrapperEntry@0 -Wl,--fatal-warnings
    -Wl,--dynamicbase,--nxcompat -Wl,--gc-sections
    # The image has no exception handlers (no exceptions, no unwind tables,
    # no runtime), keeps no per-session state, and may be mapped above 2 GiB
    # in a 32-bit process on 64-bit Windows: room for a payload near 2^30.
    -Wl,--no-seh -Wl,--tsaware -Wl,--large-address-aware
    -Wl,--file-alignment,0x1000 -Wl,--no-insert-timestamp
    -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0
    -Wl,--major-os-version,6 -Wl,--minor-os-version,0
    -Wl,-Map,$<TARGET_FILE_DIR:${target}>/${target}.map)
  target_link_libraries(${target} PRIVATE kernel32 advapi32 gcc)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Images link with the GNU linker in both builds: the same link rules, and
    # the link map that the image facts test reads.
    find_program(BOOTSTRAPPER_GNU_LD ${TOOLCHAIN_PREFIX}-ld REQUIRED)
    target_link_options(${target} PRIVATE --ld-path=${BOOTSTRAPPER_GNU_LD})
  endif()
  # The linker marks the import and resource sections writable; neither
  # needs to be (see tools/seal_sections). Every image is sealed right after
  # its link, before any check or signature.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${BOOTSTRAPPER_SEAL_SECTIONS} $<TARGET_FILE:${target}> .idata .rsrc
    VERBATIM)
  if(IMAGE_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${IMAGE_OUTPUT_NAME})
  endif()
  if(IMAGE_DEPENDS)
    add_custom_target(${target}_payload DEPENDS ${IMAGE_DEPENDS})
    add_dependencies(${target} ${target}_payload)
  endif()
endfunction()

# add_setup_cabinet(CABINET SETUP_FILE [DEPENDS...]): compresses SETUP_FILE
# with gcab (MSZIP) into CABINET, stored inside under the name setup.exe.
function(add_setup_cabinet cabinet setup_file)
  find_program(GCAB_EXECUTABLE gcab)
  if(NOT GCAB_EXECUTABLE)
    message(FATAL_ERROR "The cabinet route needs gcab (apt-get install gcab)")
  endif()
  get_filename_component(stage ${cabinet} DIRECTORY)
  set(stage ${stage}/cabinet-stage)
  add_custom_command(OUTPUT ${cabinet}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${setup_file} ${stage}/setup.exe
    COMMAND ${CMAKE_COMMAND} -E remove -f ${cabinet}
    # The cabinet stores the file's date, which becomes setup.exe's creation
    # time at run time; a fixed one keeps the image reproducible.
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC touch -t 202601010000.00 ${stage}/setup.exe
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GCAB_EXECUTABLE} -c -z -n ${cabinet} ${stage}/setup.exe
    DEPENDS ${setup_file} ${ARGN}
    COMMENT "Compressing ${setup_file} into the cabinet ${cabinet}"
    VERBATIM)
endfunction()
