# SPDX-License-Identifier: GPL-2.0-or-later
# Checks (MODE=check) or updates (MODE=update) the committed catalogues:
# setup.pot must equal what xgettext made of the sources (its creation date
# aside), and each LANGUAGE.po must name the project's version and translate
# every text of setup.pot, none of them fuzzy.

# The text of a catalogue without its creation date, which changes at every run.
function(catalogue_without_date file out)
  file(READ ${file} text)
  string(REGEX REPLACE "\n\"POT-Creation-Date: [^\n]*" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(expected_version "Project-Id-Version: setup ${PROJECT_VERSION}")
set(failures 0)

if(MODE STREQUAL "update")
  catalogue_without_date(${UPDATE_POT} generated)
  catalogue_without_date(${COMMITTED_POT} committed)
  if(NOT generated STREQUAL committed)
    file(COPY_FILE ${UPDATE_POT} ${COMMITTED_POT})
  endif()
  foreach(language ${LANGUAGES})
    set(po ${SOURCE_DIR}/po/${language}.po)
    execute_process(COMMAND ${MSGMERGE} --quiet --update --backup=none --previous ${po} ${COMMITTED_POT}
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "po/${language}.po: msgmerge failed")
    endif()
    file(READ ${po} text)
    string(REGEX REPLACE "\"Project-Id-Version: [^\\\\]*\\\\n\"" "\"${expected_version}\\\\n\"" versioned "${text}")
    if(NOT versioned STREQUAL text)
      file(WRITE ${po} "${versioned}")
    endif()
  endforeach()
  return()
endif()

catalogue_without_date(${GENERATED_POT} generated)
catalogue_without_date(${COMMITTED_POT} committed)
if(NOT generated STREQUAL committed)
  execute_process(COMMAND diff -u ${COMMITTED_POT} ${GENERATED_POT})
  message(SEND_ERROR "po/setup.pot:1: stale: the sources give the texts of ${GENERATED_POT} (diff above); "
    "run `cmake --build <build dir> --target update-po`, then translate what is new")
endif()

foreach(language ${LANGUAGES})
  set(po ${SOURCE_DIR}/po/${language}.po)
  file(STRINGS ${po} lines)
  set(line_number 0)
  set(version_line 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    if(line MATCHES "^\"Project-Id-Version: ")
      set(version_line ${line_number})
      if(NOT line STREQUAL "\"${expected_version}\\n\"")
        message(SEND_ERROR "po/${language}.po:${line_number}: ${line} should be \"${expected_version}\\n\", "
          "the version of the project (CMakeLists.txt)")
      endif()
    endif()
  endforeach()
  if(version_line EQUAL 0)
    message(SEND_ERROR "po/${language}.po:1: no Project-Id-Version in the header")
  endif()
  # Every text of setup.pot has a translation here.
  execute_process(COMMAND ${MSGCMP} ${po} ${COMMITTED_POT} RESULT_VARIABLE result ERROR_VARIABLE problems)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "po/${language}.po: does not translate every text of po/setup.pot:\n${problems}")
  endif()
  execute_process(COMMAND ${MSGFMT} --check --statistics -o /dev/null ${po}
    RESULT_VARIABLE result ERROR_VARIABLE statistics)
  if(NOT result EQUAL 0 OR statistics MATCHES "fuzzy|untranslated")
    message(SEND_ERROR "po/${language}.po: msgfmt --check --statistics: ${statistics}")
  endif()
endforeach()
