# Helpers that turn each source directory into an object library and bind all
# of them into the shared library and a static archive for the tests.
#
# A module's sources are the *.cpp files of its directory (not of its
# subdirectories).  Files ending in _ssse3.cpp are compiled with -mssse3; the
# code in them is only reached after a run-time CPU check.

set_property(GLOBAL PROPERTY KESTRILON_MODULES "")

function(kestrilon_module name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  file(GLOB ssse3_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_ssse3.cpp)
  file(GLOB sse41_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_sse41.cpp)
  if(NOT sources)
    return()
  endif()
  set(target kst_${name})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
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

  # The same objects as an archive, so tests reach the hidden internals.
  add_library(kestrilon_static STATIC ${objects})
  target_include_directories(kestrilon_static PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(kestrilon_static PUBLIC Threads::Threads)
endfunction()
