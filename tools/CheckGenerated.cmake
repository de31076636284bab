# Fails when a generated source file in the tree differs from what its
# generator writes now: runs GENERATOR with OUTPUT and GENERATOR_ARGS (separated
# by "|") and compares the output with EXPECTED.
string(REPLACE "|" ";" args "${GENERATOR_ARGS}")
execute_process(COMMAND ${GENERATOR} ${OUTPUT} ${args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed with ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "${EXPECTED} is out of date: run ${GENERATOR} ${EXPECTED} ${args}")
endif()
