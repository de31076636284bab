# Fails when the committed template scorer table differs from what the
# trainer writes now from the face data.  Without the data the check is
# skipped (exit code 77).
if(NOT EXISTS ${DATA}/annotations.jsonl)
  message("face data not found at ${DATA}: skipped")
  cmake_language(EXIT 77)
endif()
execute_process(COMMAND ${GENERATOR} ${OUTPUT} --data ${DATA} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed with ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "${EXPECTED} is out of date: run ${GENERATOR} ${EXPECTED} --data ${DATA}")
endif()
