# Builds and runs the outside program consumer/halfsize.c the way a user of
# the library would:
#   MODE=pkgconfig     install the build into a fresh prefix, compile with the
#                      flags `pkg-config --cflags --libs quelta_kestrilon` gives
#   MODE=package       install likewise, configure consumer/ with find_package
#   MODE=subdirectory  configure consumer/ with the source tree added through
#                      add_subdirectory (no install)
# Inputs: BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR C_COMPILER C_FLAGS LINKER_FLAGS
#         IMAGE (a JPEG; absent: the test is skipped).
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${IMAGE}")
  message("SKIPPED: ${IMAGE} is absent (the test pictures live in ../shared beside the checkout)")
  return()
endif()

set(consumer ${CMAKE_CURRENT_LIST_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "pkgconfig" OR MODE STREQUAL "package")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  foreach(f include/quelta_types.h include/quelta_pellucor.h ${LIBDIR}/pkgconfig/quelta_kestrilon.pc
            ${LIBDIR}/cmake/Kestrilon/KestrilonConfig.cmake)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  # Every public header of the tree is installed.
  file(GLOB headers RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/*.h)
  foreach(h ${headers})
    if(NOT EXISTS ${prefix}/include/${h})
      message(FATAL_ERROR "public header not installed: ${h}")
    endif()
  endforeach()
endif()

set(program ${WORK_DIR}/halfsize)
if(MODE STREQUAL "pkgconfig")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(pkg-config --cflags --libs quelta_kestrilon)
  string(STRIP "${run_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run(${C_COMPILER} ${c_flags} -std=c99 -Wall -Wextra -pedantic -Werror ${consumer}/halfsize.c
      ${pc_flags} ${linker_flags} -o ${program})
  set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
elseif(MODE STREQUAL "package" OR MODE STREQUAL "subdirectory")
  set(args -S ${consumer} -B ${WORK_DIR}/build -G Ninja -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
  if(MODE STREQUAL "package")
    list(APPEND args -DCMAKE_PREFIX_PATH=${prefix})
  else()
    list(APPEND args -DKESTRILON_SOURCE=${SOURCE_DIR} "-DCMAKE_CXX_FLAGS=${C_FLAGS}"
         "-DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS}")
  endif()
  run(${CMAKE_COMMAND} ${args})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 4 --target halfsize)
  set(program ${WORK_DIR}/build/halfsize)
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()

run(${program} ${IMAGE} ${WORK_DIR}/half.jpg)
message("${run_output}")
if(NOT run_output MATCHES "wrote .*half.jpg: [0-9]+ x [0-9]+")
  message(FATAL_ERROR "unexpected output of ${program}")
endif()
