# The JNI bridge's build: the Java class com.quelta.core.Kestrilon is
# compiled with `javac -h`, and the header that javac writes is the one the
# natives include, so a native whose signature differs from the Java
# declaration fails to compile.  Off the target platform the bridge uses
# the stand-ins of jni/host for the bitmap access and the log.
#
# Sets KESTRILON_JAVA (the java launcher), KESTRILON_JAVAC and
# KESTRILON_JNI_CLASSES (the compiled Java classes of the bridge).

if(NOT TARGET kst_jni)
  return()
endif()

# The JDK whose javac is found first; JNI's headers come from the same one.
find_package(Java 17 COMPONENTS Development)
if(NOT Java_JAVAC_EXECUTABLE)
  message(FATAL_ERROR "The JNI bridge needs a JDK (17 or later) with javac")
endif()
if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  get_filename_component(javac_real ${Java_JAVAC_EXECUTABLE} REALPATH)
  get_filename_component(javac_bin ${javac_real} DIRECTORY)
  get_filename_component(JAVA_HOME ${javac_bin} DIRECTORY)
endif()
find_package(JNI)
if(NOT JAVA_INCLUDE_PATH OR NOT JAVA_INCLUDE_PATH2)
  message(FATAL_ERROR "The JNI bridge needs jni.h and jni_md.h of a JDK")
endif()

set(KESTRILON_JAVAC ${Java_JAVAC_EXECUTABLE})
set(KESTRILON_JAVA ${Java_JAVA_EXECUTABLE})

set(jni_java_sources ${PROJECT_SOURCE_DIR}/jni/java/com/quelta/core/Kestrilon.java)
set(jni_classpath "")
if(ANDROID)
  # The platform's own Bitmap class comes with the SDK's android.jar.
  set(KESTRILON_ANDROID_JAR "" CACHE FILEPATH "android.jar of the SDK the bridge is built against")
  set(jni_classpath -classpath ${KESTRILON_ANDROID_JAR})
else()
  list(APPEND jni_java_sources ${PROJECT_SOURCE_DIR}/jni/host/java/android/graphics/Bitmap.java)
endif()

set(jni_generated ${PROJECT_BINARY_DIR}/jni/generated)
set(KESTRILON_JNI_CLASSES ${PROJECT_BINARY_DIR}/jni/classes)
set(jni_header ${jni_generated}/com_quelta_core_Kestrilon.h)
add_custom_command(
  OUTPUT ${jni_header}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${jni_generated} ${KESTRILON_JNI_CLASSES}
  COMMAND ${Java_JAVAC_EXECUTABLE} -Xlint:all -Werror --release 11 ${jni_classpath}
          -h ${jni_generated} -d ${KESTRILON_JNI_CLASSES} ${jni_java_sources}
  DEPENDS ${jni_java_sources}
  COMMENT "javac -h: the natives' header from com.quelta.core.Kestrilon"
  VERBATIM)
add_custom_target(kst_jni_header DEPENDS ${jni_header})
add_dependencies(kst_jni kst_jni_header)
target_sources(kst_jni PRIVATE ${jni_header})
target_include_directories(kst_jni PRIVATE ${jni_generated} ${JAVA_INCLUDE_PATH}
                                           ${JAVA_INCLUDE_PATH2})

if(ANDROID)
  find_library(KESTRILON_ANDROID_LOG log)
  find_library(KESTRILON_ANDROID_BITMAP jnigraphics)
  target_link_libraries(quelta_kestrilon PRIVATE ${KESTRILON_ANDROID_LOG}
                                                 ${KESTRILON_ANDROID_BITMAP})
else()
  target_sources(kst_jni PRIVATE ${PROJECT_SOURCE_DIR}/jni/host/HostLog.cpp
                                 ${PROJECT_SOURCE_DIR}/jni/host/HostBitmap.cpp)
  target_include_directories(kst_jni PRIVATE ${PROJECT_SOURCE_DIR}/jni/host)
endif()
