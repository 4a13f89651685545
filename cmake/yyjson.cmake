# An installed package is preferred; without one (an Android build, a bare
# machine) the pinned upstream release is built as a static, hidden,
# position-independent library and linked into the shared object.
#
# Without network, point CMake's standard override at an extracted copy of
# that release: -DFETCHCONTENT_SOURCE_DIR_YYJSON=DIR (scripts/offline-yyjson
# extracts and verifies one). Its version is checked below either way.
#
# Sets QELM_YYJSON_TARGET, and QELM_YYJSON_LINKAGE to "shared" or "static".
set(QELM_YYJSON_MIN 0.12.0)

# The version that a yyjson.h declares, in `out` ("" when it names none).
function(qelm_yyjson_header_version header out)
  file(STRINGS "${header}" _line REGEX "^#define YYJSON_VERSION_STRING")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _version "${_line}")
  set(${out} "${_version}" PARENT_SCOPE)
endfunction()

if(NOT QELM_FETCH_YYJSON AND NOT ANDROID)
  # Debian's package ships no version file, so the version is read off the
  # header that the imported target names.
  find_package(yyjson CONFIG QUIET)
  if(TARGET yyjson::yyjson)
    get_target_property(_yyjson_inc yyjson::yyjson INTERFACE_INCLUDE_DIRECTORIES)
    find_file(_yyjson_h yyjson.h PATHS ${_yyjson_inc} NO_DEFAULT_PATH)
    if(_yyjson_h)
      qelm_yyjson_header_version("${_yyjson_h}" _yyjson_ver)
    endif()
    if(_yyjson_ver AND _yyjson_ver VERSION_GREATER_EQUAL QELM_YYJSON_MIN)
      message(STATUS "yyjson ${_yyjson_ver}: installed package")
      set(QELM_YYJSON_TARGET yyjson::yyjson)
      get_target_property(_yyjson_type yyjson::yyjson TYPE)
      if(_yyjson_type STREQUAL "STATIC_LIBRARY")
        set(QELM_YYJSON_LINKAGE static)
      else()
        set(QELM_YYJSON_LINKAGE shared)
      endif()
    else()
      message(STATUS "installed yyjson '${_yyjson_ver}' is older than ${QELM_YYJSON_MIN}")
    endif()
  endif()
endif()
if(NOT QELM_YYJSON_TARGET)
  if(FETCHCONTENT_SOURCE_DIR_YYJSON)
    message(STATUS "yyjson: building ${QELM_YYJSON_MIN} from ${FETCHCONTENT_SOURCE_DIR_YYJSON}")
  else()
    message(STATUS "yyjson: building the pinned upstream release ${QELM_YYJSON_MIN}")
  endif()
  include(FetchContent)
  FetchContent_Declare(yyjson
    GIT_REPOSITORY https://github.com/ibireme/yyjson.git
    GIT_TAG 8b4a38dc994a110abaec8a400615567bd996105f) # tag 0.12.0
  set(YYJSON_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  # The library only writes; the tests, fuzzers and tool read reports back.
  if(QELM_BUILD_TESTS OR QELM_BUILD_FUZZ OR QELM_BUILD_TOOLS)
    set(YYJSON_DISABLE_READER OFF CACHE BOOL "" FORCE)
  else()
    set(YYJSON_DISABLE_READER ON CACHE BOOL "" FORCE)
  endif()
  set(BUILD_SHARED_LIBS OFF)
  FetchContent_MakeAvailable(yyjson)
  # A source tree handed in by the override is whatever was extracted there:
  # only the pinned release is accepted.
  qelm_yyjson_header_version("${yyjson_SOURCE_DIR}/src/yyjson.h" _yyjson_ver)
  if(NOT _yyjson_ver STREQUAL QELM_YYJSON_MIN)
    message(FATAL_ERROR "yyjson source in ${yyjson_SOURCE_DIR} is '${_yyjson_ver}', not ${QELM_YYJSON_MIN}")
  endif()
  set_target_properties(yyjson PROPERTIES
    POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
  target_compile_definitions(yyjson PUBLIC yyjson_api=)
  set(QELM_YYJSON_TARGET yyjson)
  set(QELM_YYJSON_LINKAGE static)
endif()
