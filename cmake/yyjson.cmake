# An installed package is preferred; without one (an Android build, a bare
# machine) the pinned upstream release is built as a static, hidden,
# position-independent library and linked into the shared object.
set(QELM_YYJSON_MIN 0.12.0)
if(NOT QELM_FETCH_YYJSON AND NOT ANDROID)
  # Debian's package ships no version file, so the version is read off the
  # header that the imported target names.
  find_package(yyjson CONFIG QUIET)
  if(TARGET yyjson::yyjson)
    get_target_property(_yyjson_inc yyjson::yyjson INTERFACE_INCLUDE_DIRECTORIES)
    find_file(_yyjson_h yyjson.h PATHS ${_yyjson_inc} NO_DEFAULT_PATH)
    if(_yyjson_h)
      file(STRINGS "${_yyjson_h}" _yyjson_ver REGEX "^#define YYJSON_VERSION_STRING")
      string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _yyjson_ver "${_yyjson_ver}")
    endif()
    if(_yyjson_ver AND _yyjson_ver VERSION_GREATER_EQUAL QELM_YYJSON_MIN)
      message(STATUS "yyjson ${_yyjson_ver}: installed package")
      set(QELM_YYJSON_TARGET yyjson::yyjson)
    else()
      message(STATUS "installed yyjson '${_yyjson_ver}' is older than ${QELM_YYJSON_MIN}")
    endif()
  endif()
endif()
if(NOT QELM_YYJSON_TARGET)
  message(STATUS "yyjson: building the pinned upstream release ${QELM_YYJSON_MIN}")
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
  set_target_properties(yyjson PROPERTIES
    POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
  target_compile_definitions(yyjson PUBLIC yyjson_api=)
  set(QELM_YYJSON_TARGET yyjson)
endif()

