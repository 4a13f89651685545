# The JVM tests of the JNI binding, included by tests/CMakeLists.txt where
# the API jar is built. Each runs under -Xcheck:jni and fails on any warning
# it prints; each is labelled "external" (valgrind leaves JVMs alone).
include(UseJava)
set(_jni_dir ${PROJECT_SOURCE_DIR}/bindings/jni)
set(CMAKE_JAVA_COMPILE_FLAGS -Xlint:all -Werror)
# File names are UTF-8 to the JVM only under a UTF-8 locale.
set(_jni_env "LC_ALL=C.UTF-8")

# Every method through the public API, against the bridge of the build tree
# (which finds the library beside it through $ORIGIN).
add_jar(qelm_jni_test SOURCES ${_jni_dir}/test/QelmTest.java INCLUDE_JARS qelm_jar OUTPUT_NAME qelm-jni-test)
add_test(NAME jni_binding
  COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni -Djava.library.path=$<TARGET_FILE_DIR:qelm_jni>
          -Dqelm.audioHeaders=${QELM_AUDIO_HEADERS_TABLE} -Dqelm.header=${PROJECT_SOURCE_DIR}/src/qelm.h
          -cp $<TARGET_PROPERTY:qelm_jar,JAR_FILE>:$<TARGET_PROPERTY:qelm_jni_test,JAR_FILE> QelmTest)
set_tests_properties(jni_binding PROPERTIES LABELS "jni;threads;external"
  ENVIRONMENT "${_jni_env}" FAIL_REGULAR_EXPRESSION "WARNING")

# A Qelm class that disagrees with the bridge must fail System.loadLibrary,
# naming the difference. Each variant replaces one piece of Qelm.java:
# _<variant>_from by _<variant>_to, and the error must contain _<variant>_want.
set(_renamed_from "native int validateHttpStatus(")
set(_renamed_to "native int validateHttpStatusRenamed(")
set(_renamed_want "the class has no native method validateHttpStatus(I)I")
set(_retyped_from "native int selftest()")
set(_retyped_to "native long selftest()")
set(_retyped_want "the class has no native method selftest()I")
set(_extra_from "private Qelm() {}")
set(_extra_to "private Qelm() {}\n\n  private static native void nativeUnbound();")
set(_extra_want "the class declares private static native void vantrel.dulmora.cache.Qelm.nativeUnbound(), which the bridge does not provide")
set(_overload_from "private Qelm() {}")
set(_overload_to "private Qelm() {}\n\n  public static native int selftest(int check);")
set(_overload_want "the class declares 12 native methods, the bridge provides 11")

set(_qelm_java_path ${_jni_dir}/java/vantrel/dulmora/cache/Qelm.java)
file(READ ${_qelm_java_path} _qelm_java)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qelm_java_path})
add_jar(qelm_jni_mismatch_test SOURCES ${_jni_dir}/test/MismatchTest.java OUTPUT_NAME qelm-jni-mismatch-test)
set(CMAKE_JAVA_COMPILE_FLAGS --release 8)
foreach(_name renamed retyped extra overload)
  string(FIND "${_qelm_java}" "${_${_name}_from}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "jni_mismatch_${_name}: Qelm.java no longer holds \"${_${_name}_from}\"")
  endif()
  string(REPLACE "${_${_name}_from}" "${_${_name}_to}" _source "${_qelm_java}")
  set(_variant_java ${CMAKE_CURRENT_BINARY_DIR}/jni_mismatch_${_name}/Qelm.java)
  file(WRITE ${_variant_java}.new "${_source}")
  file(COPY_FILE ${_variant_java}.new ${_variant_java} ONLY_IF_DIFFERENT)
  add_jar(qelm_jni_mismatch_${_name} SOURCES ${_variant_java} OUTPUT_NAME qelm-jni-mismatch-${_name})
  add_test(NAME jni_mismatch_${_name}
    COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni -Djava.library.path=$<TARGET_FILE_DIR:qelm_jni>
            -cp $<TARGET_PROPERTY:qelm_jni_mismatch_${_name},JAR_FILE>:$<TARGET_PROPERTY:qelm_jni_mismatch_test,JAR_FILE>
            MismatchTest "${_${_name}_want}")
  set_tests_properties(jni_mismatch_${_name} PROPERTIES LABELS "jni;external"
    ENVIRONMENT "${_jni_env}" FAIL_REGULAR_EXPRESSION "WARNING")
endforeach()

# The installed binding, in a fresh temporary prefix: the bridge's ELF
# properties, and the JVM test built against the installed jar alone.
foreach(_check elf jvm)
  add_test(NAME jni_installed_${_check}
    COMMAND bash ${_jni_dir}/test/check-install ${_check} ${PROJECT_BINARY_DIR} ${CMAKE_READELF} ${QELM_AUDIO_HEADERS_TABLE})
  set_tests_properties(jni_installed_${_check} PROPERTIES LABELS "jni;install;external" ENVIRONMENT "${_jni_env}")
endforeach()
