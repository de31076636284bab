# The bridge from Java: the harness in tests/jni/java is compiled with the
# bridge's Java class and run on a real JVM under -Xcheck:jni by
# RunJavaHarness.cmake, which also reads every JPEG file the harness wrote
# back with djpeg.

if(NOT TARGET quelta_kestrilon OR NOT KESTRILON_JAVAC)
  return()
endif()

set(harness_classes ${PROJECT_BINARY_DIR}/tests/jni/classes)
set(harness_sources
  ${PROJECT_SOURCE_DIR}/jni/java/com/quelta/core/Kestrilon.java
  ${PROJECT_SOURCE_DIR}/jni/host/java/android/graphics/Bitmap.java
  ${CMAKE_CURRENT_LIST_DIR}/java/KestrilonHarness.java)
add_custom_command(
  OUTPUT ${harness_classes}/KestrilonHarness.class
  COMMAND ${CMAKE_COMMAND} -E make_directory ${harness_classes}
  COMMAND ${KESTRILON_JAVAC} -Xlint:all -Werror -d ${harness_classes} ${harness_sources}
  DEPENDS ${harness_sources}
  COMMENT "javac: the bridge's Java harness"
  VERBATIM)
add_custom_target(jni_java_harness ALL DEPENDS ${harness_classes}/KestrilonHarness.class)
add_dependencies(jni_java_harness quelta_kestrilon)

# Bursts of several people: frames of 1280 x 720 (one engine) and of 2560 x
# 1440 (previews from the quarter-size engine).
set(KESTRILON_JNI_BURST ${KESTRILON_SHARED_DIR}/data/bursts/composite_trio_1280x720
  CACHE PATH "Burst directory (frame_NN.jpg) that the Java harness drives with one engine")
set(KESTRILON_JNI_BURST_LARGE ${KESTRILON_SHARED_DIR}/data/bursts/composite_quad_2560x1440
  CACHE PATH "Burst directory that the Java harness drives with the quarter-size engine")
find_program(KESTRILON_DJPEG djpeg)

# The sanitizer runtime must come first in a process that was not built
# with it, so the JVM is started with it preloaded.
set(harness_preload "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE harness_preload OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(harness_skip "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(harness_skip "no 32-bit JVM on this machine; the 32-bit bridge is built, the Java road runs in the 64-bit configurations")
elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*thread")
  set(harness_skip "the JVM does not run under ThreadSanitizer; the queue and worker are checked by test_jni")
endif()

foreach(run "jni_java_harness;${KESTRILON_JNI_BURST}"
            "jni_java_harness_two_engines;${KESTRILON_JNI_BURST_LARGE}")
  list(GET run 0 name)
  list(GET run 1 burst)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND}
      -DJAVA=${KESTRILON_JAVA}
      -DCLASSES=${harness_classes}
      -DLIBRARY_DIR=$<TARGET_FILE_DIR:quelta_kestrilon>
      -DBURST=${burst}
      -DSCRATCH=${PROJECT_BINARY_DIR}/tests/jni/${name}
      -DDJPEG=${KESTRILON_DJPEG}
      -DPRELOAD=${harness_preload}
      "-DSKIP=${harness_skip}"
      -P ${CMAKE_CURRENT_LIST_DIR}/RunJavaHarness.cmake)
  set_tests_properties(${name} PROPERTIES LABELS jni TIMEOUT 900
    SKIP_REGULAR_EXPRESSION "jni harness skipped: ")
endforeach()
