# yyjson 0.12.0. An installed package is preferred; without one (an Android
# build, a bare machine, QELM_FETCH_YYJSON) the pinned upstream release is
# compiled into this tree's own private targets: position-independent,
# with hidden symbols, its options as compile definitions on those targets
# alone. Nothing here sets a cache value, creates a target named `yyjson`,
# claims FetchContent's name `yyjson` or installs a file, so a parent project
# with a yyjson of its own (before or after this tree) keeps it as it is.
#
# Without network, point FETCHCONTENT_SOURCE_DIR_YYJSON (the override a
# parent's FetchContent of yyjson would read too) at an extracted copy of
# that release; scripts/offline-yyjson extracts and verifies one. Its version
# is checked either way.
#
# Sets:
#   QELM_YYJSON_WRITER_TARGET  what the library links: the writer alone when
#                              compiled here
#   QELM_YYJSON_TARGET         what this tree's programs that read a report
#                              back link (tests, tool, fuzzers)
#   QELM_YYJSON_LINKAGE        "shared" or "static"
set(QELM_YYJSON_MIN 0.12.0)
set(QELM_YYJSON_REPOSITORY https://github.com/ibireme/yyjson.git)
set(QELM_YYJSON_TAG 0.12.0)
set(QELM_YYJSON_COMMIT 8b4a38dc994a110abaec8a400615567bd996105f)

# The version that a yyjson.h declares, in `out` ("" when it names none).
function(qelm_yyjson_header_version header out)
  set(_version "")
  if(EXISTS "${header}")
    file(STRINGS "${header}" _line REGEX "^#define YYJSON_VERSION_STRING")
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _version "${_line}")
  endif()
  set(${out} "${_version}" PARENT_SCOPE)
endfunction()

if(NOT QELM_FETCH_YYJSON AND NOT ANDROID)
  # Debian's package ships no version file, so the version is read off the
  # header that the imported target names.
  find_package(yyjson CONFIG QUIET)
  if(TARGET yyjson::yyjson)
    get_target_property(_yyjson_inc yyjson::yyjson INTERFACE_INCLUDE_DIRECTORIES)
    find_file(_yyjson_h yyjson.h PATHS ${_yyjson_inc} NO_DEFAULT_PATH NO_CACHE)
    if(_yyjson_h)
      qelm_yyjson_header_version("${_yyjson_h}" _yyjson_ver)
    endif()
    if(_yyjson_ver AND _yyjson_ver VERSION_GREATER_EQUAL QELM_YYJSON_MIN)
      message(STATUS "yyjson ${_yyjson_ver}: installed package")
      # Linked by its file, not by the imported target: an installed qelm
      # package then names no yyjson::yyjson that a consumer (CMake, or Meson
      # through CMake) would have to find; the dynamic loader finds the
      # library by its soname.
      add_library(qelm_yyjson_package INTERFACE)
      target_include_directories(qelm_yyjson_package SYSTEM INTERFACE ${_yyjson_inc})
      target_link_libraries(qelm_yyjson_package INTERFACE $<TARGET_LINKER_FILE:yyjson::yyjson>)
      set(QELM_YYJSON_WRITER_TARGET qelm_yyjson_package)
      set(QELM_YYJSON_TARGET qelm_yyjson_package)
      # Embedded with the package asked for (QELM_FETCH_YYJSON=OFF): a
      # parent's own yyjson target, added before or after this tree, would
      # take the library's calls; the end of the parent's configure says so.
      if(NOT PROJECT_IS_TOP_LEVEL)
        function(qelm_refuse_parent_yyjson)
          if(TARGET yyjson)
            message(FATAL_ERROR "qelm: this project has a yyjson target of its own, and qelm links the installed "
              "libyyjson.so.0 (QELM_FETCH_YYJSON=OFF): at run time the library's yyjson calls would bind to the "
              "program's copy. Leave QELM_FETCH_YYJSON at its default (ON) when qelm is embedded.")
          endif()
        endfunction()
        cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qelm_refuse_parent_yyjson)
      endif()
      get_target_property(_yyjson_type yyjson::yyjson TYPE)
      if(_yyjson_type STREQUAL "STATIC_LIBRARY")
        set(QELM_YYJSON_LINKAGE static)
      else()
        set(QELM_YYJSON_LINKAGE shared)
      endif()
      return()
    endif()
    message(STATUS "installed yyjson '${_yyjson_ver}' is older than ${QELM_YYJSON_MIN}")
  endif()
endif()

# ---- The source: an override, else a clone of the pinned tag ---------------
set(_yyjson_offline_hint "Without network, extract the yyjson ${QELM_YYJSON_MIN} release (git archive of commit \
${QELM_YYJSON_COMMIT}) and configure with -DFETCHCONTENT_SOURCE_DIR_YYJSON=<that folder>. In a checkout of this \
tree, scripts/offline-yyjson extracts and verifies one from the shared third-party folder and prints the folder.")

if(FETCHCONTENT_SOURCE_DIR_YYJSON)
  set(QELM_YYJSON_SOURCE_DIR "${FETCHCONTENT_SOURCE_DIR_YYJSON}")
  message(STATUS "yyjson: building ${QELM_YYJSON_MIN} from ${QELM_YYJSON_SOURCE_DIR}")
else()
  # Cloned by hand rather than through FetchContent: a failed download then
  # says what to do without network, and the name `yyjson` stays free for a
  # parent's own FetchContent.
  set(QELM_YYJSON_SOURCE_DIR "${PROJECT_BINARY_DIR}/_deps/qelm-yyjson-src")
  set(_yyjson_stamp "${QELM_YYJSON_SOURCE_DIR}/.qelm-commit")
  set(_yyjson_have "")
  if(EXISTS "${_yyjson_stamp}")
    file(READ "${_yyjson_stamp}" _yyjson_have)
    string(STRIP "${_yyjson_have}" _yyjson_have)
  endif()
  if(NOT _yyjson_have STREQUAL QELM_YYJSON_COMMIT)
    if(FETCHCONTENT_FULLY_DISCONNECTED)
      message(FATAL_ERROR "yyjson: FETCHCONTENT_FULLY_DISCONNECTED is set and no source was given. ${_yyjson_offline_hint}")
    endif()
    find_package(Git QUIET)
    if(NOT GIT_EXECUTABLE)
      message(FATAL_ERROR "yyjson: git is needed to fetch ${QELM_YYJSON_REPOSITORY}. ${_yyjson_offline_hint}")
    endif()
    message(STATUS "yyjson: fetching ${QELM_YYJSON_TAG} from ${QELM_YYJSON_REPOSITORY}")
    set(_yyjson_clone "${QELM_YYJSON_SOURCE_DIR}.partial")
    file(REMOVE_RECURSE "${QELM_YYJSON_SOURCE_DIR}" "${_yyjson_clone}")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -c advice.detachedHead=false clone --quiet --depth 1
              --branch ${QELM_YYJSON_TAG} ${QELM_YYJSON_REPOSITORY} "${_yyjson_clone}"
      RESULT_VARIABLE _yyjson_status ERROR_VARIABLE _yyjson_error)
    if(NOT _yyjson_status EQUAL 0)
      file(REMOVE_RECURSE "${_yyjson_clone}")
      message(FATAL_ERROR "yyjson: could not fetch ${QELM_YYJSON_REPOSITORY} (tag ${QELM_YYJSON_TAG}):\n"
                          "${_yyjson_error}${_yyjson_offline_hint}")
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_yyjson_clone}" rev-parse HEAD
      OUTPUT_VARIABLE _yyjson_head OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _yyjson_head STREQUAL QELM_YYJSON_COMMIT)
      file(REMOVE_RECURSE "${_yyjson_clone}")
      message(FATAL_ERROR "yyjson: tag ${QELM_YYJSON_TAG} of ${QELM_YYJSON_REPOSITORY} is commit '${_yyjson_head}', "
                          "not the pinned ${QELM_YYJSON_COMMIT}")
    endif()
    file(WRITE "${_yyjson_clone}/.qelm-commit" "${QELM_YYJSON_COMMIT}\n")
    file(RENAME "${_yyjson_clone}" "${QELM_YYJSON_SOURCE_DIR}")
  endif()
  message(STATUS "yyjson: building the pinned upstream release ${QELM_YYJSON_MIN}")
endif()

# A source tree handed in by the override is whatever was extracted there:
# only the pinned release is accepted.
qelm_yyjson_header_version("${QELM_YYJSON_SOURCE_DIR}/src/yyjson.h" _yyjson_ver)
if(NOT _yyjson_ver STREQUAL QELM_YYJSON_MIN OR NOT EXISTS "${QELM_YYJSON_SOURCE_DIR}/src/yyjson.c")
  message(FATAL_ERROR "yyjson: ${QELM_YYJSON_SOURCE_DIR} holds no yyjson ${QELM_YYJSON_MIN} source "
                      "(src/yyjson.h says '${_yyjson_ver}'). ${_yyjson_offline_hint}")
endif()

# ---- This tree's copies ------------------------------------------------------
# qelm_yyjson_target(NAME OBJECT|STATIC DEFINITION...): yyjson.c as a
# target of that kind, built only where something links it.
function(qelm_yyjson_target name kind)
  add_library(${name} ${kind} EXCLUDE_FROM_ALL "${QELM_YYJSON_SOURCE_DIR}/src/yyjson.c")
  target_include_directories(${name} SYSTEM INTERFACE "${QELM_YYJSON_SOURCE_DIR}/src")
  # yyjson_api is the default-visibility attribute on every declaration;
  # empty, the functions take the hidden preset.
  target_compile_definitions(${name} PRIVATE yyjson_api= ${ARGN})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden)
  # The shared objects' section flags (qelm_size), so that the link drops
  # what the library does not call (the file functions, the immutable
  # writer).
  target_link_libraries(${name} PRIVATE qelm_size)
endfunction()

# The library's: it only writes a report of strings and integers from a
# mutable document, so no reader, no JSON Pointer/Patch, no non-standard
# literals, and no floating-point tables (a float would go through libc's
# snprintf).
qelm_yyjson_target(qelm_yyjson OBJECT
  YYJSON_DISABLE_READER=1
  YYJSON_DISABLE_INCR_READER=1
  YYJSON_DISABLE_UTILS=1
  YYJSON_DISABLE_NON_STANDARD=1
  YYJSON_DISABLE_FAST_FP_CONV=1)
# Programs of this tree that read a report back (never linked into the
# library, never installed). An archive, not objects: the tests reach it
# through the interface library qelm_test_support, and an object target's
# files reach only the targets that name it themselves.
qelm_yyjson_target(qelm_yyjson_reader STATIC)

set(QELM_YYJSON_WRITER_TARGET qelm_yyjson)
set(QELM_YYJSON_TARGET qelm_yyjson_reader)
set(QELM_YYJSON_LINKAGE static)
