# Runs the bridge's Java harness on a real JVM under -Xcheck:jni and fails on
# any failed check, any JNI warning or fatal error, or a JPEG file that djpeg
# cannot read at the burst's frame size.  Skips with a line that names the
# reason (CTest's SKIP_REGULAR_EXPRESSION) when the configuration cannot run
# a JVM or the burst is absent.

if(SKIP)
  message("jni harness skipped: ${SKIP}")
  return()
endif()
if(NOT EXISTS ${BURST}/frame_00.jpg)
  message("jni harness skipped: burst ${BURST} not found (the shared data beside the checkout)")
  return()
endif()
if(NOT DJPEG)
  message(FATAL_ERROR "djpeg not found (Debian package libjpeg-turbo-progs)")
endif()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(env "")
if(PRELOAD)
  # The JVM handles its own segmentation faults and keeps memory until exit.
  set(env ${CMAKE_COMMAND} -E env LD_PRELOAD=${PRELOAD}
    ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1)
endif()
execute_process(
  COMMAND ${env} ${JAVA} -Xcheck:jni -Djava.library.path=${LIBRARY_DIR} -cp ${CLASSES}
          KestrilonHarness ${BURST} ${SCRATCH}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(WRITE ${SCRATCH}/harness.log "${out}\n--- stderr ---\n${err}")

# The bridge's information lines are many; show the rest.
string(REGEX REPLACE "I/QueltaKestrilon.jni: [^\n]*\n" "" shown "${out}\n${err}")
message("${shown}")

if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the harness ended with ${rc} (log: ${SCRATCH}/harness.log)")
endif()
foreach(marker "WARNING in native method" "FATAL ERROR")
  string(FIND "${out}${err}" "${marker}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the JVM reported \"${marker}\" (log: ${SCRATCH}/harness.log)")
  endif()
endforeach()
if(NOT out MATCHES "jni: [0-9]+ passed, 0 failed")
  message(FATAL_ERROR "no clean summary line from the harness")
endif()

# Every file the bridge wrote is a JPEG that djpeg reads at the frame size.
string(REGEX MATCH "frames of ([0-9]+)x([0-9]+)" size "${out}")
set(width ${CMAKE_MATCH_1})
set(height ${CMAKE_MATCH_2})
file(GLOB written ${SCRATCH}/*.jpg)
list(LENGTH written count)
if(count LESS 3)
  message(FATAL_ERROR "the harness wrote ${count} JPEG files, expected the results and inputs")
endif()
foreach(f ${written})
  execute_process(COMMAND ${DJPEG} -pnm -outfile ${SCRATCH}/check.pnm ${f}
    RESULT_VARIABLE drc ERROR_VARIABLE derr)
  if(NOT drc EQUAL 0 OR NOT derr STREQUAL "")
    message(FATAL_ERROR "djpeg could not read ${f} cleanly: ${derr}")
  endif()
  file(READ ${SCRATCH}/check.pnm header LIMIT 32)
  if(NOT header MATCHES "^P6[ \n\t\r]+${width}[ \n\t\r]+${height}[ \n\t\r]")
    message(FATAL_ERROR "djpeg read ${f} at another size than ${width}x${height}")
  endif()
endforeach()
message("djpeg read ${count} files at ${width}x${height}")
