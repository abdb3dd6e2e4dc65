# cmake -DWORK_DIR=<empty folder> -P check_sub_target_includes_test.cmake
# Runs check_sub_target_includes.cmake over a made-up component, case by case: the folder, what it
# declares, the one include its file holds, and whether the check must pass.
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/../check_sub_target_includes.cmake)
set(component_dir ${WORK_DIR}/comp)
# name | folder | uses | include line | pass or fail
set(cases
  "own folder|upper|lower|#include \"comp/upper/other.hpp\"|pass"
  "declared layer|upper|lower|#include \"comp/lower/floor.hpp\"|pass"
  "another component|lower||#include \"base/result.hpp\"|pass"
  "a standard header|lower||#include <string>|pass"
  "upwards|lower||#include \"comp/upper/top.hpp\"|fail"
  "undeclared layer|upper|lower|#include \"comp/side/part.hpp\"|fail"
  "one of two declared|upper|lower,side|#include \"comp/side/part.hpp\"|pass"
  "tests folder|upper|lower|#include \"comp/tests/helper.hpp\"|fail"
  "spaced directive|lower||  #  include \"comp/upper/top.hpp\"|fail")
set(failures)
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 folder)
  list(GET fields 2 uses)
  list(GET fields 3 line)
  list(GET fields 4 expected)
  file(REMOVE_RECURSE ${component_dir})
  file(WRITE ${component_dir}/${folder}/file.cpp "// ${name}\n${line}\n")
  set(stamp ${WORK_DIR}/stamp)
  file(REMOVE ${stamp})
  execute_process(COMMAND ${CMAKE_COMMAND} -DCOMPONENT=comp -DFOLDER=${folder} -DUSES=${uses}
      -DCOMPONENT_DIR=${component_dir} -DSTAMP=${stamp} -P ${check}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass")
    if(NOT code EQUAL 0 OR NOT EXISTS ${stamp})
      list(APPEND failures "${name}: refused (${err})")
    endif()
  else()
    if(code EQUAL 0 OR EXISTS ${stamp})
      list(APPEND failures "${name}: let through")
    elseif(NOT err MATCHES "comp/${folder}/file.cpp")
      list(APPEND failures "${name}: the offending file is not named (${err})")
    endif()
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" listed)
  message(FATAL_ERROR "${listed}")
endif()
