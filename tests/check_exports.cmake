# The shared library exports exactly the names of tests/required_exports.txt:
# fails on a listed name that is missing (a dropped QEL_API, a file left out
# of the build) and on an exported name that is not listed (a new export
# must be added to the list, so that dropping it later fails here).  Names
# outside the library's prefixes fail as well, so hidden internals stay hidden.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(line ${lines})
  string(REGEX MATCH "[^ ]+$" name "${line}")
  # Weak symbols and the sanitizer's own markers for exported data are not ours.
  if(name STREQUAL "" OR line MATCHES " [wWvV] " OR name MATCHES "^__odr_asan")
    continue()
  endif()
  if(name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    continue()
  endif()
  if(NOT name MATCHES "^(qel_|_qel_|quelta_|Java_com_quelta_core_Kestrilon_|tbl_sin$|tbl_cos$|calcDecodeAreaRatio$)")
    message(FATAL_ERROR "unexpected export: ${name}")
  endif()
  list(APPEND exported ${name})
endforeach()
list(REMOVE_DUPLICATES exported)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/required_exports.txt required REGEX "^[^#]")
list(REMOVE_DUPLICATES required)

set(missing ${required})
list(REMOVE_ITEM missing ${exported})
set(unlisted ${exported})
list(REMOVE_ITEM unlisted ${required})
list(LENGTH exported count)
if(missing)
  string(REPLACE ";" "\n  " shown "${missing}")
  message(FATAL_ERROR "listed in required_exports.txt but not exported:\n  ${shown}")
endif()
if(unlisted)
  list(SORT unlisted)
  string(REPLACE ";" "\n" shown "${unlisted}")
  message(FATAL_ERROR "exported but not in tests/required_exports.txt (append these lines):\n${shown}")
endif()
message(STATUS "${count} exported symbols, each of them listed in required_exports.txt")
