# Checks of the payload settings, made when the build is configured, so that a
# payload the bootstrapper would refuse at run time never becomes an image.

# The bootstrapper writes each payload file as <work dir>\<name>, at most 259
# characters, and its work dir is the temporary directory plus
# "KV_xxxxx.tmp\" (13 characters). A limit of 128 leaves 118 characters for
# the temporary directory path: more than twice a usual one,
# C:\Users\<user name of up to 20 characters>\AppData\Local\Temp\ (49).
# The image inspector applies the same figure.
set(BOOTSTRAPPER_PAYLOAD_NAME_LIMIT 128)
# The largest payload resource that the bootstrapper writes out: 2^30 bytes.
set(BOOTSTRAPPER_PAYLOAD_SIZE_LIMIT 1073741824)

# A payload file: present, a plain file, neither empty nor over the limit.
function(bootstrapper_check_payload_file setting path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${setting}: '${path}' does not exist")
  endif()
  if(IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${setting}: '${path}' is a directory, not a file")
  endif()
  file(SIZE "${path}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${setting}: '${path}' is empty; the bootstrapper refuses an empty payload resource")
  endif()
  if(size GREATER BOOTSTRAPPER_PAYLOAD_SIZE_LIMIT)
    message(FATAL_ERROR "${setting}: '${path}' has ${size} bytes, over the limit of 2^30 (1073741824) bytes for a payload resource")
  endif()
endfunction()

# A payload name: the file name the bootstrapper gives the resource in its
# work directory. Only printable ASCII: the resource compiler reads the
# generated script in a code page of its own and upper-cases the name, so any
# other character could reach the image changed.
function(bootstrapper_check_payload_name setting name)
  string(LENGTH "${name}" length)
  if(length EQUAL 0)
    message(FATAL_ERROR "${setting} is empty")
  endif()
  if(length GREATER BOOTSTRAPPER_PAYLOAD_NAME_LIMIT)
    message(FATAL_ERROR "${setting}: '${name}' has ${length} characters, over the limit of ${BOOTSTRAPPER_PAYLOAD_NAME_LIMIT} (the bootstrapper writes it as <temporary directory>\\KV_xxxxx.tmp\\<name>, at most 259 characters)")
  endif()
  if(name MATCHES "[/\\\\]")
    message(FATAL_ERROR "${setting}: '${name}' holds a path separator; it must be a plain file name")
  endif()
  if(name MATCHES ":")
    message(FATAL_ERROR "${setting}: '${name}' holds a colon; it must be a plain file name")
  endif()
  if(name MATCHES "[<>\"|?*]")
    message(FATAL_ERROR "${setting}: '${name}' holds one of <>\"|?*, which a Windows file name may not hold")
  endif()
  if(NOT name MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${setting}: '${name}' holds a control character or a character outside printable ASCII")
  endif()
  if(name MATCHES "[. ]$")
    message(FATAL_ERROR "${setting}: '${name}' ends with a dot or a space, which Windows drops from file names")
  endif()
  string(TOUPPER "${name}" upper)
  if(upper MATCHES "^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\\..*)?$")
    message(FATAL_ERROR "${setting}: '${name}' is a reserved device name")
  endif()
endfunction()

function(bootstrapper_check_payload_settings)
  bootstrapper_check_payload_name(BOOTSTRAPPER_ARCHIVE_NAME "${BOOTSTRAPPER_ARCHIVE_NAME}")
  string(TOLOWER "${BOOTSTRAPPER_ARCHIVE_NAME}" lower)
  if(NOT lower MATCHES "^kolvex")
    message(FATAL_ERROR "BOOTSTRAPPER_ARCHIVE_NAME: '${BOOTSTRAPPER_ARCHIVE_NAME}' does not begin with \"kolvex\"; the bootstrapper finds the archive by that prefix")
  endif()
  if(BOOTSTRAPPER_ARCHIVE)
    bootstrapper_check_payload_file(BOOTSTRAPPER_ARCHIVE "${BOOTSTRAPPER_ARCHIVE}")
  endif()
  if(BOOTSTRAPPER_SETUP)
    bootstrapper_check_payload_file(BOOTSTRAPPER_SETUP "${BOOTSTRAPPER_SETUP}")
  endif()
  bootstrapper_check_payload_content()
endfunction()

# What the two files are: the archive no Windows executable, and, on the
# plain and cabinet routes, the setup program one that the bootstrapper can
# start (the patch route carries a patch, which only the installed setup
# program reads). The image inspector decides; the same rules hold for the
# finished image.
function(bootstrapper_inspect mode path problems_variable)
  execute_process(COMMAND ${BOOTSTRAPPER_INSPECTOR} ${mode} ${path}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE problems)
  if(result EQUAL 0)
    set(problems "")
  else()
    string(REGEX REPLACE "[^\n]* breaks [0-9]+ rules?\n$" "" problems "${problems}")
    string(REPLACE "error: " "" problems "${problems}")
    string(STRIP "${problems}" problems)
  endif()
  set(${problems_variable} "${problems}" PARENT_SCOPE)
endfunction()

function(bootstrapper_check_payload_content)
  set(archive_problems "")
  set(setup_problems "")
  if(BOOTSTRAPPER_ARCHIVE)
    bootstrapper_inspect(--archive "${BOOTSTRAPPER_ARCHIVE}" archive_problems)
  endif()
  if(BOOTSTRAPPER_SETUP AND NOT BOOTSTRAPPER_SETUP_ROUTE STREQUAL "patch")
    bootstrapper_inspect(--setup-program "${BOOTSTRAPPER_SETUP}" setup_problems)
  endif()
  if(archive_problems AND setup_problems MATCHES "is not a Windows executable")
    message(FATAL_ERROR "BOOTSTRAPPER_ARCHIVE and BOOTSTRAPPER_SETUP look swapped: the archive "
                        "'${BOOTSTRAPPER_ARCHIVE}' is a Windows executable and the setup program "
                        "'${BOOTSTRAPPER_SETUP}' is not")
  endif()
  if(archive_problems)
    message(FATAL_ERROR "BOOTSTRAPPER_ARCHIVE: '${BOOTSTRAPPER_ARCHIVE}': ${archive_problems}")
  endif()
  if(setup_problems)
    message(FATAL_ERROR "BOOTSTRAPPER_SETUP: '${BOOTSTRAPPER_SETUP}': ${setup_problems}")
  endif()
endfunction()

# Signing: the certificate and the key together, or neither. The key's
# password is never a setting: it comes from the environment variable
# BOOTSTRAPPER_SIGN_PASSWORD when the image is built.
function(bootstrapper_check_sign_settings)
  if(DEFINED BOOTSTRAPPER_SIGN_PASSWORD)
    unset(BOOTSTRAPPER_SIGN_PASSWORD CACHE)
    message(FATAL_ERROR "BOOTSTRAPPER_SIGN_PASSWORD is not a setting: pass the key's password in the environment variable of that name when building, so that it stays out of CMakeCache.txt")
  endif()
  if(NOT BOOTSTRAPPER_SIGN_CERT AND NOT BOOTSTRAPPER_SIGN_KEY)
    return()
  endif()
  if(NOT BOOTSTRAPPER_SIGN_CERT OR NOT BOOTSTRAPPER_SIGN_KEY)
    message(FATAL_ERROR "Signing needs both BOOTSTRAPPER_SIGN_CERT and BOOTSTRAPPER_SIGN_KEY")
  endif()
  foreach(setting BOOTSTRAPPER_SIGN_CERT BOOTSTRAPPER_SIGN_KEY BOOTSTRAPPER_SIGN_CAFILE)
    if(${setting} AND NOT EXISTS "${${setting}}")
      message(FATAL_ERROR "${setting}: '${${setting}}' does not exist")
    endif()
  endforeach()
  if(BOOTSTRAPPER_SIGN_TIME AND NOT BOOTSTRAPPER_SIGN_TIME MATCHES "^[0-9]+$")
    message(FATAL_ERROR "BOOTSTRAPPER_SIGN_TIME must be a Unix time in seconds, not '${BOOTSTRAPPER_SIGN_TIME}'")
  endif()
  find_program(BOOTSTRAPPER_OSSLSIGNCODE osslsigncode)
  if(NOT BOOTSTRAPPER_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (apt-get install osslsigncode)")
  endif()
endfunction()
