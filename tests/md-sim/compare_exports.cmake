# SPDX-License-Identifier: GPL-2.0-or-later
# The dynamic symbols a library defines, exactly: nm's list of LIBRARY
# against EXPECTED (one name a line, sorted), so that a change of the
# wrappers or of an interface never adds, drops or renames an exported name
# unnoticed.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed: ${rc}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[^ ]* +[^ ]+ +([^ ]+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT names STREQUAL expected)
  set(added "${names}")
  list(REMOVE_ITEM added ${expected})
  set(dropped "${expected}")
  list(REMOVE_ITEM dropped ${names})
  message(FATAL_ERROR "${LIBRARY}: its exported names differ from ${EXPECTED}\n  added: ${added}\n  dropped: ${dropped}")
endif()
