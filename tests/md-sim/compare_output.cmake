# SPDX-License-Identifier: GPL-2.0-or-later
# PROGRAM's standard output, exactly EXPECTED's text, and exit status 0.
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM}: exit status ${rc}\n--- its output:\n${out}--- its errors:\n${err}--- expected (${EXPECTED}):\n${expected}")
endif()
