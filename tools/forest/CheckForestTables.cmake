# Fails when the committed forest tables differ from what the trainer writes
# now from the face data: runs GENERATOR into BINARY_DIR and compares both
# outputs with the sources in SOURCE_DIR.  Without the data the check is
# skipped (exit code 77).
if(NOT EXISTS ${DATA}/annotations.jsonl)
  message("face data not found at ${DATA}: skipped")
  cmake_language(EXIT 77)
endif()
set(smile ${BINARY_DIR}/SmileForestTables.cpp)
set(blink ${BINARY_DIR}/BlinkForestTables.cpp)
execute_process(COMMAND ${GENERATOR} ${smile} ${blink} --data ${DATA} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed with ${rc}")
endif()
foreach(name SmileForestTables.cpp BlinkForestTables.cpp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BINARY_DIR}/${name}
                          ${SOURCE_DIR}/${name} RESULT_VARIABLE diff)
  if(NOT diff EQUAL 0)
    message(FATAL_ERROR "${SOURCE_DIR}/${name} is out of date: run ${GENERATOR} "
                        "${SOURCE_DIR}/SmileForestTables.cpp ${SOURCE_DIR}/BlinkForestTables.cpp --data ${DATA}")
  endif()
endforeach()
