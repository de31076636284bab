# Fails when the shared library exports a symbol outside the library's
# prefixes and the few exact names exported without one (the two tables and
# the decode-area ratio), so hidden internals stay hidden.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(count 0)
foreach(line ${lines})
  string(REGEX MATCH "[^ ]+$" name "${line}")
  # Weak symbols and the sanitizer's own markers for exported data are not ours.
  if(name STREQUAL "" OR line MATCHES " [wWvV] " OR name MATCHES "^__odr_asan")
    continue()
  endif()
  if(NOT name MATCHES "^(qel_|_qel_|quelta_|Java_com_quelta_core_Kestrilon_|tbl_sin$|tbl_cos$|calcDecodeAreaRatio$|_init$|_fini$|_edata$|_end$|__bss_start$)")
    message(FATAL_ERROR "unexpected export: ${name}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
message(STATUS "${count} exported symbols, all under the library's prefixes")

# Names that must be exported, one per line (the ones that no test calls
# through the shared library by name, such as alias names).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/required_exports.txt required)
foreach(name ${required})
  if(NOT symbols MATCHES "[ \n]${name}\n")
    message(FATAL_ERROR "missing export: ${name}")
  endif()
endforeach()
