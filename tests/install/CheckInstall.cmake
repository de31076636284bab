# Builds and runs the outside programs of consumer/ the way a user of the
# library would: halfsize.c (decode a JPEG, write it again at half size) and
# burst.c (decode the frames of a burst, compose a group photo, write it):
#   MODE=pkgconfig     install the build into a fresh prefix, compile with the
#                      flags `pkg-config --cflags --libs quelta_kestrilon` gives
#   MODE=package       install likewise, configure consumer/ with find_package
#   MODE=subdirectory  configure consumer/ with the source tree added through
#                      add_subdirectory (no install)
# Inputs: BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR C_COMPILER C_FLAGS LINKER_FLAGS
#         IMAGE (a JPEG) BURST_DIR (a folder of frame_*.jpg); absent: the
#         test is skipped.
cmake_minimum_required(VERSION 3.25)

file(GLOB burst_frames ${BURST_DIR}/frame_*.jpg)
if(NOT EXISTS "${IMAGE}" OR NOT burst_frames)
  message("SKIPPED: ${IMAGE} or ${BURST_DIR} is absent "
          "(the test pictures live in ../shared beside the checkout)")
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

set(programs ${WORK_DIR}/halfsize ${WORK_DIR}/burst)
if(MODE STREQUAL "pkgconfig")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(pkg-config --cflags --libs quelta_kestrilon)
  string(STRIP "${run_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  foreach(program halfsize burst)
    run(${C_COMPILER} ${c_flags} -std=c99 -Wall -Wextra -pedantic -Werror ${consumer}/${program}.c
        ${pc_flags} ${linker_flags} -o ${WORK_DIR}/${program})
  endforeach()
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
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 4 --target halfsize burst)
  set(programs ${WORK_DIR}/build/halfsize ${WORK_DIR}/build/burst)
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()

list(GET programs 0 halfsize)
list(GET programs 1 burst)
run(${halfsize} ${IMAGE} ${WORK_DIR}/half.jpg)
message("${run_output}")
if(NOT run_output MATCHES "wrote .*half.jpg: [0-9]+ x [0-9]+")
  message(FATAL_ERROR "unexpected output of ${halfsize}")
endif()

# The composed photograph has the frames' size and at least one person.
list(SORT burst_frames)
run(${burst} ${WORK_DIR}/group.jpg ${burst_frames})
message("${run_output}")
if(NOT run_output MATCHES "frames of ([0-9]+ x [0-9]+)")
  message(FATAL_ERROR "unexpected output of ${burst}")
endif()
set(frame_size "${CMAKE_MATCH_1}")
if(NOT run_output MATCHES "[1-9][0-9]* persons; wrote .*group.jpg: ${frame_size}\n")
  message(FATAL_ERROR "${burst} did not write a ${frame_size} group photo with persons")
endif()
