# cmake -DCOMPONENT=<component> -DFOLDER=<folder> -DUSES=<folder>,... -DCOMPONENT_DIR=<dir>
#       [-DSTAMP=<file>] -P check_sub_target_includes.cmake
# Fails, naming every offending line, when a file below <dir>/<folder>/ includes
# "<component>/<other>/..." for a folder that is neither its own nor one of USES; touches STAMP
# when all is well. quillmox_sub_target runs it before the layer compiles.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files ${COMPONENT_DIR}/${FOLDER}/*.cpp ${COMPONENT_DIR}/${FOLDER}/*.hpp)
string(REPLACE "," ";" allowed "${USES}")
list(APPEND allowed ${FOLDER})
set(offences)
foreach(file IN LISTS files)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"${COMPONENT}/[^/\"]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"${COMPONENT}/([^/\"]+)/" matched "${line}")
    if(NOT CMAKE_MATCH_1 IN_LIST allowed)
      file(RELATIVE_PATH shown ${COMPONENT_DIR} ${file})
      string(STRIP "${line}" line)
      list(APPEND offences "  ${COMPONENT}/${shown}: ${line}")
    endif()
  endforeach()
endforeach()
if(offences)
  list(JOIN offences "\n" listed)
  message(FATAL_ERROR "${COMPONENT}/${FOLDER} includes from layers it does not use "
    "(its USES: ${USES}):\n${listed}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
