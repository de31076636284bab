# A tool answers --help with its usage on standard output and status 0, and
# an unknown option with a message on standard error and status 2.
execute_process(COMMAND ${TOOL} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "usage: ")
  message(FATAL_ERROR "${TOOL} --help: status ${rc}\n${out}\n${err}")
endif()
execute_process(COMMAND ${TOOL} --no-such-option RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "unknown option --no-such-option")
  message(FATAL_ERROR "${TOOL} --no-such-option: status ${rc}\n${out}\n${err}")
endif()
