# cmake -DWORK_DIR=<empty folder> -P check_component_includes_test.cmake
# The include order over made-up trees. First check_component_includes.cmake, case by case: the
# library checked, what the layer comp/upper declares, the file and the one include it holds, and
# whether the check must pass. Then the bottom-up rule of the helpers: a configure whose libraries
# name one declared after them (a loop among them included) must stop.
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/../check_component_includes.cmake)
set(helpers ${CMAKE_CURRENT_LIST_DIR}/../QuillmoxHelpers.cmake)
set(tree ${WORK_DIR}/tree)
set(manifest ${WORK_DIR}/manifest.cmake)
# library | upper declares | file | include line | pass or fail. comp/upper/tool is left to
# nobody ("-"); comp/side/probe is left to nobody and then owned by a program of its own;
# comp/lower/own is owned first and left to nobody after, and stays its owner's.
set(cases
  "comp_upper|lower|comp/upper/a.cpp|#include \"comp/upper/other.hpp\"|pass"
  "comp_upper|lower|comp/upper/a.cpp|#include \"comp/lower/floor.hpp\"|pass"
  "comp_upper|lower,base|comp/upper/a.hpp|#include \"base/result.hpp\"|pass"
  "comp_upper|lower|comp/upper/a.cpp|#include <string>|pass"
  "comp_upper|lower|comp/upper/a.cpp|#include \"gtest/gtest.h\"|pass"
  "comp_upper|lower,side|comp/upper/a.cpp|#include \"comp/side/part.hpp\"|pass"
  "comp_upper|lower|comp/upper/tests/a_test.cpp|#include \"top/anything.hpp\"|pass"
  "comp|lower|comp/upper/a.cpp|#include \"top/anything.hpp\"|pass"
  "comp_upper|lower|comp/upper/tool/main.cpp|#include \"top/anything.hpp\"|pass"
  "comp|lower|comp/upper/tool/main.cpp|#include \"top/anything.hpp\"|pass"
  "comp_side_probe|lower|comp/side/probe/main.cpp|#include \"comp/side/part.hpp\"|pass"
  "comp_side_probe|lower|comp/side/probe/main.cpp|#include \"top/anything.hpp\"|fail"
  "comp_lower_own|lower|comp/lower/own/a.cpp|#include \"top/anything.hpp\"|fail"
  "comp_lower||comp/lower/a.cpp|#include \"comp/upper/top.hpp\"|fail"
  "comp_lower||comp/lower/a.cpp|  #  include \"comp/upper/top.hpp\"|fail"
  "comp_upper|lower|comp/upper/a.cpp|#include \"comp/side/part.hpp\"|fail"
  "comp_upper|lower|comp/upper/a.cpp|#include \"base/result.hpp\"|fail"
  "comp_upper|lower|comp/upper/a.cpp|#include \"comp/tests/helper.hpp\"|fail"
  "comp|upper|comp/a.cpp|#include \"comp/lower/floor.hpp\"|fail"
  "base||base/a.cpp|#include \"top/anything.hpp\"|fail")
set(failures)
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 library)
  list(GET fields 1 upper_uses)
  list(GET fields 2 file)
  list(GET fields 3 line)
  list(GET fields 4 expected)
  set(upper_declared)
  string(REPLACE "," ";" names "${upper_uses}")
  foreach(name IN LISTS names)
    if(name STREQUAL "base")
      list(APPEND upper_declared quillmox_base)
    else()
      list(APPEND upper_declared quillmox_comp_${name})
    endif()
  endforeach()
  list(JOIN upper_declared "," upper_declared)
  file(WRITE ${manifest} "set(QUILLMOX_OWNERS \"base|quillmox_base|;"
    "comp/lower/own|quillmox_comp_lower_own|quillmox_base;"
    "comp/lower|quillmox_comp_lower|quillmox_base;comp/side|quillmox_comp_side|quillmox_base;"
    "comp/upper|quillmox_comp_upper|${upper_declared};comp|quillmox_comp|quillmox_comp_upper;"
    "top|quillmox_top|quillmox_comp;comp/upper/tool|-|;comp/side/probe|-|;"
    "comp/side/probe|quillmox_comp_side_probe|quillmox_comp_side;comp/lower/own|-|\")\n")
  file(REMOVE_RECURSE ${tree})
  foreach(folder base comp/lower comp/side comp/upper comp top comp/upper/tool comp/side/probe comp/lower/own)
    file(MAKE_DIRECTORY ${tree}/${folder})
  endforeach()
  file(WRITE ${tree}/${file} "// ${row}\n${line}\n")
  set(stamp ${WORK_DIR}/stamp)
  file(REMOVE ${stamp})
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DTARGET_NAME=quillmox_${library}
      -DSOURCE_DIR=${tree} -DSTAMP=${stamp} -P ${check}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass")
    if(NOT code EQUAL 0 OR NOT EXISTS ${stamp})
      list(APPEND failures "${row}: refused (${err})")
    endif()
  elseif(code EQUAL 0 OR EXISTS ${stamp})
    list(APPEND failures "${row}: let through")
  elseif(NOT err MATCHES "${file}")
    list(APPEND failures "${row}: the offending file is not named (${err})")
  endif()
endforeach()

# name | the declarations, separated by "&" | pass or fail
set(orders
  "bottom-up|quillmox_sub_target(comp a)&quillmox_sub_target(comp b USES a)&quillmox_sub_target(comp c USES a b DEPS quillmox_comp_a)|pass"
  "a layer used before it is declared|quillmox_sub_target(comp a USES b)&quillmox_sub_target(comp b)|fail"
  "a loop between two layers|quillmox_sub_target(comp a DEPS quillmox_comp_b)&quillmox_sub_target(comp b DEPS quillmox_comp_a)|fail"
  "a library naming one above it|quillmox_library(quillmox_low SOURCES a/a.cpp DEPS quillmox_high FOLDER a)&quillmox_library(quillmox_high SOURCES b/b.cpp FOLDER b)|fail")
foreach(row IN LISTS orders)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 declarations)
  list(GET fields 2 expected)
  set(project ${WORK_DIR}/order)
  file(REMOVE_RECURSE ${project})
  foreach(folder a b c)
    file(WRITE ${project}/comp/${folder}/${folder}.cpp "int ${folder}_value = 1;\n")
  endforeach()
  string(REPLACE "&" "\n" declarations "${declarations}")
  string(REGEX REPLACE "FOLDER ([a-z]+)" "FOLDER \${CMAKE_CURRENT_SOURCE_DIR}/\\1" declarations
    "${declarations}")
  file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\n"
    "project(order LANGUAGES CXX)\ninclude(${helpers})\nadd_subdirectory(comp)\n"
    "quillmox_write_include_manifest()\n")
  file(WRITE ${project}/comp/CMakeLists.txt "${declarations}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass" AND NOT code EQUAL 0)
    list(APPEND failures "${name}: refused (${err})")
  elseif(expected STREQUAL "fail" AND (code EQUAL 0 OR NOT err MATCHES "not declared before it"))
    list(APPEND failures "${name}: let through (${err})")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" listed)
  message(FATAL_ERROR "${listed}")
endif()
