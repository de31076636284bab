# Helpers that turn each source directory into an object library and bind all
# of them into the shared library and a static archive for the tests.
#
# A module's sources are the *.cpp files of its directory (not of its
# subdirectories).  Files ending in _ssse3.cpp are compiled with -mssse3; the
# code in them is only reached after a run-time CPU check.

set_property(GLOBAL PROPERTY KESTRILON_MODULES "")

function(kestrilon_module name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  file(GLOB ssse3_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_ssse3.cpp)
  file(GLOB sse41_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_sse41.cpp)
  if(NOT sources)
    return()
  endif()
  set(target kst_${name})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ssse3_sources)
    set_source_files_properties(${ssse3_sources} PROPERTIES COMPILE_OPTIONS -mssse3)
  endif()
  if(sse41_sources)
    set_source_files_properties(${sse41_sources} PROPERTIES COMPILE_OPTIONS -msse4.1)
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRILON_MODULES ${target})
endfunction()

function(kestrilon_libraries)
  get_property(modules GLOBAL PROPERTY KESTRILON_MODULES)
  set(objects "")
  foreach(m ${modules})
    list(APPEND objects $<TARGET_OBJECTS:${m}>)
  endforeach()

  find_package(Threads REQUIRED)

  # The library that applications load.
  add_library(quelta_kestrilon SHARED ${objects})
  target_link_libraries(quelta_kestrilon PRIVATE Threads::Threads)
  target_link_options(quelta_kestrilon PRIVATE -Wl,--no-undefined)
  # Users of the library see only the public C headers.
  target_include_directories(quelta_kestrilon PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # On Linux the file is libquelta_kestrilon.so.MAJOR.MINOR.PATCH with the
  # SONAME libquelta_kestrilon.so.MAJOR and the link libquelta_kestrilon.so
  # (the name the Java side and -lquelta_kestrilon find).  Android packages
  # only plain lib*.so files and loads them by that name, so there the file
  # and its SONAME stay libquelta_kestrilon.so.
  if(NOT ANDROID)
    set_target_properties(quelta_kestrilon PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  add_library(Kestrilon::quelta_kestrilon ALIAS quelta_kestrilon)

  # The same objects as an archive, so tests reach the hidden internals.
  add_library(kestrilon_static STATIC ${objects})
  target_include_directories(kestrilon_static PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kestrilon_static PUBLIC Threads::Threads)
endfunction()
